// Internals of the progressive SAX parsers of the XML helper library: the
// error-counting handlers and the state behind SAX_Memory_Parser and
// SAX_File_Parser. Private to platform/xml (and its tests).
#ifndef KOR5_XML_SAX_H
#define KOR5_XML_SAX_H

#include <string>
#include <vector>

#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "kor5_xml.h"

// Appends the UTF-8 form of the NUL-terminated UTF-16 text `in` to `out`.
// Unpaired surrogates become U+FFFD.
KOR5_EXPORT void kor5_utf16_to_utf8(const XMLCh* in, std::string& out);

// Takes the process-wide XML platform for one user (Initialize on the first
// user). False on success. Guarded by a process-wide mutex, so threads may
// create and destroy parser objects at any time.
KOR5_EXPORT bool kor5_xml_platform_acquire();
// Gives one user's hold back (Terminate when the last user leaves).
KOR5_EXPORT void kor5_xml_platform_release();
// Number of users holding the platform now (for tests).
KOR5_EXPORT int kor5_xml_platform_users();

// Shared by both handler classes: counts errors and fatal errors, keeps the
// first message, captures the name and attributes of each start element, and
// resolves every external entity to empty text so that no file or URL named
// by a document is ever opened.
class Kor5ParseHandlers : public xercesc::DefaultHandler {
 public:
  Kor5ParseHandlers() = default;

  int getErrorCount() const { return errors_; }
  const std::string& firstError() const { return first_error_; }
  // Counts a failure met outside the handler (an exception out of Xerces).
  void countFailure(const char* what);

  // Set by startElement; the parser clears it before each step.
  bool have_start = false;
  std::string tag;
  // Attributes of the last start element: names_[i] / values_[i], the first
  // nattrs entries are valid (the strings are reused between elements).
  std::vector<std::string> names;
  std::vector<std::string> values;
  size_t nattrs = 0;

  void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                    const xercesc::Attributes& attrs) override;
  void warning(const xercesc::SAXParseException& exc) override;
  void error(const xercesc::SAXParseException& exc) override;
  void fatalError(const xercesc::SAXParseException& exc) override;
  void resetErrors() override;
  xercesc::InputSource* resolveEntity(const XMLCh* const publicId,
                                      const XMLCh* const systemId) override;

 private:
  void note(const xercesc::SAXParseException& exc);
  int errors_ = 0;
  std::string first_error_;
};

// Handler object of SAX_Memory_Parser.
class MemParseHandlers : public Kor5ParseHandlers {};
// Handler object of SAX_File_Parser.
class FileParseHandlers : public Kor5ParseHandlers {};

// Everything one parser object holds. All members belong to the thread that
// uses the parser object.
struct Kor5SaxState {
  bool platform_up = false;  // this object holds the XML platform
  bool ready = false;        // construction succeeded
  bool started = false;      // parseFirst succeeded
  bool finished = false;     // parseNext reported the end or a failure
  bool pending = false;      // a start element met by parseFirst, not yet delivered
  std::string text;          // memory parser: the document (copied)
  xercesc::SAX2XMLReader* reader = nullptr;
  Kor5ParseHandlers* handlers = nullptr;
  xercesc::InputSource* source = nullptr;
  xercesc::SecurityManager* security = nullptr;
  xercesc::XMLPScanToken token;
};

#endif

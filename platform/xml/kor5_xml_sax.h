// Internals of the progressive SAX parsers of the XML helper library: the
// error-counting handlers and the state behind SAX_Memory_Parser and
// SAX_File_Parser. Private to platform/xml (and its tests).
#ifndef KOR5_XML_SAX_H
#define KOR5_XML_SAX_H

#include <atomic>
#include <string>
#include <vector>

#include <xercesc/framework/MemoryManager.hpp>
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
  Kor5ParseHandlers() { attr_at_.reserve(16); }

  int getErrorCount() const { return errors_; }
  const std::string& firstError() const { return first_error_; }
  // Counts a failure met outside the handler (an exception out of Xerces).
  void countFailure(const char* what);

  // Set by startElement; the parser clears it before each step.
  bool have_start = false;
  // Name of the last start element (valid until the next one).
  char* tag() { return &text_[0]; }
  // The value of attribute `name` of the last start element, or null.
  const char* find_attr(const char* name) const;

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
  // Appends `in` in UTF-8 to text_, ended by a NUL.
  void append(const XMLCh* in);

  // The last start element, packed in one buffer that is reused from
  // element to element (converting each name and value into a string of
  // its own cost more than the parse of the element): its name, then each
  // attribute's name and value, each ended by a NUL (no XML text can hold
  // one). The buffer only grows; used_ bytes of it are valid, and the
  // name of attribute i starts at attr_at_[i], its value after that NUL.
  std::string text_ = std::string(256, '\0');
  size_t used_ = 0;
  std::vector<size_t> attr_at_;
  int errors_ = 0;
  std::string first_error_;
};

// Handler object of SAX_Memory_Parser.
class MemParseHandlers : public Kor5ParseHandlers {};
// Handler object of SAX_File_Parser.
class FileParseHandlers : public Kor5ParseHandlers {};

// Where the readers of one thread take their memory from. Making a reader,
// parsing a document with it and deleting it again allocates and frees
// some four hundred blocks, most of them small; through malloc that was a
// quarter of a short document's parse. Blocks given back are kept, by
// size class, for the next requests of the same thread's readers, at most
// kKeepBytes of them; a block of more than kLargest bytes comes from the
// allocator and goes back to it. Blocks come from ::operator new, as with
// Xerces' own memory manager, so a failure is an OutOfMemoryException.
//
// A thread's readers use its memory from that thread only (as they use the
// reader). The memory lives while the thread or any reader made with it
// does: each holds a reference, and the last to go frees what is kept.
class KOR5_EXPORT Kor5ReaderMemory : public xercesc::MemoryManager {
 public:
  // The calling thread's memory, with a reference taken for the caller.
  static Kor5ReaderMemory* for_this_thread();
  // Gives back a reference taken by for_this_thread().
  void release();

  xercesc::MemoryManager* getExceptionMemoryManager() override;
  void* allocate(XMLSize_t size) override;
  void deallocate(void* p) override;
  // Bytes kept for reuse now (for tests).
  size_t kept_bytes() const { return kept_; }

  static constexpr size_t kKeepBytes = size_t{256} << 10;
  static constexpr size_t kLargest = size_t{64} << 10;

 private:
  Kor5ReaderMemory() = default;
  ~Kor5ReaderMemory() override;

  static constexpr int kClasses = 12;  // 32 bytes to kLargest, doubling
  struct Free {
    Free* next;
  };
  Free* free_[kClasses] = {};
  size_t kept_ = 0;
  std::atomic<int> refs_{1};
};

// A configured Xerces reader, the memory it was made with and the security
// manager it points to.
struct Kor5Reader {
  Kor5ReaderMemory* memory = nullptr;  // a reference, given back after the reader
  xercesc::SAX2XMLReader* reader = nullptr;
  xercesc::SecurityManager security;
};

// Everything one parser object holds. All members belong to the thread that
// made the parser object, which uses and destroys it on that thread too.
struct Kor5SaxState {
  bool platform_up = false;      // this object holds the XML platform
  bool counted = false;          // counted among its thread's live parser objects
  bool ready = false;            // construction succeeded
  bool started = false;          // parseFirst succeeded
  bool finished = false;         // parseNext reported the end or a failure
  bool pending = false;          // a start element met by parseFirst, not yet delivered
  bool spoilt = false;           // the reader threw: it is not used again
  std::string text;              // memory parser: the document (copied)
  Kor5Reader* reader = nullptr;  // taken or made by start(), owned from then on
  Kor5ParseHandlers* handlers = nullptr;
  xercesc::InputSource* source = nullptr;
  xercesc::XMLPScanToken token;
};

// Number of Xerces readers this thread has made (for tests).
KOR5_EXPORT long kor5_xml_readers_made();

#endif

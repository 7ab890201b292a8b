// XML helper library: tag writers, progressive SAX parsers over text and
// files (on Xerces-C++), and the channel-description list.
//
// Parsers are configured safely: no DTD is loaded, no external entity is
// resolved, and entity expansion is limited. Every parser object brings the
// XML platform up in its constructor and shuts it down in its destructor;
// that is safe while other threads parse.
//
// A parser object is used and destroyed on the thread that made it. Those
// that live at the same time on one thread share one Xerces reader (a
// reader costs about as much to make as a short document costs to parse);
// nothing of it outlives the last of them.
//
// Whole bring-ups and shut-downs cost about 2 ms each, far more than a
// short parse. An application that reads many documents takes one hold of
// the platform for its life (Kor5XmlPlatformHold in main): while any hold
// exists the parser objects' bring-ups and shut-downs are only counted.
#ifndef KOR5_XML_H
#define KOR5_XML_H

#include <string>
#include <vector>

#include "kor5_export.h"

// --- writers: each appends to `s` ---
KOR5_EXPORT void set_xml_header(std::string& s);                // XML declaration + "\n"
KOR5_EXPORT void START_TAGN(std::string& s, const char* name);  // "<name>\n"
KOR5_EXPORT void END_TAGN(std::string& s, const char* name);    // "</name>\n"
KOR5_EXPORT void START_TAG(std::string& s, const char* name);   // "<name>"
KOR5_EXPORT void END_TAG(std::string& s, const char* name);     // "</name>"

// Appends `value` escaped for a double-quoted attribute: & < > " become
// entity references, tab, line feed and carriage return character
// references; every other byte is copied unchanged.
KOR5_EXPORT void xml_append_attr_value(std::string& s, const char* value);

// Takes one process-wide hold of the XML platform (brought up now if it
// is not up). False on success. Holds nest; each taken one is given back
// with kor5_xml_platform_unhold, and the last one given back (with no
// parser object alive) shuts the platform down. Any thread.
KOR5_EXPORT bool kor5_xml_platform_hold();
KOR5_EXPORT void kor5_xml_platform_unhold();

// A hold for the life of the object, as main() takes it.
class KOR5_EXPORT Kor5XmlPlatformHold {
 public:
  Kor5XmlPlatformHold();
  ~Kor5XmlPlatformHold();
  Kor5XmlPlatformHold(const Kor5XmlPlatformHold&) = delete;
  Kor5XmlPlatformHold& operator=(const Kor5XmlPlatformHold&) = delete;
  bool held() const { return held_; }  // false when the bring-up failed

 private:
  bool held_;
};

struct Kor5SaxState;

// Progressive SAX parser over a NUL-terminated text (copied at construction).
class KOR5_EXPORT SAX_Memory_Parser {
 public:
  explicit SAX_Memory_Parser(const char* text);
  ~SAX_Memory_Parser();
  SAX_Memory_Parser(const SAX_Memory_Parser&) = delete;
  SAX_Memory_Parser& operator=(const SAX_Memory_Parser&) = delete;

  bool init_ok() const;  // construction succeeded
  // Prepares the progressive parse. False on success.
  bool start();
  // Advances one step. 0 while the document goes on: *tag is the element
  // name of a start tag met in this step, or null. Non-zero at the end of
  // the document or on a parse failure. `attr` is not used (may be null).
  int parse(char** tag, char** attr);
  // Attribute `name` of the element last delivered by parse(): 0 and *val
  // set (valid until the next call on this object) when present.
  int get_attr(const char* name, char** val);
  // Errors and fatal errors counted by the handler object (MemParseHandlers).
  int get_error_counter() const;
  // Text of the first counted error ("" when none), for diagnostics.
  const char* get_first_error() const;

 private:
  Kor5SaxState* st_;
};

// The same over a file named in start().
class KOR5_EXPORT SAX_File_Parser {
 public:
  SAX_File_Parser();
  ~SAX_File_Parser();
  SAX_File_Parser(const SAX_File_Parser&) = delete;
  SAX_File_Parser& operator=(const SAX_File_Parser&) = delete;

  bool init_ok() const;
  bool start(const char* file);
  int parse(char** tag, char** attr);
  int get_attr(const char* name, char** val);
  int get_error_counter() const;  // counted by its FileParseHandlers
  const char* get_first_error() const;

 private:
  Kor5SaxState* st_;
};

// --- channel descriptions ---

// One named bit of a status word channel. Created with new.
struct KOR5_EXPORT bit_descr {
  int bit;
  char name[64];
  char descr[128];
};

// What a user needs to pick a channel. Created with new; the owner deletes
// every bit_descr of `bits` and then the record (free_chan_descr_list does
// both). `nbits` is the number of bits read; the dump writes `bits`.
struct KOR5_EXPORT chan_descr_2010 {
  chan_descr_2010();
  char name[256];
  int dtype;           // block type code
  int devtype;         // device type code
  char type_name[32];  // "float waveform", "spectrum", ...
  int length;          // samples per subchannel (1 for scalars)
  char units[32];
  char descr[256];
  float rate;                            // events per second the channel is recorded at
  std::vector<std::string> subchannels;  // names of subchannels, if any
  int nbits;
  std::vector<bit_descr*> bits;
};

// Opaque to the protocol; the dump accepts a null list.
struct dim_params;

enum { DUMP_TEXT = 1, DUMP_XML_FILE = 2 };

// Name of the root element of a description list.
KOR5_EXPORT const char* get_chan_descr_root_tag(int, int);

// Writes `list` (mode DUMP_XML_FILE: XML with the root opened and closed by
// exactly the texts of START_TAG/END_TAG; DUMP_TEXT: one readable line per
// channel). With `file` null or empty the text is appended to `out`;
// otherwise it replaces the file. 0 on success; -1 null list, unknown mode
// or nowhere to write; -2 the file could not be written. Null records are
// skipped.
KOR5_EXPORT int dump_chan_desr(std::vector<chan_descr_2010*>* list, char* file, int mode, int, int,
                               std::string* out, std::vector<dim_params*>* dims);

// Reads a description list. `is_file` false: `text` is the document itself;
// true: `text` names a file. `append` true keeps what `list` holds and adds
// behind it; false empties it first (deleting its records). 0 on success;
// the parser's error count, -1 (no root element, no start, null argument)
// or 1 (no parser) otherwise, and then the records of this call are gone
// again. New records belong to the list's owner.
KOR5_EXPORT int parse_descr_list_read(char* text, std::vector<chan_descr_2010*>* list, bool is_file,
                                      bool append);

// Deletes every record of `list` with its bits and empties it.
KOR5_EXPORT void free_chan_descr_list(std::vector<chan_descr_2010*>* list);

#endif

// The channel-description list of the XML helper library: what a channel-
// list reply tells a user about each channel, written as XML and read back.
//
// Layout of the XML dump (every value escaped for an attribute):
//   <?xml ...?>
//   <ChanDescrList>
//   <Channel name=".." dtype="7" devtype="1" type=".." length="1" units=".."
//            descr=".." rate="10"/>             (no subchannels, no bits)
//   <Channel ...>                               (with subchannels or bits)
//   <Sub name=".."/>
//   <Bit n="0" name=".." descr=".."/>
//   </Channel>
//   </ChanDescrList>
// The root is opened and closed with exactly the texts of START_TAG and
// END_TAG, so that a reply writer can find and cut the block.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "kor5_util.h"
#include "kor5_xml.h"

namespace {

const char kRootTag[] = "ChanDescrList";

using kor5util::copy_bounded;

void put_attr(std::string& s, const char* name, const char* value) {
  // ` name="` in one growth: appends of a few bytes each cost more than
  // their copies.
  const size_t n = strlen(name), at = s.size();
  s.resize(at + n + 3);
  char* w = &s[at];
  *w++ = ' ';
  memcpy(w, name, n);
  w += n;
  *w++ = '=';
  *w = '"';
  xml_append_attr_value(s, value);
  s += '"';
}

void put_int(std::string& s, const char* name, int value) {
  char buf[16];
  put_attr(s, name, kor5util::decimal_text(value, buf));
}

// The rate as "%.9g" prints it: nine significant digits bring every float
// back unchanged. A whole rate below 10^9 (the common case) prints as its
// digits alone, which is written without printf.
void put_rate(std::string& s, float rate) {
  char buf[32];
  const double r = static_cast<double>(rate);
  if (r > -1e9 && r < 1e9 && r == static_cast<double>(static_cast<int>(r)) &&
      !(r == 0.0 && signbit(r))) {
    char digits[16];
    put_attr(s, "rate", kor5util::decimal_text(static_cast<int>(r), digits));
    return;
  }
  snprintf(buf, sizeof buf, "%.9g", r);
  put_attr(s, "rate", buf);
}

void dump_xml(const std::vector<chan_descr_2010*>& list, std::string& s) {
  set_xml_header(s);
  START_TAG(s, kRootTag);
  s += '\n';
  for (const chan_descr_2010* d : list) {
    if (d == nullptr) continue;
    s += "<Channel";
    put_attr(s, "name", d->name);
    put_int(s, "dtype", d->dtype);
    put_int(s, "devtype", d->devtype);
    put_attr(s, "type", d->type_name);
    put_int(s, "length", d->length);
    put_attr(s, "units", d->units);
    put_attr(s, "descr", d->descr);
    put_rate(s, d->rate);
    bool has_bits = false;
    for (const bit_descr* b : d->bits) has_bits |= b != nullptr;
    if (d->subchannels.empty() && !has_bits) {
      s += "/>\n";
      continue;
    }
    s += ">\n";
    for (const std::string& sub : d->subchannels) {
      s += "<Sub";
      put_attr(s, "name", sub.c_str());
      s += "/>\n";
    }
    for (const bit_descr* b : d->bits) {
      if (b == nullptr) continue;
      s += "<Bit";
      put_int(s, "n", b->bit);
      put_attr(s, "name", b->name);
      put_attr(s, "descr", b->descr);
      s += "/>\n";
    }
    s += "</Channel>\n";
  }
  END_TAG(s, kRootTag);
  s += '\n';
}

void dump_text(const std::vector<chan_descr_2010*>& list, std::string& s) {
  char line[1200];
  for (const chan_descr_2010* d : list) {
    if (d == nullptr) continue;
    snprintf(line, sizeof line, "%s\t%s (%d/%d)\tlength %d\t[%s]\t%g/s\t%s\n", d->name,
             d->type_name, d->dtype, d->devtype, d->length, d->units, static_cast<double>(d->rate),
             d->descr);
    s += line;
    // Subchannel names are strings of no fixed length, so they are appended directly instead of
    // passing through the bounded line buffer.
    for (const std::string& sub : d->subchannels) {
      s += "\tsub ";
      s += sub;
      s += '\n';
    }
    for (const bit_descr* b : d->bits) {
      if (b == nullptr) continue;
      snprintf(line, sizeof line, "\tbit %d %s\t%s\n", b->bit, b->name, b->descr);
      s += line;
    }
  }
}

// The default stands in only for an absent attribute. One that is present but does not start with
// a number gives 0, because that is what strtol returns.
template <class P>
int get_int(P& parser, const char* name, int dflt) {
  char* v = nullptr;
  if (parser.get_attr(name, &v) != 0) return dflt;
  return static_cast<int>(strtol(v, nullptr, 10));
}

// Reads one description document with parser P. Appends to `list`; returns
// 0, the error count, or -1 when no root element was met.
template <class P>
int read_list(P& parser, std::vector<chan_descr_2010*>* list) {
  // Elements met before the root tag are skipped, so text ahead of the block does no harm. A
  // document that never shows the root ends in -1, while a root without channels is a valid empty
  // list.
  bool root = false;
  // The channel that following Sub and Bit elements are added to. It is only borrowed, since the
  // list owns the record, and a new root element resets it so that nothing attaches across blocks.
  chan_descr_2010* cur = nullptr;
  char* tag = nullptr;
  char* v = nullptr;
  while (parser.parse(&tag, nullptr) == 0) {
    if (tag == nullptr) continue;
    if (strcmp(tag, kRootTag) == 0) {
      root = true;
      cur = nullptr;
      continue;
    }
    if (!root) continue;
    if (strcmp(tag, "Channel") == 0) {
      cur = new (std::nothrow) chan_descr_2010();
      if (cur == nullptr) return -1;
      // The record joins the list before it is filled, so that a failure further on leaves it
      // where parse_descr_list_read finds and deletes it.
      list->push_back(cur);
      if (parser.get_attr("name", &v) == 0) copy_bounded(cur->name, sizeof cur->name, v);
      cur->dtype = get_int(parser, "dtype", 0);
      cur->devtype = get_int(parser, "devtype", 0);
      if (parser.get_attr("type", &v) == 0) copy_bounded(cur->type_name, sizeof cur->type_name, v);
      cur->length = get_int(parser, "length", 0);
      if (parser.get_attr("units", &v) == 0) copy_bounded(cur->units, sizeof cur->units, v);
      if (parser.get_attr("descr", &v) == 0) copy_bounded(cur->descr, sizeof cur->descr, v);
      if (parser.get_attr("rate", &v) == 0) cur->rate = strtof(v, nullptr);
    } else if (strcmp(tag, "Sub") == 0 && cur != nullptr) {
      // The push makes a string of its own from v, so the name does not depend on the parser's
      // buffer afterwards.
      if (parser.get_attr("name", &v) == 0) cur->subchannels.push_back(v);
    } else if (strcmp(tag, "Bit") == 0 && cur != nullptr) {
      bit_descr* b = new (std::nothrow) bit_descr();
      if (b == nullptr) return -1;
      b->bit = get_int(parser, "n", 0);
      copy_bounded(b->name, sizeof b->name, parser.get_attr("name", &v) == 0 ? v : "");
      copy_bounded(b->descr, sizeof b->descr, parser.get_attr("descr", &v) == 0 ? v : "");
      cur->bits.push_back(b);
      // nbits mirrors the size of bits and has to be updated with every push.
      cur->nbits = static_cast<int>(cur->bits.size());
    }
  }
  if (!root) return -1;
  return parser.get_error_counter();
}

// The vector holds raw pointers and would not delete what they point to, so the bits go first and
// the record after them.
void delete_record(chan_descr_2010* d) {
  if (d == nullptr) return;
  for (bit_descr* b : d->bits) delete b;
  delete d;
}

}  // namespace

// The empty braces zero the character arrays, so a text attribute missing from the XML reads back
// as an empty string.
chan_descr_2010::chan_descr_2010()
    : name{},
      dtype(0),
      devtype(0),
      type_name{},
      length(0),
      units{},
      descr{},
      rate(0.0f),
      nbits(0) {}

// Both arguments are ignored: the dump and the reader use this one tag whatever is passed.
const char* get_chan_descr_root_tag(int, int) { return kRootTag; }

namespace {

// Appends the text of `list` in `mode`; false for an unknown mode.
bool dump_text_of(const std::vector<chan_descr_2010*>& list, int mode, std::string& text) {
  if (mode == DUMP_XML_FILE)
    dump_xml(list, text);
  else if (mode == DUMP_TEXT)
    dump_text(list, text);
  else
    return false;
  return true;
}

}  // namespace

int dump_chan_desr(std::vector<chan_descr_2010*>* list, char* file, int mode, int, int,
                   std::string* out, std::vector<dim_params*>*) {
  if (list == nullptr) return -1;
  if (file == nullptr || file[0] == '\0') {
    if (out == nullptr) return -1;
    // Written in place; should the text not grow, `out` is given back as it
    // was.
    const size_t before = out->size();
    try {
      return dump_text_of(*list, mode, *out) ? 0 : -1;
    } catch (...) {
      out->resize(before);
      throw;
    }
  }
  std::string text;
  if (!dump_text_of(*list, mode, text)) return -1;
  FILE* f = fopen(file, "w");
  if (f == nullptr) return -2;
  const bool short_write = fwrite(text.data(), 1, text.size(), f) != text.size();
  if (fclose(f) != 0 || short_write) return -2;
  return 0;
}

// `text` is a file name when is_file is set, otherwise the XML itself. Returns 0 on success, 1
// when the parser could not be set up, and otherwise the result of read_list or -1 when the parser
// would not start.
int parse_descr_list_read(char* text, std::vector<chan_descr_2010*>* list, bool is_file,
                          bool append) {
  if (text == nullptr || list == nullptr) return -1;
  // The old records are freed before the parser is even created, so without `append` a failed read
  // leaves an empty list.
  if (!append) free_chan_descr_list(list);
  // Marks where this read's records begin. With 3 records present and 2 added before a failure,
  // entries 3 and 4 are deleted and the size returns to 3.
  const size_t before = list->size();
  int rc;
  if (is_file) {
    SAX_File_Parser parser;
    if (!parser.init_ok()) return 1;
    rc = parser.start(text) ? -1 : read_list(parser, list);
  } else {
    SAX_Memory_Parser parser(text);
    if (!parser.init_ok()) return 1;
    rc = parser.start() ? -1 : read_list(parser, list);
  }
  // A positive error count also discards everything read, so callers get a complete list or none
  // of the new records.
  if (rc != 0) {
    // A failed read leaves the list as it was.
    for (size_t i = before; i < list->size(); ++i) delete_record((*list)[i]);
    list->resize(before);
  }
  return rc;
}

// Deletes the records but not the vector, which stays the caller's and can be filled again.
// Pointers taken from the list are invalid afterwards.
void free_chan_descr_list(std::vector<chan_descr_2010*>* list) {
  if (list == nullptr) return;
  for (chan_descr_2010* d : *list) delete_record(d);
  list->clear();
}

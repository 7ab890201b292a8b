// Request/reply protocol: records, the request and reply documents, request
// checks, comparison and merging, and the diagnostic dumps.
//
// Attribute values are escaped by every element writer (xml_append_attr_value),
// so a name holding a quote, '<' or '&' can neither break a document nor
// smuggle an element into it; values without those characters are written
// byte for byte, and the readers get the original text back through the
// parser.
#include "daq_server_util.h"

#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "af_diag.h"
#include "af_util.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"

#ifndef AF_DEFAULT_DATA_PATH_LIST
#define AF_DEFAULT_DATA_PATH_LIST                                                          \
  "/daq/kor5/pool/:/daq/kor5/linac/:/daq/kor5/linac2/:/daq/kor5/booster/:/daq/kor5/ring/:" \
  "/daq/kor5/storage/:/daq/kor5/fel1/:/daq/kor5/fel2/:/daq/kor5/laser/:/daq/kor5/rf/:"     \
  "/daq/kor5/cryo/:/daq/kor5/exp1/:/daq/kor5/exp2/:/daq/kor5/exp3/:/daq/kor5/test/"
#endif

namespace {

const char kDefaultCatalogDir[] = "/daq/kor5/adm/";
const char kDataPathEnv[] = "KOR5_DAQ_DATA_PATH_LIST";
const char kTimeForm[] = "%u-%u-%uT%u:%u:%u";

// --- small helpers ---

using af_util::append_copy;
using af_util::copy_bounded;

void free_list(std::vector<char*>& list) {
  for (char* s : list) free(s);
  list.clear();
}

// strtol's result cut to its low 32 bits, as the protocol stores numbers.
int to_int(const char* s, int base) {
  return static_cast<int>(
      static_cast<uint32_t>(static_cast<unsigned long>(strtol(s, nullptr, base))));
}

// Whether the element name `tag` is `name`. Most names of a document differ
// from most of those they are compared with in the first letter.
inline bool is_tag(const char* tag, const char* name) {
  return tag[0] == name[0] && strcmp(tag, name) == 0;
}

// Hexadecimal when the text holds an x, so "0x1F" reads back as written.
int to_int_auto(const char* s) { return to_int(s, strpbrk(s, "xX") != nullptr ? 16 : 10); }

int to_decimal(const char* s) { return to_int(s, 10); }

// The text "%d" prints for `v`, written into `buf`; printf costs more than
// the rest of a document's element together.
const char* decimal_text(int v, char (&buf)[16]) {
  char* p = buf + sizeof buf;
  *--p = '\0';
  unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return p;
}

// The text "0x%X" prints for `v`.
const char* hex_text(int v, char (&buf)[16]) {
  char* p = buf + sizeof buf;
  *--p = '\0';
  unsigned int u = static_cast<unsigned int>(v);
  do {
    *--p = "0123456789ABCDEF"[u & 0xF];
    u >>= 4;
  } while (u != 0);
  *--p = 'x';
  *--p = '0';
  return p;
}

// An element with one number attribute, in decimal ("%d", "%i").
void put_int_attr(std::string& out, const char* elem, const char* attr, int v) {
  char buf[16];
  EMPTY_TAG_ATTRN(out, elem, attr, decimal_text(v, buf));
}

// Appends ` name="v"` (`lead` holds the blank, the name and `="`).
void append_int_attr(std::string& out, const char* lead, int v) {
  char buf[16];
  out += lead;
  out += decimal_text(v, buf);
  out += '"';
}

// Appends the text `fmt` prints, one number attribute of an element. A float
// beyond 10^40 does not exist, so "%f" fits the buffer; should a text ever
// be cut, or the print fail, only what the buffer holds is appended.
__attribute__((format(printf, 2, 3))) void append_printed(std::string& out, const char* fmt, ...) {
  char num[64];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(num, sizeof num, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  out.append(num, static_cast<size_t>(n) < sizeof num ? static_cast<size_t>(n) : sizeof num - 1);
}

// A new entry with a copy of `name` and the given parameters (zero when
// null), or null after printing `entry_msg` or `name_msg` (each may hold one
// %s for the name).
daq_channel_entry* new_entry(const char* name, const kor5_chan_prms* prms, const char* entry_msg,
                             const char* name_msg) {
  bool name_failed = false;
  daq_channel_entry* e = af_util::new_channel_entry(name, strlen(name), prms, &name_failed);
  if (e == nullptr) af_diag_printf(name_failed ? name_msg : entry_msg, name);
  return e;
}

bool same_entry(const daq_channel_entry* a, const daq_channel_entry* b) {
  if (a == nullptr || b == nullptr || a->name == nullptr || b->name == nullptr) return false;
  const kor5_chan_prms& p = a->prms;
  const kor5_chan_prms& q = b->prms;
  return strcmp(a->name, b->name) == 0 && p.start == q.start && p.length == q.length &&
         p.inc == q.inc && p.tstart == q.tstart && p.tlength == q.tlength && p.tinc == q.tinc &&
         p.func == q.func;
}

bool has_channel_named(const daq_server_request* r, const char* name) {
  for (const daq_channel_entry* e : r->chan_list)
    if (e != nullptr && e->name != nullptr && strcmp(e->name, name) == 0) return true;
  return false;
}

bool has_string(const std::vector<char*>& list, const char* s) {
  for (const char* t : list)
    if (t != nullptr && strcmp(t, s) == 0) return true;
  return false;
}

// Seconds of a time text of six numbers, taken as local time of the current
// zone. False when the text does not hold six numbers.
bool local_seconds(const char* text, time_t* sec) {
  unsigned y, mo, d, h, mi, s;
  if (sscanf(text, kTimeForm, &y, &mo, &d, &h, &mi, &s) < 6) return false;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = static_cast<int>(y) - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  tm.tm_isdst = -1;
  *sec = mktime(&tm);
  return true;
}

// The seconds fields are 32 bits wide: a time before the epoch, or one past
// what they hold (from 2038 on), is stored as 0, never as a wrapped count.
bool fits_seconds(time_t t) { return t >= 0 && t <= INT32_MAX; }

// The caller's TZ (its value, or that it had none), taken before a
// validation changes it and put back after: the conversion must not change
// the environment that the rest of the process sees.
class CallerZone {
 public:
  CallerZone() {
    const char* v = getenv("TZ");
    had_ = v != nullptr;
    if (had_) value_ = v;
  }
  void restore() const {
    if (had_)
      setenv("TZ", value_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string value_;
};

pthread_mutex_t g_zone_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds the zone lock for the rest of the scope.
struct ZoneGuard {
  ZoneGuard() { pthread_mutex_lock(&g_zone_lock); }
  ~ZoneGuard() { pthread_mutex_unlock(&g_zone_lock); }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;
};

// --- the request vocabulary, shared by the three readers ---

// What differs between the readers of the request vocabulary.
struct request_rules {
  // RunFirst also sets run_last: the request readers while run_last is 0
  // or less, the reply reader only while it is exactly -1.
  bool run_last_only_minus_one;
  const char* type_msg;
  const char* comm_msg;
  const char* file_msg;
};

const request_rules kRequestRules = {
    false, "parse_daq_request() invalid request type %d\n",
    "parse_daq_request() invalid communication mode %d\n",
    "parse_daq_request() failed to allocate memory for file name %s\n"};

const request_rules kReplyRules = {
    true, "parse_daq_reply() invalid reply type %d\n",
    "parse_daq_reply() invalid communication mode %d\n",
    "parse_daq_reply() failed to allocate memory for file name %s\n"};

// The element readers below that return a number give 0, or -1 after a
// failed check or allocation (message printed); an element without its
// attribute is passed over.

template <class P>
int read_req_id(P& p, daq_server_request* r) {
  char* v = nullptr;
  if (p.get_attr("id", &v) != 0) return 0;
  r->id = static_cast<unsigned int>(to_int(v, 10));
  if (r->id == 0) {
    af_diag_printf("parse_daq_request() invalid request Id %d\n", 0);
    return -1;
  }
  return 0;
}

// A number that must lie in lo..hi; outside it, `msg` is printed with it.
template <class P>
int read_number_in(P& p, const char* attr, int* field, int lo, int hi, const char* msg) {
  char* v = nullptr;
  if (p.get_attr(attr, &v) != 0) return 0;
  *field = to_int(v, 10);
  if (*field < lo || *field > hi) {
    af_diag_printf(msg, *field);
    return -1;
  }
  return 0;
}

// A channel with its parameters; one not given is -1.
template <class P>
int read_chan(P& p, daq_server_request* r) {
  char* v = nullptr;
  if (p.get_attr("name", &v) != 0) return 0;
  daq_channel_entry* e =
      new_entry(v, nullptr, "parse_daq_request() failed to allocate memory for channel entry %s\n",
                "parse_daq_request() failed to allocate memory for channel name %s\n");
  if (e == nullptr) return -1;
  if (!af_util::append_entry(r->chan_list, e)) {
    af_diag_printf("parse_daq_request() failed to allocate memory for channel entry %s\n", v);
    return -1;
  }
  kor5_chan_prms& m = e->prms;
  m.start = p.get_attr("start", &v) == 0 ? to_int(v, 10) : -1;
  m.length = p.get_attr("length", &v) == 0 ? to_int(v, 10) : -1;
  m.inc = p.get_attr("inc", &v) == 0 ? to_int(v, 10) : -1;
  m.func = p.get_attr("func", &v) == 0 ? to_int(v, 10) : -1;
  m.tstart = p.get_attr("tstart", &v) == 0 ? static_cast<float>(strtod(v, nullptr)) : -1.0f;
  m.tlength = p.get_attr("tlength", &v) == 0 ? static_cast<float>(strtod(v, nullptr)) : -1.0f;
  m.tinc = p.get_attr("tinc", &v) == 0 ? static_cast<float>(strtod(v, nullptr)) : -1.0f;
  return 0;
}

// Copies the attribute `attr` of the element, when it has one, into the
// text field `field` of `most` bytes.
template <class P>
void read_text(P& p, const char* attr, char* field, size_t most) {
  char* v = nullptr;
  if (p.get_attr(attr, &v) == 0) copy_bounded(field, most, v);
}

// Reads one element of the request vocabulary (anything else is ignored)
// into `r`. 0, or -1 after a failed check or allocation (message printed).
template <class P>
int read_request_element(P& p, const char* tag, daq_server_request* r, const request_rules& rules) {
  char* v = nullptr;
  switch (tag[0]) {
    case 'R':
      if (is_tag(tag, "ReqId")) return read_req_id(p, r);
      if (is_tag(tag, "ReqType"))
        return read_number_in(p, "type", &r->req_type, KOR5_DAQ_REQ_DATA, KOR5_DAQ_REQ_STAT,
                              rules.type_msg);
      if (is_tag(tag, "RunFirst")) {
        if (p.get_attr("number", &v) != 0) return 0;
        r->run_first = to_int(v, 10);
        if (rules.run_last_only_minus_one ? r->run_last == -1 : r->run_last <= 0)
          r->run_last = r->run_first;
      } else if (is_tag(tag, "RunLast")) {
        if (p.get_attr("number", &v) == 0) r->run_last = to_int(v, 10);
      }
      return 0;
    case 'T':
      if (is_tag(tag, "TStart"))
        read_text(p, "time", r->t_start, 31);
      else if (is_tag(tag, "TStop"))
        read_text(p, "time", r->t_stop, 31);
      return 0;
    case 'E':
      if (is_tag(tag, "Exp")) read_text(p, "name", r->exp, 31);
      return 0;
    case 'D':
      if (is_tag(tag, "DDir")) read_text(p, "name", r->ddir, 1023);
      return 0;
    case 'C':
      if (is_tag(tag, "Chan")) return read_chan(p, r);
      if (is_tag(tag, "CommMode"))
        return read_number_in(p, "mode", &r->comm_mode, KOR5_DAQ_COMM_PUSH, KOR5_DAQ_COMM_HNDS,
                              rules.comm_msg);
      if (is_tag(tag, "CDir"))
        read_text(p, "name", r->cdir, 1023);
      else if (is_tag(tag, "ConfFile"))
        read_text(p, "file", r->conf_file, 1023);
      return 0;
    case 'S':
      if (is_tag(tag, "ScanMode") && p.get_attr("mode", &v) == 0) r->scan_mode = to_int_auto(v);
      return 0;
    case 'F':
      if (is_tag(tag, "File") && p.get_attr("name", &v) == 0 && !append_copy(r->file_list, v)) {
        af_diag_printf(rules.file_msg, v);
        return -1;
      }
      return 0;
    default:
      return 0;
  }
}

// The loop of both request readers over a started parser.
template <class P>
int read_request_document(P& p, daq_server_request* request, bool reset_at_root) {
  bool root = false;
  char* tag = nullptr;
  char* attr = nullptr;
  while (p.parse(&tag, &attr) == 0) {
    if (tag == nullptr) continue;
    if (is_tag(tag, "DAQREQ")) {
      root = true;
      if (reset_at_root) clean_request(request);
      continue;
    }
    if (!root) continue;
    if (read_request_element(p, tag, request, kRequestRules) < 0) return -1;
  }
  return root ? p.get_error_counter() : -1;
}

// --- statistics part of a reply ---

// Reads one element of the statistics vocabulary into `st`. 0, or -1 after
// a failed test (message printed).
int read_stat_element(SAX_Memory_Parser& p, const char* tag, daq_server_stat* st) {
  struct counter {
    const char* elem;
    const char* attr;
    int daq_server_stat::*field;
    int (*read)(const char*);
    const char* msg;  // null: no test
  };
  static const counter kCounters[] = {
      {"TStart", "secs", &daq_server_stat::t_start_sec, to_decimal, nullptr},
      {"TStop", "secs", &daq_server_stat::t_stop_sec, to_decimal, nullptr},
      {"Files", "num", &daq_server_stat::files, to_decimal,
       "parse_daq_reply() invalid number of files %d\n"},
      {"FIds", "num", &daq_server_stat::fids, to_decimal,
       "parse_daq_reply() invalid number if FIds %d\n"},
      {"Events", "num", &daq_server_stat::events, to_decimal,
       "parse_daq_reply() invalid number of events  %d\n"},
      {"DataLoc", "code", &daq_server_stat::data_loc, to_int_auto,
       "parse_daq_reply() invalid data location code  %d\n"},
      {"Avail", "num", &daq_server_stat::avail, to_decimal,
       "parse_daq_reply() invalid number of available services %d\n"},
  };
  struct name_list {
    const char* elem;
    std::vector<char*> daq_server_stat::*list;
    const char* msg;
  };
  static const name_list kLists[] = {
      {"File", &daq_server_stat::file_list,
       "parse_daq_reply() failed to allocate memory for File %s\n"},
      {"NFChan", &daq_server_stat::nf_chan_list,
       "parse_daq_reply() failed to allocate memory for NF channel name %s\n"},
      {"NFFile", &daq_server_stat::nf_file_list,
       "parse_daq_reply() failed to allocate memory for NF file name %s\n"},
  };
  char* v = nullptr;
  for (const counter& c : kCounters) {
    if (!is_tag(tag, c.elem)) continue;
    if (p.get_attr(c.attr, &v) != 0) return 0;
    const int n = c.read(v);
    st->*c.field = n;
    if (c.msg != nullptr && n < 0) {
      af_diag_printf(c.msg, n);
      return -1;
    }
    return 0;
  }
  for (const name_list& l : kLists) {
    if (!is_tag(tag, l.elem)) continue;
    if (p.get_attr("name", &v) != 0) return 0;
    if (!append_copy(st->*l.list, v)) {
      af_diag_printf(l.msg, v);
      return -1;
    }
    return 0;
  }
  return 0;
}

// Cuts the channel-description block out of `work` into `block`. False when
// the document holds no whole block.
bool cut_description_block(const char* xml, std::string& work, std::string& block) {
  const char* root = get_chan_descr_root_tag(0, 0);
  if (root == nullptr || root[0] == '\0' || strstr(xml, root) == nullptr) return false;
  std::string stag, etag;
  START_TAG(stag, root);
  END_TAG(etag, root);
  const size_t s = work.find(stag);
  if (s == std::string::npos) return false;
  // Looked for behind the start tag only, so a stray end tag in front of it
  // cannot give a block of negative length.
  const size_t e = work.find(etag, s + stag.size());
  if (e == std::string::npos) return false;
  const size_t len = e - s + etag.size();
  block.assign(work, s, len);
  work.erase(s, len);
  return true;
}

void write_time_element(std::string& out, const char* elem, const char* text, int sec) {
  if (text[0] != '\0') {
    EMPTY_TAG_ATTRN(out, elem, "time", text);
    return;
  }
  if (sec == 0) return;
  const time_t t = sec;
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return;
  char buf[80];
  snprintf(buf, sizeof buf, "%d-%d-%dT%d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  EMPTY_TAG_ATTRN(out, elem, "time", buf);
}

void print_string_list(const char* title, const std::vector<char*>& list) {
  if (list.empty()) return;
  af_diag_printf("%s", title);
  int n = 1;
  for (const char* s : list) af_diag_printf("[%d] '%s'\n", n++, s);
}

// Runs the writer `fill` over `out`, which holds `keep` bytes before it.
// Returns out's text; null, with `out` cut back to those bytes and a line
// printed, when memory ran out (the text would be incomplete).
template <typename F>
char* write_document(const char* who, std::string& out, size_t keep, F&& fill) {
  if (af_util::out_of_memory(fill)) {
    out.resize(keep);  // a string that shrinks allocates nothing
    af_diag_printf("%s() ran out of memory\n", who);
    return nullptr;
  }
  return &out[0];
}

// Shared by the two short-reply writers.
char* simple_reply(const char* who, const char* info, std::string& out, unsigned int id,
                   const char* rep) {
  out.clear();
  return write_document(who, out, 0, [&] {
    set_xml_header(out);
    START_TAGN(out, "DAQREP");
    START_TAGN(out, "DAQREQ");
    if (id != 0) put_int_attr(out, "ReqId", "id", static_cast<int>(id));
    END_TAGN(out, "DAQREQ");
    EMPTY_TAG_ATTRN(out, "Reply", "rep", rep);
    EMPTY_TAG_ATTRN(out, "Reason", "com", info);
    END_TAGN(out, "DAQREP");
  });
}

}  // namespace

// --- records ---

void clean_request(daq_server_request* request) {
  if (request == nullptr) return;
  request->id = 0;
  memset(request->t_start, 0, sizeof request->t_start);
  memset(request->t_stop, 0, sizeof request->t_stop);
  request->t_start_sec = 0;
  request->t_stop_sec = 0;
  request->run_first = -1;
  request->run_last = -1;
  memset(request->exp, 0, sizeof request->exp);
  copy_bounded(request->exp, sizeof request->exp, KOR5_DAQ_DEFAULT_EXP);
  memset(request->ddir, 0, sizeof request->ddir);
  memset(request->cdir, 0, sizeof request->cdir);
  memset(request->conf_file, 0, sizeof request->conf_file);
  request->scan_mode = KOR5_DAQ_SCANM_ALL;
  request->comm_mode = KOR5_DAQ_COMM_PUSH;
  request->req_type = KOR5_DAQ_REQ_DATA;
  for (daq_channel_entry* e : request->chan_list) {
    if (e == nullptr) continue;
    free(e->name);
    free(e);
  }
  request->chan_list.clear();
  free_list(request->file_list);
}

void clean_reply(daq_server_reply* reply) {
  if (reply == nullptr) return;
  clean_request(&reply->request);
  daq_server_stat& st = reply->stat;
  st.t_start_sec = -1;
  st.t_stop_sec = -1;
  st.files = 0;
  st.fids = 0;
  st.events = 0;
  st.data_loc = 0;
  st.avail = 0;
  free_list(st.nf_chan_list);
  free_list(st.nf_file_list);
  free_list(st.file_list);
  reply->port = 0;
  memset(reply->host, 0, sizeof reply->host);
  memset(reply->reason, 0, sizeof reply->reason);
}

namespace {

// The request's numbers and texts (not its lists).
void copy_request_fields(daq_server_request& d, const daq_server_request& s) {
  d.id = s.id;
  d.t_start_sec = s.t_start_sec;
  d.t_stop_sec = s.t_stop_sec;
  d.scan_mode = s.scan_mode;
  d.comm_mode = s.comm_mode;
  d.req_type = s.req_type;
  d.run_first = s.run_first;
  d.run_last = s.run_last;
  memcpy(d.t_start, s.t_start, sizeof d.t_start);
  memcpy(d.t_stop, s.t_stop, sizeof d.t_stop);
  memcpy(d.exp, s.exp, sizeof d.exp);
  memcpy(d.ddir, s.ddir, sizeof d.ddir);
  memcpy(d.cdir, s.cdir, sizeof d.cdir);
  memcpy(d.conf_file, s.conf_file, sizeof d.conf_file);
}

// The statistics' counts (not their lists).
void copy_stat_counts(daq_server_stat& d, const daq_server_stat& s) {
  d.t_start_sec = s.t_start_sec;
  d.t_stop_sec = s.t_stop_sec;
  d.files = s.files;
  d.fids = s.fids;
  d.events = s.events;
  d.data_loc = s.data_loc;
  d.avail = s.avail;
}

// Appends a copy of every text of `from` to `to`. False when memory ran
// out, after printing `msg` (when not null).
bool copy_texts(std::vector<char*>& to, const std::vector<char*>& from, const char* msg) {
  for (const char* t : from) {
    if (append_copy(to, t)) continue;
    if (msg != nullptr) af_diag_printf("%s", msg);
    return false;
  }
  return true;
}

bool copy_channels(std::vector<daq_channel_entry*>& to,
                   const std::vector<daq_channel_entry*>& from) {
  for (const daq_channel_entry* e : from) {
    if (e == nullptr) continue;
    daq_channel_entry* c = new_entry(e->name != nullptr ? e->name : "", &e->prms,
                                     "copy_reply() failed to malloc daq_channel_entry\n",
                                     "copy_reply() failed to malloc daq_channel_entry name\n");
    if (c == nullptr) return false;
    if (!af_util::append_entry(to, c)) {
      af_diag_printf("copy_reply() failed to malloc daq_channel_entry\n");
      return false;
    }
  }
  return true;
}

}  // namespace

bool copy_reply(daq_server_reply* reply, daq_server_reply* rep) {
  if (reply == nullptr || rep == nullptr) return true;
  // Copying a reply onto itself would free what it copies from.
  if (reply == rep) return false;
  clean_reply(reply);
  copy_request_fields(reply->request, rep->request);
  reply->port = rep->port;
  memcpy(reply->host, rep->host, sizeof reply->host);
  memcpy(reply->reason, rep->reason, sizeof reply->reason);
  if (!copy_channels(reply->request.chan_list, rep->request.chan_list)) return true;
  if (!copy_texts(reply->request.file_list, rep->request.file_list,
                  "copy_reply() failed to malloc file_list\n"))
    return true;
  daq_server_stat& ds = reply->stat;
  const daq_server_stat& ss = rep->stat;
  copy_stat_counts(ds, ss);
  return !copy_texts(ds.nf_chan_list, ss.nf_chan_list,
                     "copy_reply() failed to malloc nf_chan_list\n") ||
         !copy_texts(ds.nf_file_list, ss.nf_file_list,
                     "copy_reply() failed to malloc nf_file_list\n") ||
         !copy_texts(ds.file_list, ss.file_list, nullptr);
}

// --- element writers ---

void EMPTY_TAG_ATTRN(std::string& a, const char* b, const char* c, const char* d) {
  // The fixed part in one growth: a document is mostly such elements, and
  // an append apiece cost more than the copies.
  const size_t nb = strlen(b), nc = strlen(c), at = a.size();
  a.resize(at + nb + nc + 4);
  char* w = &a[at];
  *w++ = '<';
  memcpy(w, b, nb);
  w += nb;
  *w++ = ' ';
  memcpy(w, c, nc);
  w += nc;
  *w++ = '=';
  *w = '"';
  xml_append_attr_value(a, d);
  a.append("\"/>\n", 4);
}

void EMPTY_TAG_2ATTRN(std::string& a, const char* b, const char* c, const char* d, const char* e,
                      const char* f) {
  a += '<';
  a += b;
  a += ' ';
  a += c;
  a += "=\"";
  xml_append_attr_value(a, d);
  a += "\" ";
  a += e;
  a += "=\"";
  xml_append_attr_value(a, f);
  a += "\"/>\n";
}

// --- request document ---

namespace {

// Appends the request element; throws std::bad_alloc when `out` cannot grow.
void write_request_element(const daq_server_request* request, std::string& out) {
  START_TAGN(out, "DAQREQ");
  if (request == nullptr) {
    END_TAGN(out, "DAQREQ");
    return;
  }
  const daq_server_request& r = *request;
  put_int_attr(out, "ReqId", "id", static_cast<int>(r.id));
  write_time_element(out, "TStart", r.t_start, r.t_start_sec);
  write_time_element(out, "TStop", r.t_stop, r.t_stop_sec);
  if (r.run_first >= 0) put_int_attr(out, "RunFirst", "number", r.run_first);
  if (r.run_last > 0) put_int_attr(out, "RunLast", "number", r.run_last);
  EMPTY_TAG_ATTRN(out, "Exp", "name", r.exp[0] != '\0' ? r.exp : KOR5_DAQ_DEFAULT_EXP);
  EMPTY_TAG_ATTRN(out, "DDir", "name", r.ddir);
  if (r.cdir[0] != '\0') {
    EMPTY_TAG_ATTRN(out, "CDir", "name", r.cdir);
  } else {
    char buf[1024];
    int size = static_cast<int>(sizeof buf);
    buf[0] = '\0';
    const bool ok = get_run_catalog_dir_name(0, buf, &size, 0) == 0;
    buf[sizeof buf - 1] = '\0';
    EMPTY_TAG_ATTRN(out, "CDir", "name", ok ? buf : "Unknown");
  }
  put_int_attr(out, "ScanMode", "mode", r.scan_mode);
  put_int_attr(out, "ReqType", "type", r.req_type);
  put_int_attr(out, "CommMode", "mode", r.comm_mode);
  for (const daq_channel_entry* e : r.chan_list) {
    if (e == nullptr) continue;
    const kor5_chan_prms& p = e->prms;
    out += "<Chan name=\"";
    xml_append_attr_value(out, e->name);
    out += '"';
    // Numbers need no escaping.
    if (p.start >= 0) append_int_attr(out, " start=\"", p.start);
    if (p.length >= 0) append_int_attr(out, " length=\"", p.length);
    if (p.inc > 0) append_int_attr(out, " inc=\"", p.inc);
    if (p.func >= 0) append_int_attr(out, " func=\"", p.func);
    if (p.tstart >= 0.0f) append_printed(out, " tstart=\"%f\"", static_cast<double>(p.tstart));
    if (p.tlength >= 0.0f) append_printed(out, " tlength=\"%f\"", static_cast<double>(p.tlength));
    if (p.tinc > 0.0f) append_printed(out, " tinc=\"%f\"", static_cast<double>(p.tinc));
    out += "/>\n";
  }
  for (const char* f : r.file_list) EMPTY_TAG_ATTRN(out, "File", "name", f);
  EMPTY_TAG_ATTRN(out, "ConfFile", "file", r.conf_file);
  END_TAGN(out, "DAQREQ");
}

}  // namespace

char* create_xml_daq_request(daq_server_request* request, std::string& out, int how) {
  if (how != 0) out.clear();
  const size_t keep = out.size();
  return write_document("create_xml_daq_request", out, keep, [&] {
    if (how != 0) set_xml_header(out);
    write_request_element(request, out);
  });
}

namespace {

// Runs the reader `read`: its result, or -1 with a line printed when memory
// ran out in it (what it filled is valid, and its holder cleans it). The
// reply reader copies the document before it parses it.
template <typename F>
int read_document(const char* who, F&& read) {
  int rc = -1;
  if (af_util::out_of_memory([&] { rc = read(); })) {
    af_diag_printf("%s() ran out of memory\n", who);
    return -1;
  }
  return rc;
}

}  // namespace

int parse_daq_request(char* xml, daq_server_request* request) {
  SAX_Memory_Parser p(xml);
  if (!p.init_ok() || request == nullptr) return 1;
  if (p.start()) return -1;
  return read_request_document(p, request, true);
}

int parse_daq_request_from_file(char* file, daq_server_request* request) {
  SAX_File_Parser p;
  if (!p.init_ok() || request == nullptr) return 1;
  if (p.start(file)) return -1;
  return read_request_document(p, request, false);
}

// --- reply document ---

namespace {

// Appends the description block of `ivc` (not null, not empty) to `out`:
// the list's dump from the root's start tag on. Throws std::bad_alloc when
// `out` cannot grow.
void append_description_block(std::string& out, std::vector<chan_descr_2010*>* ivc) {
  const size_t begin = out.size();
  // The dump appends to what `out` holds; nothing before `begin` is touched.
  if (dump_chan_desr(ivc, nullptr, DUMP_XML_FILE, 0, -1, &out, nullptr) != 0) {
    af_diag_printf("create_xml_daq_reply() failed to dump_chan_desr() ... continue\n");
    return;
  }
  std::string stag;
  START_TAG(stag, get_chan_descr_root_tag(0, 0));
  const size_t at = out.find(stag, begin);
  if (at == std::string::npos) {
    af_diag_printf("create_xml_daq_reply() something wrong with descr ... continue\n");
    out.resize(begin);
    return;
  }
  out.erase(begin, at - begin);
}

// The full reply document into `out`; throws std::bad_alloc when a text
// cannot grow.
void write_reply_document(const daq_server_reply* reply, std::string& out,
                          std::vector<chan_descr_2010*>* ivc) {
  const bool descriptions = ivc != nullptr && !ivc->empty();
  if (reply == nullptr) {
    // No statistics to hold the block: it is made, for its messages, and
    // dropped.
    std::string dropped;
    if (descriptions) append_description_block(dropped, ivc);
    set_xml_header(out);
    START_TAGN(out, "DAQREP");
    END_TAGN(out, "DAQREP");
    return;
  }
  set_xml_header(out);
  START_TAGN(out, "DAQREP");
  write_request_element(&reply->request, out);
  if (reply->port > 0) {
    char port[16];
    EMPTY_TAG_2ATTRN(out, "Reply", "rep", decimal_text(reply->port, port), "host", reply->host);
  } else {
    EMPTY_TAG_ATTRN(out, "Reply", "rep", "0");
  }
  EMPTY_TAG_ATTRN(out, "Reason", "com", reply->reason);
  START_TAGN(out, "Statistics");
  const daq_server_stat& st = reply->stat;
  put_int_attr(out, "TStart", "secs", st.t_start_sec);
  put_int_attr(out, "TStop", "secs", st.t_stop_sec);
  put_int_attr(out, "Files", "num", st.files);
  put_int_attr(out, "FIds", "num", st.fids);
  put_int_attr(out, "Events", "num", st.events);
  char hex[16];
  EMPTY_TAG_ATTRN(out, "DataLoc", "code", hex_text(st.data_loc, hex));
  for (const char* c : st.nf_chan_list) EMPTY_TAG_ATTRN(out, "NFChan", "name", c);
  for (const char* f : st.nf_file_list) EMPTY_TAG_ATTRN(out, "NFFile", "name", f);
  for (const char* f : st.file_list) EMPTY_TAG_ATTRN(out, "File", "name", f);
  put_int_attr(out, "Avail", "num", st.avail);
  if (descriptions) append_description_block(out, ivc);
  END_TAGN(out, "Statistics");
  END_TAGN(out, "DAQREP");
}

}  // namespace

char* create_xml_daq_reply(daq_server_reply* reply, std::string& out,
                           std::vector<chan_descr_2010*>* ivc) {
  out.clear();
  return write_document("create_xml_daq_reply", out, 0,
                        [&] { write_reply_document(reply, out, ivc); });
}

char* get_simple_reply(char* info, std::string& out, unsigned int id) {
  return simple_reply("get_simple_reply", info, out, id, "0");
}

char* get_simple_reply_with_port(char* info, std::string& out, unsigned int id, unsigned int port) {
  char rep[16];
  snprintf(rep, sizeof rep, "%i", static_cast<int>(port));
  return simple_reply("get_simple_reply_with_port", info, out, id, rep);
}

namespace {

int read_reply_document(char* xml, daq_server_reply* reply, std::vector<chan_descr_2010*>* vc) {
  if (xml == nullptr) return 1;
  std::string work(xml);
  std::string block;
  const bool have_block = cut_description_block(xml, work, block);
  // The reply's parser is made before the block is read: while it lives the
  // XML platform stays up, so the block's parser does not pay a second
  // bring-up and shut-down.
  SAX_Memory_Parser p(work.c_str());
  if (have_block && vc != nullptr) {
    const int ret = parse_descr_list_read(&block[0], vc, false, true);
    if (ret != 0)
      af_diag_printf("parse_daq_reply() Failed to  parse_descr_list_read() ret: %d\n", ret);
  }
  if (!p.init_ok() || reply == nullptr) return 1;
  if (p.start()) return -1;
  bool done = false, req_f = false, stat_f = false;
  char* tag = nullptr;
  char* attr = nullptr;
  char* v = nullptr;
  while (p.parse(&tag, &attr) == 0) {
    if (tag == nullptr) continue;
    if (is_tag(tag, "DAQREP")) {
      clean_reply(reply);
      done = true;
      continue;
    }
    if (!done) continue;
    if (is_tag(tag, "DAQREQ")) {
      stat_f = false;
      req_f = true;
    } else if (is_tag(tag, "Statistics")) {
      stat_f = true;
      req_f = false;
    } else if (is_tag(tag, "Reply")) {
      if (p.get_attr("rep", &v) == 0) {
        reply->port = to_int(v, 10);
        if (reply->port < 0) {
          af_diag_printf("parse_daq_reply() invalid reply %d\n", reply->port);
          return -1;
        }
      }
      if (p.get_attr("host", &v) == 0) copy_bounded(reply->host, 31, v);
    } else if (is_tag(tag, "Reason")) {
      if (p.get_attr("com", &v) == 0) copy_bounded(reply->reason, 1023, v);
    } else if (req_f) {
      if (read_request_element(p, tag, &reply->request, kReplyRules) < 0) return -1;
    } else if (stat_f) {
      if (read_stat_element(p, tag, &reply->stat) < 0) return -1;
    }
  }
  return done ? p.get_error_counter() : -1;
}

}  // namespace

int parse_daq_reply(char* xml, daq_server_reply* reply, std::vector<chan_descr_2010*>* vc) {
  return read_document("parse_daq_reply", [&] { return read_reply_document(xml, reply, vc); });
}

int validate_daq_reply(daq_server_reply* reply, int* port, char** host) {
  if (reply == nullptr) return -1;
  daq_server_request& r = reply->request;
  if (r.t_start[0] != '\0') {
    ZoneGuard zone_guard;  // not while a validation has changed the zone
    time_t t;
    if (!local_seconds(r.t_start, &t)) return -7;
    r.t_start_sec = static_cast<int>(t);
    if (r.t_stop[0] != '\0') {
      if (!local_seconds(r.t_stop, &t)) return -8;
      r.t_stop_sec = static_cast<int>(t);
    } else {
      r.t_stop_sec = static_cast<int>(time(nullptr));
    }
  }
  if (r.run_first > r.run_last) return -9;
  if (port != nullptr) *port = reply->port;
  if (host != nullptr) *host = reply->host;
  return 0;
}

// --- checks, merge, comparison ---

int validate_daq_request(daq_server_request* request, bool cfg_file) {
  if (request == nullptr) return -1;
  daq_server_request& r = *request;
  if (cfg_file && r.conf_file[0] != '\0') {
    // Zero-filled, not cleaned: only what the file names becomes non-zero.
    daq_server_request from{};
    int rc = parse_daq_request_from_file(r.conf_file, &from);
    if (rc == 0) rc = merge_daq_request(&r, &from);
    clean_request(&from);
    if (rc != 0) return rc;
  }
  if (r.id == 0) return -9;
  if (r.t_start[0] == '\0' && r.run_first == -1) {
    if (r.file_list.empty()) return -2;
  } else if (r.exp[0] == '\0' && r.file_list.empty()) {
    return -3;
  }
  if (r.req_type < KOR5_DAQ_REQ_DATA || r.req_type > KOR5_DAQ_REQ_STAT) return -5;
  if (r.comm_mode < KOR5_DAQ_COMM_PUSH || r.comm_mode > KOR5_DAQ_COMM_HNDS) return -6;
  if (r.run_first > r.run_last && r.file_list.empty()) return -9;
  ZoneGuard zone_guard;
  const CallerZone caller_zone;
  if (r.t_start[0] == '\0') return 0;
  unsigned y, mo, d, h, mi, s;
  if (sscanf(r.t_start, kTimeForm, &y, &mo, &d, &h, &mi, &s) < 6) return -7;
  const char* zone = getenv("KOR5_EXP_TIMEZONE");
  setenv("TZ", zone != nullptr ? zone : "CET", 1);
  tzset();
  time_t t;
  local_seconds(r.t_start, &t);
  r.t_start_sec = fits_seconds(t) ? static_cast<int>(t) : 0;
  if (r.t_stop[0] == '\0') {
    r.t_stop_sec = static_cast<int>(time(nullptr));
  } else {
    if (!local_seconds(r.t_stop, &t)) {
      caller_zone.restore();
      return -8;
    }
    if (!fits_seconds(t)) {
      r.t_stop_sec = 0;
      caller_zone.restore();
      return 0;
    }
    r.t_stop_sec = static_cast<int>(t);
  }
  if (r.t_start_sec != 0 && r.t_stop_sec != 0 && r.t_start_sec >= r.t_stop_sec) {
    caller_zone.restore();
    return -10;
  }
  caller_zone.restore();
  return 0;
}

void lock_daq_time_zone() { pthread_mutex_lock(&g_zone_lock); }

void unlock_daq_time_zone() { pthread_mutex_unlock(&g_zone_lock); }

int merge_daq_request(daq_server_request* orig, daq_server_request* from) {
  if (orig == nullptr || from == nullptr) return -1;
  daq_server_request& o = *orig;
  const daq_server_request& f = *from;
  if (o.id == 0) o.id = f.id;
  if (o.t_start[0] == '\0') copy_bounded(o.t_start, sizeof o.t_start, f.t_start);
  if (o.t_start_sec == 0) o.t_start_sec = f.t_start_sec;
  if (o.t_stop[0] == '\0') copy_bounded(o.t_stop, sizeof o.t_stop, f.t_stop);
  if (o.t_stop_sec == 0) o.t_stop_sec = f.t_stop_sec;
  if (o.run_first == -1) o.run_first = f.run_first;
  if (o.run_last == -1) o.run_last = f.run_last;
  if (f.exp[0] != '\0') copy_bounded(o.exp, sizeof o.exp, f.exp);
  if (f.ddir[0] != '\0') copy_bounded(o.ddir, sizeof o.ddir, f.ddir);
  if (f.cdir[0] != '\0') copy_bounded(o.cdir, sizeof o.cdir, f.cdir);
  if (o.conf_file[0] == '\0') copy_bounded(o.conf_file, sizeof o.conf_file, f.conf_file);
  for (const daq_channel_entry* e : f.chan_list) {
    if (e == nullptr || e->name == nullptr || has_channel_named(&o, e->name)) continue;
    daq_channel_entry* c = new_entry(
        e->name, &e->prms, "merge_daq_request() failed to allocate memory for channel entry\n",
        "merge_daq_request() failed to allocate memory for channel name %s\n");
    if (c == nullptr) return -1;
    if (!af_util::append_entry(o.chan_list, c)) {
      af_diag_printf("merge_daq_request() failed to allocate memory for channel entry\n");
      return -1;
    }
  }
  for (const char* name : f.file_list) {
    if (name == nullptr || has_string(o.file_list, name)) continue;
    if (!append_copy(o.file_list, name)) {
      af_diag_printf("merge_daq_request() failed to allocate memory for file name of length %ld\n",
                     static_cast<long>(strlen(name)));
      return -1;
    }
  }
  if (o.scan_mode == 0) o.scan_mode = f.scan_mode;
  if (o.comm_mode == 0) o.comm_mode = f.comm_mode;
  if (o.req_type == 0) o.req_type = f.req_type;
  return 0;
}

int same_requests(daq_server_request* req1, daq_server_request* req2) {
  if (req1 == nullptr || req2 == nullptr) {
    af_diag_printf("same_requests() Something wrong with input parameters\n");
    return 0;
  }
  const daq_server_request& a = *req1;
  const daq_server_request& b = *req2;
  if (a.id != b.id) return -2;
  if (a.run_first != -1) {
    if (b.run_first != a.run_first) return -16;
    if (a.run_last != -1 && b.run_last != -1 && a.run_last != b.run_last) return -17;
  } else {
    if (b.run_first != -1) return -16;
    if (strcmp(a.t_start, b.t_start) != 0) return -3;
    if (strcmp(a.t_stop, b.t_stop) != 0) return -4;
  }
  // An empty text on either side matches anything.
  auto differ = [](const char* x, const char* y) {
    return x[0] != '\0' && y[0] != '\0' && strcmp(x, y) != 0;
  };
  if (differ(a.exp, b.exp)) return -5;
  if (differ(a.ddir, b.ddir)) return -6;
  if (differ(a.cdir, b.cdir)) return -7;
  if (strcmp(a.conf_file, b.conf_file) != 0) return -8;
  if (a.scan_mode != b.scan_mode) return -9;
  if (a.comm_mode != b.comm_mode) return -10;
  if (a.req_type != b.req_type) return -11;
  if (a.chan_list.size() != b.chan_list.size()) return -12;
  if (a.file_list.size() != b.file_list.size()) return -14;
  for (const daq_channel_entry* e : a.chan_list) {
    bool found = false;
    for (const daq_channel_entry* g : b.chan_list) {
      if (same_entry(e, g)) {
        found = true;
        break;
      }
    }
    if (!found) return -13;
  }
  for (const char* f : a.file_list) {
    if (f == nullptr || !has_string(b.file_list, f)) return -15;
  }
  return 1;
}

int GET_EVENT_JUMP(int f) { return f >> 4; }

// --- dumps ---

namespace {

// One time line of the request dump: the text, with its seconds when known.
void print_time_line(const char* label, const char* text, int sec) {
  if (text[0] == '\0') {
    af_diag_printf("%s:\tUnknown\n", label);
    return;
  }
  af_diag_printf("%s:\t'%s'", label, text);
  if (sec > 0)
    af_diag_printf("\t(%d)\n", sec);
  else
    af_diag_printf("\n");
}

// The channel list of the request dump: each channel's name and the
// parameters it sets, numbered from 1 (a null entry keeps its number).
void print_channel_list(const std::vector<daq_channel_entry*>& list) {
  if (list.empty()) return;
  af_diag_printf("---Channel-list---(%d)\n", static_cast<int>(list.size()));
  int n = 0;
  for (const daq_channel_entry* e : list) {
    ++n;
    if (e == nullptr) continue;
    const kor5_chan_prms& p = e->prms;
    af_diag_printf("[%d] '%s'\n", n, e->name != nullptr ? e->name : "");
    if (p.start >= 0) af_diag_printf("[%d]  start: %d\n", n, p.start);
    if (p.length >= 0) af_diag_printf("[%d] length: %d\n", n, p.length);
    if (p.inc > 0) af_diag_printf("[%d]    inc: %d\n", n, p.inc);
    if (p.tstart >= 0.0f) af_diag_printf("[%d]  tstart: %f\n", n, static_cast<double>(p.tstart));
    if (p.tlength >= 0.0f) af_diag_printf("[%d] tlength: %f\n", n, static_cast<double>(p.tlength));
    if (p.tinc > 0.0f) af_diag_printf("[%d]    tinc: %f\n", n, static_cast<double>(p.tinc));
    if (p.func >= 0) af_diag_printf("[%d]   func: %d\n", n, p.func);
  }
}

}  // namespace

void print_daq_request(daq_server_request* request) {
  if (request == nullptr) return;
  const daq_server_request& r = *request;
  af_diag_printf("======DAQ_REQUEST=ID=%i=====\n", static_cast<int>(r.id));
  print_time_line("TStart", r.t_start, r.t_start_sec);
  print_time_line("TStop", r.t_stop, r.t_stop_sec);
  if (r.run_first == 0) {
    af_diag_printf("Runs:\tALL\n");
  } else if (r.run_first > 0) {
    if (r.run_last > 0)
      af_diag_printf("Runs First:\t %d\tLast\t%d\n", r.run_first, r.run_last);
    else
      af_diag_printf("Run \t %d\n", r.run_first);
  }
  if (r.exp[0] != '\0')
    af_diag_printf("Experimnt:\t'%s'\n", r.exp);
  else
    af_diag_printf("Experiment:\tUnknown\n");
  if (r.ddir[0] != '\0') {
    af_diag_printf("Data Dir:\t'%s'\n", r.ddir);
  } else {
    const char* env = getenv(kDataPathEnv);
    if (env != nullptr)
      af_diag_printf("Data Dir:\tfrom ENV %s -> '%s'\n", kDataPathEnv, env);
    else
      af_diag_printf("Data Dir: \t Default list: %s\n", AF_DEFAULT_DATA_PATH_LIST);
  }
  if (r.cdir[0] != '\0')
    af_diag_printf("Catalog Dir:\t'%s'\n", r.cdir);
  else
    af_diag_printf("Catalog Dir:\tDefault ('%s')\n", kDefaultCatalogDir);
  if (r.conf_file[0] != '\0')
    af_diag_printf("Conf File:\t'%s'\n", r.conf_file);
  else
    af_diag_printf("Conf File:\tNone\n");
  af_diag_printf("Scan Mode: 0x%x", static_cast<unsigned>(r.scan_mode));
  af_diag_printf("\tComm Mode: %d", r.comm_mode);
  af_diag_printf("\tReq  Type: %d\n", r.req_type);
  print_channel_list(r.chan_list);
  print_string_list("---File-list---\n", r.file_list);
  af_diag_printf("========DAQ_REQUEST_END====================\n");
}

void print_daq_reply(daq_server_reply* reply) {
  if (reply == nullptr) return;
  af_diag_printf("+++++++++++DAQ_REPLY+++++++++++++\n");
  print_daq_request(&reply->request);
  af_diag_printf("------STATISTICS--------\n");
  const daq_server_stat& st = reply->stat;
  af_diag_printf("Tstart(sec):%d", st.t_start_sec);
  af_diag_printf("Tstop(sec):%d", st.t_stop_sec);
  af_diag_printf("Files:%d", st.files);
  af_diag_printf("\tFids:%d", st.fids);
  af_diag_printf("\tEvents:%d", st.events);
  af_diag_printf("\tData Loc:0x%X", static_cast<unsigned>(st.data_loc));
  af_diag_printf("\tAvail.:%d\n", st.avail);
  print_string_list("____Found_File_list___\n", st.file_list);
  print_string_list("____Not_Found_Channel_list___\n", st.nf_chan_list);
  print_string_list("____Not_Found_File_list___\n", st.nf_file_list);
  af_diag_printf("------------------------\n");
  af_diag_printf(">>>>>> Port %d <<<<<\n", reply->port);
  af_diag_printf(">>>>>> Host '%s' <<<<<\n", reply->host);
  af_diag_printf(">>>>>> Comment '%s' <<<<<\n", reply->reason);
  af_diag_printf("++++++++DAQ_REPLY_END+++++++++++++++\n");
}

// Tag writers, the attribute escaper and the progressive SAX parsers of the
// XML helper library, on Xerces-C++.
//
// Safety: the documents of the protocol never need a DTD or an entity of
// their own, but they come from other hosts. A DOCTYPE is tolerated (a
// document that carries one is not rejected for it), yet nothing it names
// is ever fetched: the external DTD is not loaded, every external entity
// resolves to empty text through our resolver (and the default resolution
// that would open files or URLs is disabled), and internal entities may be
// expanded only a few times per document, so a "billion laughs" document
// ends at the limit with a fatal error instead of eating time and memory.
// We did not refuse DOCTYPE outright because Xerces 3.2 has no switch for
// it; the three settings together give the same protection.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "kor5_xml.h"
#include "kor5_xml_sax.h"

using namespace xercesc;

namespace {

// Entity references a document may expand in all. The protocol's own
// documents use none (the five predefined references do not count).
const XMLSize_t kEntityExpansionLimit = 100;

// Guarded by g_platform_mutex: g_platform_users.
pthread_mutex_t g_platform_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_platform_users = 0;

const XMLByte kEmpty[1] = {0};

}  // namespace

// --- writers ---

void set_xml_header(std::string& s) { s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

namespace {

void put_tag(std::string& s, const char* open, const char* name, const char* close) {
  s += open;
  s += name;
  s += close;
}

}  // namespace

void START_TAGN(std::string& s, const char* name) { put_tag(s, "<", name, ">\n"); }

void END_TAGN(std::string& s, const char* name) { put_tag(s, "</", name, ">\n"); }

void START_TAG(std::string& s, const char* name) { put_tag(s, "<", name, ">"); }

void END_TAG(std::string& s, const char* name) { put_tag(s, "</", name, ">"); }

namespace {

// The bytes that end a run of an attribute value copied unchanged: the NUL
// and each byte that is replaced.
struct StopBytes {
  bool at[256];
  constexpr StopBytes() : at() {
    const char stops[] = {'\0', '&', '<', '>', '"', '\t', '\n', '\r'};
    for (char c : stops) at[static_cast<unsigned char>(c)] = true;
  }
};
constexpr StopBytes kStops;

const char* replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    // A parser turns literal tab, line feed and carriage return inside an
    // attribute into blanks; character references keep them.
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    default:
      return "&#13;";
  }
}

}  // namespace

void xml_append_attr_value(std::string& s, const char* value) {
  if (value == nullptr) return;
  const char* p = value;
  for (;;) {
    const char* run = p;
    while (!kStops.at[static_cast<unsigned char>(*p)]) ++p;
    s.append(run, static_cast<size_t>(p - run));
    if (*p == '\0') return;
    s += replacement(*p++);
  }
}

// --- platform ---

// Every user initialises and terminates the platform itself; Xerces counts
// the calls and does the whole bring-up only for the first and the whole
// shut-down only for the last. The mutex is there because those calls are
// not safe from several threads at once.
bool kor5_xml_platform_acquire() {
  bool failed = false;
  pthread_mutex_lock(&g_platform_mutex);
  try {
    XMLPlatformUtils::Initialize();
  } catch (...) {
    failed = true;
  }
  if (!failed) ++g_platform_users;
  pthread_mutex_unlock(&g_platform_mutex);
  return failed;
}

void kor5_xml_platform_release() {
  pthread_mutex_lock(&g_platform_mutex);
  if (g_platform_users > 0) {
    --g_platform_users;
    XMLPlatformUtils::Terminate();
  }
  pthread_mutex_unlock(&g_platform_mutex);
}

bool kor5_xml_platform_hold() { return kor5_xml_platform_acquire(); }

void kor5_xml_platform_unhold() { kor5_xml_platform_release(); }

Kor5XmlPlatformHold::Kor5XmlPlatformHold() : held_(!kor5_xml_platform_hold()) {}

Kor5XmlPlatformHold::~Kor5XmlPlatformHold() {
  if (held_) kor5_xml_platform_unhold();
}

int kor5_xml_platform_users() {
  pthread_mutex_lock(&g_platform_mutex);
  int n = g_platform_users;
  pthread_mutex_unlock(&g_platform_mutex);
  return n;
}

// --- transcoding ---

namespace {

// Writes the UTF-8 form of the unit at `p` (of the pair there, which it
// then steps over) to `out`, which has room for 4 bytes. Returns the end of
// what was written.
char* put_utf8(const XMLCh*& p, char* out) {
  unsigned long c = *p;
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
    return out;
  }
  if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned long>(p[1]) - 0xDC00);
    ++p;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    c = 0xFFFD;
  }
  if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  *out++ = static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

}  // namespace

void kor5_utf16_to_utf8(const XMLCh* in, std::string& out) {
  if (in == nullptr) return;
  const size_t n = XMLString::stringLen(in);
  const size_t old = out.size();
  // Sized once for the worst case (3 bytes a unit, 4 a pair) and cut back.
  out.resize(old + 3 * n + 1);
  char* begin = &out[0];
  char* d = begin + old;
  for (const XMLCh* p = in; *p != 0; ++p) d = put_utf8(p, d);
  out.resize(static_cast<size_t>(d - begin));
}

// --- handlers ---

void Kor5ParseHandlers::countFailure(const char* what) {
  ++errors_;
  if (first_error_.empty()) first_error_ = what;
}

void Kor5ParseHandlers::note(const SAXParseException& exc) {
  ++errors_;
  if (!first_error_.empty()) return;
  char where[64];
  snprintf(where, sizeof where,
           "line %llu column %llu: ", static_cast<unsigned long long>(exc.getLineNumber()),
           static_cast<unsigned long long>(exc.getColumnNumber()));
  first_error_ = where;
  kor5_utf16_to_utf8(exc.getMessage(), first_error_);
}

void Kor5ParseHandlers::append(const XMLCh* in) {
  char* d = &text_[used_];
  char* end = &text_[0] + text_.size();
  // Doubles the buffer, keeping d at the same offset.
  auto grow = [&] {
    const size_t at = static_cast<size_t>(d - &text_[0]);
    text_.resize(2 * text_.size());
    d = &text_[at];
    end = &text_[0] + text_.size();
  };
  for (const XMLCh* p = in; p != nullptr && *p != 0; ++p) {
    if (end - d < 5) grow();  // room for the longest character and the NUL
    if (*p < 0x80)
      *d++ = static_cast<char>(*p);
    else
      d = put_utf8(p, d);
  }
  if (d == end) grow();
  *d++ = '\0';
  used_ = static_cast<size_t>(d - &text_[0]);
}

void Kor5ParseHandlers::startElement(const XMLCh* const, const XMLCh* const,
                                     const XMLCh* const qname, const Attributes& attrs) {
  have_start = true;
  used_ = 0;
  append(qname);
  attr_at_.clear();
  const XMLSize_t n = attrs.getLength();
  for (XMLSize_t i = 0; i < n; ++i) {
    attr_at_.push_back(used_);
    append(attrs.getQName(i));
    append(attrs.getValue(i));
  }
}

const char* Kor5ParseHandlers::find_attr(const char* name) const {
  const char* text = text_.data();
  for (const size_t at : attr_at_) {
    const char* p = text + at;
    const char* q = name;
    while (*p != '\0' && *p == *q) {
      ++p;
      ++q;
    }
    if (*p == '\0' && *q == '\0') return p + 1;
  }
  return nullptr;
}

void Kor5ParseHandlers::warning(const SAXParseException&) {}
void Kor5ParseHandlers::error(const SAXParseException& exc) { note(exc); }
void Kor5ParseHandlers::fatalError(const SAXParseException& exc) { note(exc); }
void Kor5ParseHandlers::resetErrors() {
  errors_ = 0;
  first_error_.clear();
}

InputSource* Kor5ParseHandlers::resolveEntity(const XMLCh* const, const XMLCh* const) {
  // Xerces adopts the returned source; it reads nothing.
  return new MemBufInputSource(kEmpty, 0, "kor5-no-external-entity", false);
}

// --- readers ---

namespace {

// Making a Xerces reader and deleting it again costs about as much as
// parsing a short document. Parser objects that live at the same time on
// one thread (a reader of a document that reads a part of it with a parser
// of its own) therefore share readers: the thread keeps one idle reader
// while any of its parser objects lives, and the last one to go deletes
// it, so that no Xerces object outlives the parser objects (only the
// thread's reader memory stays, which is plain memory: Kor5ReaderMemory).
// A reader whose parse threw or counted an error is deleted, never shared.
struct ThreadReaders {
  int live;           // parser objects made on this thread, not yet destroyed
  Kor5Reader* spare;  // an idle reader that the next parse here may take
  long made;          // readers made on this thread
};
thread_local ThreadReaders t_readers = {0, nullptr, 0};

void configure(SAX2XMLReader* r, SecurityManager* security) {
  // Names as written (no namespace processing), no validation, no DTD or
  // schema fetched, no entity resolved by Xerces itself.
  r->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
  r->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
  r->setFeature(XMLUni::fgSAX2CoreValidation, false);
  r->setFeature(XMLUni::fgXercesSchema, false);
  r->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
  r->setFeature(XMLUni::fgXercesLoadSchema, false);
  r->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
  r->setProperty(XMLUni::fgXercesSecurityManager, security);
}

}  // namespace

// Each block starts with a 16-byte head that names its class (kClasses for
// one of more than kLargest bytes), so that the payload keeps the
// allocator's alignment.
namespace {
constexpr size_t kBlockHead = 16;

// Holds the thread's reference to its reader memory.
struct ThreadMemory {
  Kor5ReaderMemory* memory = nullptr;
  ~ThreadMemory() {
    if (memory != nullptr) memory->release();
  }
};
thread_local ThreadMemory t_memory;
}  // namespace

Kor5ReaderMemory* Kor5ReaderMemory::for_this_thread() {
  if (t_memory.memory == nullptr) t_memory.memory = new Kor5ReaderMemory();
  t_memory.memory->refs_.fetch_add(1, std::memory_order_relaxed);
  return t_memory.memory;
}

void Kor5ReaderMemory::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Kor5ReaderMemory::~Kor5ReaderMemory() {
  for (Free*& f : free_)
    while (f != nullptr) {
      Free* next = f->next;
      ::operator delete(reinterpret_cast<char*>(f) - kBlockHead);
      f = next;
    }
}

xercesc::MemoryManager* Kor5ReaderMemory::getExceptionMemoryManager() {
  return XMLPlatformUtils::fgMemoryManager;
}

void* Kor5ReaderMemory::allocate(XMLSize_t size) {
  int c = 0;
  while (c < kClasses && (size_t{32} << c) < size) ++c;
  if (c < kClasses && free_[c] != nullptr) {
    Free* f = free_[c];
    free_[c] = f->next;
    kept_ -= size_t{32} << c;
    return f;
  }
  const size_t bytes = c < kClasses ? size_t{32} << c : size;
  if (bytes > SIZE_MAX - kBlockHead) throw OutOfMemoryException();
  char* b;
  try {
    b = static_cast<char*>(::operator new(bytes + kBlockHead));
  } catch (...) {
    throw OutOfMemoryException();
  }
  *reinterpret_cast<int*>(b) = c;
  return b + kBlockHead;
}

void Kor5ReaderMemory::deallocate(void* p) {
  if (p == nullptr) return;
  char* b = static_cast<char*>(p) - kBlockHead;
  const int c = *reinterpret_cast<const int*>(b);
  if (c >= kClasses || kept_ + (size_t{32} << c) > kKeepBytes) {
    ::operator delete(b);
    return;
  }
  Free* f = static_cast<Free*>(p);
  f->next = free_[c];
  free_[c] = f;
  kept_ += size_t{32} << c;
}

namespace {

void delete_reader(Kor5Reader* k) {
  if (k == nullptr) return;
  delete k->reader;
  if (k->memory != nullptr) k->memory->release();
  delete k;
}

// A new safely configured reader; throws when Xerces or memory fails.
Kor5Reader* make_reader() {
  Kor5Reader* k = new Kor5Reader();
  try {
    k->security.setEntityExpansionLimit(kEntityExpansionLimit);
    k->memory = Kor5ReaderMemory::for_this_thread();
    k->reader = XMLReaderFactory::createXMLReader(k->memory);
    configure(k->reader, &k->security);
  } catch (...) {
    delete_reader(k);
    throw;
  }
  ++t_readers.made;
  return k;
}

// The thread's idle reader, or a new one; throws as make_reader does.
Kor5Reader* take_reader() {
  Kor5Reader* k = t_readers.spare;
  if (k == nullptr) return make_reader();
  t_readers.spare = nullptr;
  return k;
}

// Gives back a reader that is done with: kept as the thread's idle one when
// another parser object of the thread lives and may use it, else deleted.
void give_back_reader(Kor5Reader* k, bool reusable) {
  if (k == nullptr) return;
  k->reader->setContentHandler(nullptr);
  k->reader->setErrorHandler(nullptr);
  k->reader->setEntityResolver(nullptr);
  if (reusable && t_readers.spare == nullptr && t_readers.live > 1) {
    t_readers.spare = k;
    return;
  }
  delete_reader(k);
}

// One parser object of this thread is gone; the last takes the idle reader.
void leave_thread_readers() {
  if (--t_readers.live > 0) return;
  delete_reader(t_readers.spare);
  t_readers.spare = nullptr;
}

}  // namespace

long kor5_xml_readers_made() { return t_readers.made; }

// --- parser state ---

namespace {

// Brings the platform up and makes sure that a reader can be had: the
// thread's idle one, or one made now and left idle for start(). On failure
// st->ready stays false; the destructor undoes what was done.
void state_init(Kor5SaxState* st, Kor5ParseHandlers* (*make_handlers)()) {
  if (kor5_xml_platform_acquire()) return;
  st->platform_up = true;
  ++t_readers.live;
  st->counted = true;
  try {
    st->handlers = make_handlers();
    if (t_readers.spare == nullptr) t_readers.spare = make_reader();
    st->ready = true;
  } catch (...) {
    st->ready = false;
  }
}

Kor5ParseHandlers* make_mem_handlers() { return new MemParseHandlers(); }
Kor5ParseHandlers* make_file_handlers() { return new FileParseHandlers(); }

void state_destroy(Kor5SaxState* st) {
  if (st == nullptr) return;
  if (st->reader != nullptr && st->started && !st->finished) {
    try {
      st->reader->reader->parseReset(st->token);
    } catch (...) {
      st->spoilt = true;
    }
  }
  const bool clean = !st->spoilt && st->handlers != nullptr && st->handlers->getErrorCount() == 0;
  give_back_reader(st->reader, clean);
  if (st->counted) leave_thread_readers();
  delete st->source;
  delete st->handlers;
  const bool up = st->platform_up;
  delete st;
  if (up) kor5_xml_platform_release();
}

// Takes a reader for this parse and points it at this object's handlers.
// False on success.
bool state_take_reader(Kor5SaxState* st) {
  try {
    st->reader = take_reader();
  } catch (const OutOfMemoryException&) {
    st->handlers->countFailure("out of memory");
  } catch (...) {
    st->handlers->countFailure("parse failed to start");
  }
  if (st->reader == nullptr) return true;
  SAX2XMLReader* r = st->reader->reader;
  r->setContentHandler(st->handlers);
  r->setErrorHandler(st->handlers);
  r->setEntityResolver(st->handlers);
  return false;
}

// Runs parseFirst over st->source. False on success.
bool state_start(Kor5SaxState* st) {
  bool ok = false;
  st->handlers->have_start = false;
  if (!state_take_reader(st)) {
    try {
      ok = st->reader->reader->parseFirst(*st->source, st->token);
    } catch (const OutOfMemoryException&) {
      st->spoilt = true;
      st->handlers->countFailure("out of memory");
    } catch (...) {
      st->spoilt = true;
      st->handlers->countFailure("parse failed to start");
    }
  }
  if (!ok) {
    st->finished = true;
    return true;
  }
  st->started = true;
  st->pending = st->handlers->have_start;
  return false;
}

int state_parse(Kor5SaxState* st, char** tag, char** attr) {
  if (tag != nullptr) *tag = nullptr;
  if (attr != nullptr) *attr = nullptr;
  if (st == nullptr || !st->started || st->finished) return 1;
  Kor5ParseHandlers* h = st->handlers;
  if (st->pending) {
    st->pending = false;
  } else {
    h->have_start = false;
    bool more = false;
    try {
      more = st->reader->reader->parseNext(st->token);
    } catch (const OutOfMemoryException&) {
      st->spoilt = true;
      h->countFailure("out of memory");
    } catch (...) {
      st->spoilt = true;
      h->countFailure("parse failed");
    }
    if (!more) {
      st->finished = true;
      return 1;
    }
    if (!h->have_start) return 0;
  }
  if (tag != nullptr) *tag = h->tag();
  return 0;
}

int state_get_attr(Kor5SaxState* st, const char* name, char** val) {
  if (st == nullptr || st->handlers == nullptr || name == nullptr) return 1;
  const char* v = st->handlers->find_attr(name);
  if (v == nullptr) return 1;
  // The value lives in the handler's text, which is only changed by the
  // next step of the parse.
  if (val != nullptr) *val = const_cast<char*>(v);
  return 0;
}

bool state_init_ok(const Kor5SaxState* st) { return st != nullptr && st->ready; }

int state_error_count(const Kor5SaxState* st) {
  return st != nullptr && st->handlers != nullptr ? st->handlers->getErrorCount() : 0;
}

const char* state_first_error(const Kor5SaxState* st) {
  return st != nullptr && st->handlers != nullptr ? st->handlers->firstError().c_str() : "";
}

}  // namespace

// --- SAX_Memory_Parser ---

SAX_Memory_Parser::SAX_Memory_Parser(const char* text) : st_(new (std::nothrow) Kor5SaxState()) {
  if (st_ == nullptr) return;
  state_init(st_, make_mem_handlers);
  if (!st_->ready) return;
  if (text == nullptr) {
    st_->ready = false;
    return;
  }
  try {
    st_->text = text;
    st_->source = new MemBufInputSource(reinterpret_cast<const XMLByte*>(st_->text.data()),
                                        st_->text.size(), "kor5-memory", false);
  } catch (...) {
    st_->ready = false;
  }
}

SAX_Memory_Parser::~SAX_Memory_Parser() { state_destroy(st_); }

bool SAX_Memory_Parser::init_ok() const { return state_init_ok(st_); }

bool SAX_Memory_Parser::start() {
  if (!init_ok() || st_->started || st_->finished) return true;
  return state_start(st_);
}

int SAX_Memory_Parser::parse(char** tag, char** attr) { return state_parse(st_, tag, attr); }

int SAX_Memory_Parser::get_attr(const char* name, char** val) {
  return state_get_attr(st_, name, val);
}

int SAX_Memory_Parser::get_error_counter() const { return state_error_count(st_); }

const char* SAX_Memory_Parser::get_first_error() const { return state_first_error(st_); }

// --- SAX_File_Parser ---

SAX_File_Parser::SAX_File_Parser() : st_(new (std::nothrow) Kor5SaxState()) {
  if (st_ == nullptr) return;
  state_init(st_, make_file_handlers);
}

SAX_File_Parser::~SAX_File_Parser() { state_destroy(st_); }

bool SAX_File_Parser::init_ok() const { return state_init_ok(st_); }

bool SAX_File_Parser::start(const char* file) {
  if (!init_ok() || st_->started || st_->finished || file == nullptr || file[0] == '\0')
    return true;
  // The name may come from another host's document. Only a regular file is
  // sure to end: opening a FIFO blocks until someone writes to it, a device
  // may feed the parse for ever, and a directory holds no document. A name
  // that does not exist is left to the reader, which refuses it itself.
  struct stat sb;
  if (stat(file, &sb) == 0 && !S_ISREG(sb.st_mode)) {
    st_->handlers->countFailure("not a regular file");
    st_->finished = true;
    return true;
  }
  XMLCh* path = nullptr;
  try {
    path = XMLString::transcode(file);
    st_->source = new LocalFileInputSource(path);
  } catch (...) {
    st_->handlers->countFailure("cannot name the file");
  }
  XMLString::release(&path);
  if (st_->source == nullptr) return true;
  return state_start(st_);
}

int SAX_File_Parser::parse(char** tag, char** attr) { return state_parse(st_, tag, attr); }

int SAX_File_Parser::get_attr(const char* name, char** val) {
  return state_get_attr(st_, name, val);
}

int SAX_File_Parser::get_error_counter() const { return state_error_count(st_); }

const char* SAX_File_Parser::get_first_error() const { return state_first_error(st_); }

// EqData: the typed container of the control-system client.
//
// Storage: plain arrays and image bytes live in one payload buffer (Buf);
// USTR, SPECTRUM and GSPECTRUM elements in vectors whose elements own their
// texts and samples. Setters reuse the capacity a container already has, so
// a cache entry refilled event after event allocates nothing; large buffers
// that are released go to a small process-wide free list instead of back to
// the system.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "eq_client.h"
#include "kor5_util.h"

namespace {

// ------------------------------------------------------------ buffer pool

// Buffers from kPoolMin bytes up are the ones that make glibc map and unmap
// (large ones) or trim and regrow its heap (a record's worth of waveforms
// freed at once); below that malloc's own free lists do the job already.
constexpr size_t kPoolMin = 16 * 1024;
constexpr size_t kPoolPage = 4096;
// Pooled buffers start on a cache line: a copy between two of them (a
// container copied out of the cache) then runs at memcpy's best, where
// starts 16-48 bytes apart cost up to a third of its rate (72-76 against
// 96-112 GB/s for 16 KiB buffers in the core's cache).
constexpr size_t kPoolAlign = 64;
constexpr size_t kPoolMaxOne = 16u << 20;
constexpr size_t kPoolMaxBuffers = 64;
constexpr size_t kPoolMaxBytes = 64u << 20;
// Guards against element counts that no real container has (and that would
// otherwise make a vector throw or take gigabytes): samples of a plain array,
// and USTR or spectrum elements, each of which is a record of its own.
constexpr int kMaxElements = 1 << 26;
constexpr int kMaxRecords = 1 << 16;

struct PoolBuf {
  char* p;
  size_t cap;
};

// The free buffers are kept in the order they were released, the most
// recent last. A request takes the most recent one that fits: it is the one
// most likely still in the processor's caches, so that a container refilled
// as fast as another is released writes to warm memory (taking any other
// fitting one made a copy-out of 256 KiB records cycle through 1.3 MiB of
// buffers, past the core's cache: 57 GB/s against 72-77 GB/s). When
// the list is full, the oldest buffers make room for a new one: a list
// filled with the buffers of an earlier stream (images, say) must not turn
// away those of the stream that runs now.
struct Pool {
  std::mutex mu;
  // Guarded by mu: the free buffers, oldest first, and their total size.
  PoolBuf free_bufs[kPoolMaxBuffers];
  size_t n = 0;
  size_t bytes = 0;

  // The most recently released buffer that holds `need` bytes without
  // wasting more than half of it; n when none does.
  size_t find(size_t need) const {
    for (size_t i = n; i-- > 0;) {
      size_t c = free_bufs[i].cap;
      if (c >= need && c - need <= c / 2) return i;
    }
    return n;
  }
  PoolBuf take(size_t i) {
    PoolBuf b = free_bufs[i];
    memmove(free_bufs + i, free_bufs + i + 1, (n - i - 1) * sizeof b);
    n--;
    bytes -= b.cap;
    return b;
  }
  // Appends b after moving the oldest buffers that leave no room for it to
  // *gone (at most kPoolMaxBuffers of them), for the caller to free once
  // the lock is released; their count in *ngone.
  void put(PoolBuf b, PoolBuf* gone, size_t* ngone) {
    size_t drop = 0, freed = 0;
    while (drop < n && (n - drop >= kPoolMaxBuffers || bytes - freed + b.cap > kPoolMaxBytes))
      freed += free_bufs[drop++].cap;
    memcpy(gone, free_bufs, drop * sizeof b);
    memmove(free_bufs, free_bufs + drop, (n - drop) * sizeof b);
    n -= drop;
    bytes -= freed;
    *ngone = drop;
    free_bufs[n++] = b;
    bytes += b.cap;
  }
};

// Never destroyed: containers may be released by static destructors that run
// after this file's.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

size_t round_cap(size_t n) {
  if (n < kPoolMin) return n;
  return (n + kPoolPage - 1) & ~(kPoolPage - 1);
}

// A buffer of at least `need` bytes (capacity in *cap), or null.
char* pool_get(size_t need, size_t* cap) {
  if (need >= kPoolMin && need <= kPoolMaxOne) {
    Pool& pl = pool();
    std::lock_guard<std::mutex> g(pl.mu);
    size_t i = pl.find(need);
    if (i < pl.n) {
      PoolBuf b = pl.take(i);
      *cap = b.cap;
      return b.p;
    }
  }
  size_t c = round_cap(need);
  // c is a multiple of the page from kPoolMin up, as aligned_alloc wants.
  void* p = c >= kPoolMin ? aligned_alloc(kPoolAlign, c) : malloc(c == 0 ? 1 : c);
  *cap = p != nullptr ? c : 0;
  return static_cast<char*>(p);
}

void pool_put(char* p, size_t cap) {
  if (p == nullptr) return;
  if (cap < kPoolMin || cap > kPoolMaxOne) {
    free(p);
    return;
  }
  PoolBuf gone[kPoolMaxBuffers];
  size_t ngone = 0;
  {
    Pool& pl = pool();
    std::lock_guard<std::mutex> g(pl.mu);
    pl.put(PoolBuf{p, cap}, gone, &ngone);
  }
  for (size_t i = 0; i < ngone; i++) free(gone[i].p);
}

// A byte buffer that keeps its capacity, or a view of outside bytes. Up to
// kInline bytes (a scalar, a double) live in the buffer itself, so the
// containers made and copied per event for scalar channels allocate nothing
// for their payload. 32 bytes, so that a container's header and its buffer
// share one cache line; no container holds 2 GiB (kMaxElements bounds the
// largest far below), and a size beyond that is refused as memory would be.
struct Buf {
  static constexpr size_t kInline = 8;
  static constexpr size_t kMaxBytes = size_t{1} << 31;
  char* p = inl;               // storage of cap bytes: inl, or owned
  const char* view = nullptr;  // outside bytes, not owned, when not null
  uint32_t cap = kInline;
  uint32_t size = 0;
  alignas(8) char inl[kInline];

  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  Buf(Buf&& o) noexcept { take(&o); }
  Buf& operator=(Buf&& o) noexcept {
    if (this != &o) {
      release();
      take(&o);
    }
    return *this;
  }
  ~Buf() { release(); }

  const char* data() const { return view != nullptr ? view : p; }
  void clear() {
    view = nullptr;
    size = 0;
  }
  // Room for n bytes, old contents dropped. False when memory ran out.
  bool reserve_discard(size_t n) {
    view = nullptr;
    size = 0;
    if (n <= cap) {
      size = static_cast<uint32_t>(n);
      return true;
    }
    if (n > kMaxBytes) return false;
    release();
    size_t c = 0;
    char* q = pool_get(n, &c);
    if (q == nullptr) return false;
    p = q;
    set_cap(c);
    size = static_cast<uint32_t>(n);
    return true;
  }
  // Copies n bytes from src (null: zeros). src may lie inside this buffer:
  // storage that holds n bytes is kept, and the copy may overlap.
  bool assign(const void* src, size_t n) {
    if (!reserve_discard(n)) return false;
    if (n == 0) return true;
    if (src != nullptr)
      memmove(p, src, n);
    else
      memset(p, 0, n);
    return true;
  }
  // New length n; old bytes kept, new ones zero.
  bool resize(size_t n) {
    if (n > kMaxBytes) return false;
    if (view != nullptr) {
      const char* v = view;
      size_t old = size;
      size_t keep = old < n ? old : n;
      view = nullptr;
      if (n > cap) {
        size_t c = 0;
        char* q = pool_get(n, &c);
        if (q == nullptr) return false;
        release();
        p = q;
        set_cap(c);
      }
      memmove(p, v, keep);
      if (n > keep) memset(p + keep, 0, n - keep);
      size = static_cast<uint32_t>(n);
      return true;
    }
    if (n > cap) {
      size_t c = 0;
      char* q = pool_get(n, &c);
      if (q == nullptr) return false;
      if (size > 0) memcpy(q, p, size);
      release();
      p = q;
      set_cap(c);
    }
    if (n > size) memset(p + size, 0, n - size);
    size = static_cast<uint32_t>(n);
    return true;
  }

 private:
  // A capacity rounded up past what the size can say is kept as the most
  // it can say: the block holds at least that much.
  void set_cap(size_t c) { cap = static_cast<uint32_t>(c < kMaxBytes ? c : kMaxBytes); }
  // Back to the inline storage, the owned block released.
  void release() {
    if (p != inl) pool_put(p, cap);
    p = inl;
    cap = kInline;
  }
  // Takes over o's bytes; o is left empty.
  void take(Buf* o) {
    size = o->size;
    view = o->view;
    if (o->p == o->inl) {
      p = inl;
      cap = kInline;
      // A view's size is that of the outside bytes, not of what is inline.
      if (o->view == nullptr) memcpy(inl, o->inl, o->size);
    } else {
      p = o->p;
      cap = o->cap;
    }
    o->p = o->inl;
    o->cap = kInline;
    o->size = 0;
    o->view = nullptr;
  }
};

struct UstrElem {
  int i1 = 0;
  float f1 = 0;
  float f2 = 0;
  time_t tm = 0;
  std::string s;
  mutable USTR out{};  // what get_ustr hands out; pointers refreshed then
};

struct SpectElem {
  EqTsHeader h{};
  SPECTRUM s{};  // scalar fields only; pointers are set in `out`
  std::string comment;
  Buf samples;
  mutable SPECTRUM out{};
};

struct GSpectElem {
  EqTsHeader h{};
  GSPECTRUM s{};
  std::string comment;
  Buf samples;
  mutable GSPECTRUM out{};
};

using kor5util::load;

// ------------------------------------------------------------ wire form
//
// All words in the host's byte order (peers of this client run on the same
// architecture). Layout:
//   u32 magic 'EQD1'; i32 type; i32 length; i32 error; str error text;
//   i64 seconds; u32 microseconds; i64 event number; str text;
//   then by type:
//     INT, FLOAT, DOUBLE, A_INT, A_FLOAT: bytes (the elements)
//     IMAGE: IMH (100 bytes); bytes image; str comment
//     A_USTR: u32 count; count x {i32 i1; f32 f1; f32 f2; i64 tm; str text}
//     A_TS_SPECTRUM: u32 count; count x {u32 tsec; u16 tmsec; u16 status;
//       i64 tm; f32 s_start; f32 s_inc; u32 status; str comment; bytes samples}
//     A_TS_GSPECTRUM: u32 count; count x {u32 tsec; u16 tmsec; u16 status;
//       i32 id; i64 tm; f32 s_start; f32 s_inc; u32 status; i32 groups;
//       i32 group_size; f32 group_inc; u32 stat_mask; f32 statistics[24];
//       i32 timing_param[8]; str comment; bytes samples}
//   str and bytes are a u32 byte count followed by the bytes.
constexpr uint32_t kWireMagic = 0x31445145u;  // "EQD1"

struct Writer {
  std::string* out;
  template <typename T>
  void put(T v) {
    out->append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void bytes(const void* p, size_t n) {
    put<uint32_t>(static_cast<uint32_t>(n));
    if (n > 0) out->append(static_cast<const char*>(p), n);
  }
  void str(const std::string& s) { bytes(s.data(), s.size()); }
};

// Sticky failure: the first short read marks the reader bad and every later
// read yields zeros, so decode checks `ok` once per element.
struct Reader {
  const char* p;
  size_t n;
  size_t pos = 0;
  bool ok = true;
  size_t left() const { return n - pos; }
  template <typename T>
  T get() {
    T v{};
    if (!ok || left() < sizeof v) {
      ok = false;
      return v;
    }
    memcpy(&v, p + pos, sizeof v);
    pos += sizeof v;
    return v;
  }
  // Points at the next `len` bytes of a u32-counted field.
  const char* span(size_t* len) {
    uint32_t l = get<uint32_t>();
    if (!ok || left() < l) {
      ok = false;
      *len = 0;
      return nullptr;
    }
    const char* q = p + pos;
    pos += l;
    *len = l;
    return q;
  }
  bool str(std::string* s) {
    size_t l;
    const char* q = span(&l);
    if (!ok) return false;
    s->assign(q, l);
    return true;
  }
};

bool is_plain(int type) {
  return type == DATA_INT || type == DATA_FLOAT || type == DATA_DOUBLE || type == DATA_A_INT ||
         type == DATA_A_FLOAT;
}

}  // namespace

struct EqData::Impl {
  // What a scalar or a short array fills, and what a reader of it looks at
  // first, makes up the first cache line (a container starts on one): a
  // container filled on one thread and read on another then costs one
  // line's transfer, and clearing, copying or measuring a plain container
  // touches no other line.
  int type = DATA_NULL;
  int len = 0;
  // False while err is 0 and errtext, text and comm are empty (true: they
  // may not be), so that a plain container is cleared, copied and measured
  // without touching their lines. Each element list is empty unless the
  // type is its own (ensure_type, init and decode clear the old type's
  // list before the type changes), so only the list of the type is ever
  // looked at.
  bool has_texts = false;
  uint32_t tusec = 0;
  time_t tsec = 0;
  int64_t mpnum = 0;
  Buf data;  // scalars, plain arrays, image bytes
  int err = 0;  // not 0 only with has_texts
  std::vector<UstrElem> ustr;
  std::vector<SpectElem> spect;
  std::vector<GSpectElem> gspect;
  std::string errtext;
  std::string text;  // DATA_TEXT
  std::string comm;  // image comment
  // Meaningful only while the type is DATA_IMAGE: zeroed when the container
  // becomes an image, so that the far more common other containers never
  // pay for clearing it.
  IMH imh;

  // Drops the elements of the current type; capacity of `data` stays.
  // What is empty already is not written: a recycled container's lines
  // that nothing changes stay shared with the thread that read them.
  void clear_elements() {
    len = 0;
    data.clear();
    if (has_texts) {
      text.clear();
      comm.clear();
    }
    switch (type) {
      case DATA_A_USTR:
        ustr.clear();
        break;
      case DATA_A_TS_SPECTRUM:
        spect.clear();
        break;
      case DATA_A_TS_GSPECTRUM:
        gspect.clear();
        break;
      default:
        break;
    }
  }
  void ensure_type(int t) {
    if (type != t) {
      clear_elements();
      type = t;
      if (t == DATA_IMAGE) imh = IMH{};
    }
  }
  // Reads element `index` of a numeric container as a double; false when
  // there is none.
  bool number(int index, double* v) const {
    if (index < 0) return false;
    const char* b = data.data();
    switch (type) {
      case DATA_INT:
      case DATA_A_INT:
        if (static_cast<size_t>(index) * 4 + 4 > data.size) return false;
        *v = load<int32_t>(b + index * 4);
        return true;
      case DATA_FLOAT:
      case DATA_A_FLOAT:
        if (static_cast<size_t>(index) * 4 + 4 > data.size) return false;
        *v = load<float>(b + index * 4);
        return true;
      case DATA_DOUBLE:
        if (index != 0 || data.size < 8) return false;
        *v = load<double>(b);
        return true;
      case DATA_A_USTR:
        if (static_cast<size_t>(index) >= ustr.size()) return false;
        *v = ustr[index].f1;
        return true;
      default:
        return false;
    }
  }
};

namespace {

// The blocks of freed containers kept by one thread. Trivially destructible
// on purpose, so that it stays usable while the thread's other thread-locals
// are destroyed; BlockCacheOwner gives its blocks back at the thread's end.
// Under AddressSanitizer nothing is kept: a reused block would hide a use
// after free.
struct BlockCache {
  static constexpr size_t kMax = 8;
  void* block[kMax];
  size_t n;
  bool closed;
};
thread_local BlockCache t_blocks;

struct BlockCacheOwner {
  ~BlockCacheOwner() {
    t_blocks.closed = true;
    while (t_blocks.n > 0)
      ::operator delete(t_blocks.block[--t_blocks.n], std::align_val_t{alignof(EqData)});
  }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

void* kept_block() {
  if (!kKeepBlocks || t_blocks.n == 0) return nullptr;
  return t_blocks.block[--t_blocks.n];
}

bool keep_block(void* p) {
  if (!kKeepBlocks || t_blocks.closed || t_blocks.n == BlockCache::kMax) return false;
  // The first block kept makes sure the thread gives them back at its end.
  thread_local BlockCacheOwner owner;
  t_blocks.block[t_blocks.n++] = p;
  return true;
}

}  // namespace

void* EqData::operator new(size_t n, std::align_val_t al) {
  if (n == sizeof(EqData))
    if (void* p = kept_block()) return p;
  return ::operator new(n, al);
}

void* EqData::operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  if (n == sizeof(EqData))
    if (void* p = kept_block()) return p;
  return ::operator new(n, al, std::nothrow);
}

void EqData::operator delete(void* p, size_t n, std::align_val_t al) noexcept {
  if (p != nullptr && (n != sizeof(EqData) || !keep_block(p))) ::operator delete(p, al);
}

inline EqData::Impl* EqData::impl() { return std::launder(reinterpret_cast<Impl*>(impl_)); }
inline const EqData::Impl* EqData::impl() const {
  return std::launder(reinterpret_cast<const Impl*>(impl_));
}

EqData::EqData() {
  static_assert(offsetof(Impl, data) + sizeof(Buf) <= 64 && offsetof(Impl, has_texts) < 64,
                "EqData's first line");
  new (impl_) Impl;
  static_assert(sizeof(Impl) <= sizeof impl_, "EqData::impl_ too small for Impl");
  static_assert(alignof(Impl) <= 16, "EqData::impl_ alignment");
}

EqData::~EqData() { impl()->~Impl(); }

void EqData::init() {
  Impl& d = *impl();
  d.clear_elements();
  d.type = DATA_NULL;
  if (d.has_texts) {
    d.err = 0;
    d.errtext.clear();
    d.has_texts = false;
  }
  d.tsec = 0;
  d.tusec = 0;
  d.mpnum = 0;
}

namespace {

// Empties a string or vector and gives back the storage it holds beyond
// itself; one that holds none (a short string) costs no swap.
void drop_storage(std::string* s) {
  static const size_t kOwn = std::string().capacity();
  if (s->capacity() > kOwn)
    std::string().swap(*s);
  else
    s->clear();
}
template <typename V>
void drop_storage(V* v) {
  if (v->capacity() > 0) V().swap(*v);
}

}  // namespace

void EqData::release_storage() {
  init();
  Impl& d = *impl();
  d.data = Buf();
  drop_storage(&d.errtext);
  drop_storage(&d.text);
  drop_storage(&d.comm);
  drop_storage(&d.ustr);
  drop_storage(&d.spect);
  drop_storage(&d.gspect);
}

void EqData::set_type(int type) { impl()->ensure_type(type); }

int EqData::type() const { return impl()->type; }

int EqData::length(int n) {
  if (n < 0) n = 0;
  if (n > kMaxElements) return impl()->len;
  bool records =
      impl()->type == DATA_A_USTR || impl()->type == DATA_A_TS_SPECTRUM || impl()->type == DATA_A_TS_GSPECTRUM;
  if (records && n > kMaxRecords) return impl()->len;
  switch (impl()->type) {
    case DATA_A_INT:
    case DATA_A_FLOAT:
      if (!impl()->data.resize(static_cast<size_t>(n) * 4)) return impl()->len;
      break;
    case DATA_A_USTR:
      impl()->ustr.resize(n);
      break;
    case DATA_A_TS_SPECTRUM:
      impl()->spect.resize(n);
      break;
    case DATA_A_TS_GSPECTRUM:
      impl()->gspect.resize(n);
      break;
    default:
      return impl()->len;
  }
  impl()->len = n;
  return n;
}

int EqData::length() const { return impl()->len; }

int EqData::error() const { return impl()->err; }

const char* EqData::get_error_string() const { return impl()->err == 0 ? "" : impl()->errtext.c_str(); }

void EqData::set_error(int code, const char* text) {
  impl()->err = code;
  impl()->errtext = text != nullptr ? text : "";
  impl()->has_texts = true;
}

void EqData::time(time_t sec, uint32_t usec) {
  impl()->tsec = sec;
  impl()->tusec = usec;
}

time_t EqData::get_time_sec() const { return impl()->tsec; }

uint32_t EqData::get_time_usec() const { return impl()->tusec; }

void EqData::mpnum(int64_t n) { impl()->mpnum = n; }

int64_t EqData::get_mpnum() const { return impl()->mpnum; }

void EqData::set_xml(const std::string& text) {
  impl()->ensure_type(DATA_TEXT);
  impl()->text = text;
  impl()->has_texts = true;
  impl()->len = static_cast<int>(text.size());
}

const char* EqData::get_xml() const { return impl()->type == DATA_TEXT ? impl()->text.c_str() : ""; }

void EqData::set_int(int v) {
  impl()->ensure_type(DATA_INT);
  if (impl()->data.assign(&v, 4)) impl()->len = 1;
}

void EqData::set_float(float v) {
  impl()->ensure_type(DATA_FLOAT);
  if (impl()->data.assign(&v, 4)) impl()->len = 1;
}

void EqData::set_double(double v) {
  impl()->ensure_type(DATA_DOUBLE);
  if (impl()->data.assign(&v, 8)) impl()->len = 1;
}

void EqData::set_int_array(const int* v, int n) {
  impl()->ensure_type(DATA_A_INT);
  if (n < 0 || n > kMaxElements) n = 0;
  impl()->len = impl()->data.assign(v, static_cast<size_t>(n) * 4) ? n : 0;
}

void EqData::set_float_array(const float* v, int n) {
  impl()->ensure_type(DATA_A_FLOAT);
  if (n < 0 || n > kMaxElements) n = 0;
  impl()->len = impl()->data.assign(v, static_cast<size_t>(n) * 4) ? n : 0;
}

bool EqData::set_array_view(int type, const void* p, int n) {
  if (type != DATA_INT && type != DATA_FLOAT && type != DATA_A_INT && type != DATA_A_FLOAT)
    return true;
  if (n < 0 || n > kMaxElements || (p == nullptr && n > 0)) return true;
  if ((type == DATA_INT || type == DATA_FLOAT) && n != 1) return true;
  impl()->ensure_type(type);
  impl()->data.clear();
  impl()->data.view = static_cast<const char*>(p);
  impl()->data.size = static_cast<size_t>(n) * 4;
  impl()->len = n;
  return false;
}

bool EqData::is_view() const { return impl()->data.view != nullptr; }

int EqData::get_int(int index) const {
  double v;
  return impl()->number(index, &v) ? static_cast<int>(v) : 0;
}

float EqData::get_float(int index) const {
  double v;
  return impl()->number(index, &v) ? static_cast<float>(v) : 0.0f;
}

double EqData::get_double(int index) const {
  double v;
  return impl()->number(index, &v) ? v : 0.0;
}

const float* EqData::get_float_array() const {
  if (impl()->type != DATA_A_FLOAT || impl()->data.size == 0) return nullptr;
  const char* p = impl()->data.data();
  if (reinterpret_cast<uintptr_t>(p) % alignof(float) != 0) return nullptr;
  return reinterpret_cast<const float*>(p);
}

const int* EqData::get_int_array() const {
  if (impl()->type != DATA_A_INT || impl()->data.size == 0) return nullptr;
  const char* p = impl()->data.data();
  if (reinterpret_cast<uintptr_t>(p) % alignof(int) != 0) return nullptr;
  return reinterpret_cast<const int*>(p);
}

void EqData::set(int i1, float f1, float f2, time_t tm, const std::string& text, int index) {
  if (index < 0 || index >= kMaxRecords) return;
  impl()->ensure_type(DATA_A_USTR);
  if (static_cast<size_t>(index) >= impl()->ustr.size()) impl()->ustr.resize(index + 1);
  UstrElem& e = impl()->ustr[index];
  e.i1 = i1;
  e.f1 = f1;
  e.f2 = f2;
  e.tm = tm;
  e.s = text;
  impl()->len = static_cast<int>(impl()->ustr.size());
}

const USTR* EqData::get_ustr(int index) const {
  if (impl()->type != DATA_A_USTR || index < 0 || static_cast<size_t>(index) >= impl()->ustr.size())
    return nullptr;
  const UstrElem& e = impl()->ustr[index];
  e.out.i1_data = e.i1;
  e.out.f1_data = e.f1;
  e.out.f2_data = e.f2;
  e.out.tm = e.tm;
  e.out.str_data.str_data_len = static_cast<unsigned int>(e.s.size());
  e.out.str_data.str_data_val = const_cast<char*>(e.s.c_str());
  return &e.out;
}

const char* EqData::get_string(int index) const {
  const USTR* u = get_ustr(index);
  return u != nullptr ? u->str_data.str_data_val : nullptr;
}

namespace {

// Comment text of a SPECTRUM/GSPECTRUM: at most `len` bytes, up to a NUL.
std::string comment_text(unsigned int len, const char* val) {
  if (val == nullptr) return std::string();
  return std::string(val, strnlen(val, len));
}

// Element `e` of a spectrum list made from the caller's record `s` with
// its `n` samples at `v`: no samples when there are too many, or no memory.
template <typename Elem, typename Rec>
void fill_spect(Elem* e, const EqTsHeader& h, const Rec& s, const float* v, size_t n) {
  e->h = h;
  e->s = s;
  e->comment = comment_text(s.comment.comment_len, s.comment.comment_val);
  if (v == nullptr) n = 0;
  if (n > static_cast<size_t>(kMaxElements) || !e->samples.assign(v, n * sizeof(float)))
    e->samples.clear();
}

// A copy of a spectrum list into `d`, whose buffers are reused.
template <typename Elem>
void copy_spects(std::vector<Elem>* d, const std::vector<Elem>& s) {
  d->resize(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    Elem& e = (*d)[i];
    const Elem& f = s[i];
    e.h = f.h;
    e.s = f.s;
    e.comment = f.comment;
    if (!e.samples.assign(f.samples.data(), f.samples.size)) e.samples.clear();
  }
}

void copy_ustrs(std::vector<UstrElem>* d, const std::vector<UstrElem>& s) {
  d->resize(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    UstrElem& e = (*d)[i];
    const UstrElem& f = s[i];
    e.i1 = f.i1;
    e.f1 = f.f1;
    e.f2 = f.f2;
    e.tm = f.tm;
    e.s = f.s;
  }
}

// Element `i` of list `v`, which grows to hold it.
template <typename Elem>
Elem* element_at(std::vector<Elem>* v, int i) {
  if (static_cast<size_t>(i) >= v->size()) v->resize(static_cast<size_t>(i) + 1);
  return &(*v)[static_cast<size_t>(i)];
}

}  // namespace

void EqData::set_ts_spect(unsigned int tsec, unsigned short tmsec, unsigned short status,
                          SPECTRUM* s, int index) {
  if (s == nullptr || index < 0 || index >= kMaxRecords) return;
  impl()->ensure_type(DATA_A_TS_SPECTRUM);
  fill_spect(element_at(&impl()->spect, index), EqTsHeader{tsec, tmsec, status}, *s,
             s->d_spect_array.d_spect_array_val, s->d_spect_array.d_spect_array_len);
  impl()->len = static_cast<int>(impl()->spect.size());
}

void EqData::set_ts_gspect(unsigned int tsec, unsigned short tmsec, unsigned short status,
                           GSPECTRUM* s, int index) {
  if (s == nullptr || index < 0 || index >= kMaxRecords) return;
  impl()->ensure_type(DATA_A_TS_GSPECTRUM);
  fill_spect(element_at(&impl()->gspect, index), EqTsHeader{tsec, tmsec, status}, *s,
             s->d_gspect_array.d_gspect_array_val, s->d_gspect_array.d_gspect_array_len);
  impl()->len = static_cast<int>(impl()->gspect.size());
}

const SPECTRUM* EqData::get_spectrum(int index, EqTsHeader* hdr) const {
  if (impl()->type != DATA_A_TS_SPECTRUM || index < 0 || static_cast<size_t>(index) >= impl()->spect.size())
    return nullptr;
  const SpectElem& e = impl()->spect[index];
  e.out = e.s;
  e.out.comment.comment_len = static_cast<unsigned int>(e.comment.size() + 1);
  e.out.comment.comment_val = const_cast<char*>(e.comment.c_str());
  e.out.d_spect_array.d_spect_array_len = static_cast<unsigned int>(e.samples.size / sizeof(float));
  e.out.d_spect_array.d_spect_array_val =
      e.samples.size > 0 ? reinterpret_cast<float*>(const_cast<char*>(e.samples.data())) : nullptr;
  if (hdr != nullptr) *hdr = e.h;
  return &e.out;
}

const GSPECTRUM* EqData::get_gspectrum(int index, EqTsHeader* hdr) const {
  if (impl()->type != DATA_A_TS_GSPECTRUM || index < 0 ||
      static_cast<size_t>(index) >= impl()->gspect.size())
    return nullptr;
  const GSpectElem& e = impl()->gspect[index];
  e.out = e.s;
  e.out.comment.comment_len = static_cast<unsigned int>(e.comment.size() + 1);
  e.out.comment.comment_val = const_cast<char*>(e.comment.c_str());
  e.out.d_gspect_array.d_gspect_array_len =
      static_cast<unsigned int>(e.samples.size / sizeof(float));
  e.out.d_gspect_array.d_gspect_array_val =
      e.samples.size > 0 ? reinterpret_cast<float*>(const_cast<char*>(e.samples.data())) : nullptr;
  if (hdr != nullptr) *hdr = e.h;
  return &e.out;
}

void EqData::set_image(const unsigned char* data, int len, IMH* hdr) {
  impl()->ensure_type(DATA_IMAGE);
  if (data == nullptr || len < 0) len = 0;
  if (!impl()->data.assign(data, static_cast<size_t>(len))) impl()->data.clear();
  impl()->imh = hdr != nullptr ? *hdr : IMH{};
  impl()->len = 1;
}

void EqData::set_image_comm(const char* comment) {
  impl()->comm = comment != nullptr ? comment : "";
  impl()->has_texts = true;
}

const IMH* EqData::get_image_header() const { return impl()->type == DATA_IMAGE ? &impl()->imh : nullptr; }

const unsigned char* EqData::get_image_data() const {
  if (impl()->type != DATA_IMAGE || impl()->data.size == 0) return nullptr;
  return reinterpret_cast<const unsigned char*>(impl()->data.data());
}

int EqData::get_image_length() const {
  return impl()->type == DATA_IMAGE ? static_cast<int>(impl()->data.size) : 0;
}

const char* EqData::get_image_comm() const { return impl()->comm.c_str(); }

void EqData::copy_from(const EqData* src) {
  if (src == this) return;
  if (src == nullptr) {
    init();
    return;
  }
  const Impl& s = *src->impl();
  Impl& d = *impl();
  // The old type's elements go first; the new type's list is copied over.
  if (d.type != s.type) d.clear_elements();
  d.type = s.type;
  d.len = s.len;
  // Texts are empty in nearly every container; an empty one copied onto
  // another costs a call each time. Without texts on either side both
  // error codes are 0.
  if (s.has_texts || d.has_texts) {
    d.err = s.err;
    d.errtext = s.errtext;
    d.text = s.text;
    d.comm = s.comm;
    d.has_texts = s.has_texts;
  }
  d.tsec = s.tsec;
  d.tusec = s.tusec;
  d.mpnum = s.mpnum;
  if (s.type == DATA_IMAGE) d.imh = s.imh;
  if (!d.data.assign(s.data.data(), s.data.size)) {
    // Out of memory: an empty container that says so, not half a copy.
    init();
    set_error(EQ_ERR_DATA, "out of memory");
    return;
  }
  switch (s.type) {
    case DATA_A_USTR:
      copy_ustrs(&d.ustr, s.ustr);
      break;
    case DATA_A_TS_SPECTRUM:
      copy_spects(&d.spect, s.spect);
      break;
    case DATA_A_TS_GSPECTRUM:
      copy_spects(&d.gspect, s.gspect);
      break;
    default:
      break;
  }
}

size_t EqData::payload_bytes() const {
  const Impl& d = *impl();
  size_t n = d.data.size;
  if (d.has_texts) n += d.text.size() + d.comm.size();
  switch (d.type) {
    case DATA_A_USTR:
      for (const UstrElem& e : d.ustr) n += e.s.size();
      break;
    case DATA_A_TS_SPECTRUM:
      for (const SpectElem& e : d.spect) n += e.comment.size() + e.samples.size;
      break;
    case DATA_A_TS_GSPECTRUM:
      for (const GSpectElem& e : d.gspect) n += e.comment.size() + e.samples.size;
      break;
    default:
      break;
  }
  return n;
}

namespace {

// The parts that a spectrum and a group spectrum share on the wire: the
// time-stamp header in front, the comment and the samples at the end.
void put_ts_header(Writer* w, const EqTsHeader& h) {
  w->put<uint32_t>(h.tsec);
  w->put<uint16_t>(h.tmsec);
  w->put<uint16_t>(h.status);
}

void put_tail(Writer* w, const std::string& comment, const Buf& samples) {
  w->str(comment);
  w->bytes(samples.data(), samples.size);
}

void put_ustrs(Writer* w, const std::vector<UstrElem>& v) {
  w->put<uint32_t>(static_cast<uint32_t>(v.size()));
  for (const UstrElem& e : v) {
    w->put<int32_t>(e.i1);
    w->put<float>(e.f1);
    w->put<float>(e.f2);
    w->put<int64_t>(static_cast<int64_t>(e.tm));
    w->str(e.s);
  }
}

void put_spects(Writer* w, const std::vector<SpectElem>& v) {
  w->put<uint32_t>(static_cast<uint32_t>(v.size()));
  for (const SpectElem& e : v) {
    put_ts_header(w, e.h);
    w->put<int64_t>(static_cast<int64_t>(e.s.tm));
    w->put<float>(e.s.s_start);
    w->put<float>(e.s.s_inc);
    w->put<uint32_t>(e.s.status);
    put_tail(w, e.comment, e.samples);
  }
}

void put_gspects(Writer* w, const std::vector<GSpectElem>& v) {
  w->put<uint32_t>(static_cast<uint32_t>(v.size()));
  for (const GSpectElem& e : v) {
    put_ts_header(w, e.h);
    w->put<int32_t>(e.s.id);
    w->put<int64_t>(static_cast<int64_t>(e.s.tm));
    w->put<float>(e.s.s_start);
    w->put<float>(e.s.s_inc);
    w->put<uint32_t>(e.s.status);
    w->put<int32_t>(e.s.groups);
    w->put<int32_t>(e.s.group_size);
    w->put<float>(e.s.group_inc);
    w->put<uint32_t>(e.s.stat_mask);
    for (float f : e.s.statistics) w->put<float>(f);
    for (int t : e.s.timing_param) w->put<int32_t>(t);
    put_tail(w, e.comment, e.samples);
  }
}

}  // namespace

void EqData::encode(std::string* out) const {
  if (out == nullptr) return;
  const Impl& s = *impl();
  Writer w{out};
  w.put<uint32_t>(kWireMagic);
  w.put<int32_t>(s.type);
  w.put<int32_t>(s.len);
  w.put<int32_t>(s.err);
  w.str(s.errtext);
  w.put<int64_t>(static_cast<int64_t>(s.tsec));
  w.put<uint32_t>(s.tusec);
  w.put<int64_t>(s.mpnum);
  w.str(s.text);
  if (is_plain(s.type)) {
    w.bytes(s.data.data(), s.data.size);
  } else if (s.type == DATA_IMAGE) {
    out->append(reinterpret_cast<const char*>(&s.imh), sizeof s.imh);
    w.bytes(s.data.data(), s.data.size);
    w.str(s.comm);
  } else if (s.type == DATA_A_USTR) {
    put_ustrs(&w, s.ustr);
  } else if (s.type == DATA_A_TS_SPECTRUM) {
    put_spects(&w, s.spect);
  } else if (s.type == DATA_A_TS_GSPECTRUM) {
    put_gspects(&w, s.gspect);
  }
}

namespace {

// Smallest wire size of one element, to bound a count before resizing.
constexpr size_t kUstrMin = 4 + 4 + 4 + 8 + 4;
constexpr size_t kSpectMin = 8 + 8 + 12 + 4 + 4;
constexpr size_t kGSpectMin = 8 + 4 + 8 + 12 + 16 + 96 + 32 + 4 + 4;

// The element count of an array; false unless it is the container's
// length and the bytes left can hold that many elements of at least `min`
// bytes each, so that no count makes the reader allocate more than the
// input could fill.
bool read_count(Reader* r, int len, size_t min, uint32_t* c) {
  *c = r->get<uint32_t>();
  return r->ok && *c == static_cast<uint32_t>(len) && *c <= r->left() / min &&
         *c <= static_cast<uint32_t>(kMaxRecords);
}

// The elements of INT, FLOAT, DOUBLE (exactly one) and A_INT, A_FLOAT.
bool get_plain(EqData::Impl* d, Reader* r) {
  size_t n;
  const char* q = r->span(&n);
  if (!r->ok) return false;
  const int type = d->type;
  const bool single = type == DATA_INT || type == DATA_FLOAT || type == DATA_DOUBLE;
  size_t want = type == DATA_DOUBLE ? 8 : single ? 4 : static_cast<size_t>(d->len) * 4;
  if (single && d->len != 1) return false;
  return n == want && d->len <= kMaxElements && d->data.assign(q, n);
}

bool get_image(EqData::Impl* d, Reader* r) {
  if (r->left() < sizeof(IMH)) return false;
  memcpy(&d->imh, r->p + r->pos, sizeof(IMH));
  r->pos += sizeof(IMH);
  size_t n;
  const char* q = r->span(&n);
  return r->ok && d->data.assign(q, n) && r->str(&d->comm) && d->len == 1;
}

bool get_ustrs(EqData::Impl* d, Reader* r) {
  uint32_t c = 0;
  if (!read_count(r, d->len, kUstrMin, &c)) return false;
  d->ustr.resize(c);
  for (UstrElem& e : d->ustr) {
    e.i1 = r->get<int32_t>();
    e.f1 = r->get<float>();
    e.f2 = r->get<float>();
    e.tm = static_cast<time_t>(r->get<int64_t>());
    if (!r->str(&e.s)) return false;
  }
  return true;
}

// The shared parts of a spectrum and a group spectrum (see put_ts_header
// and put_tail); get_tail is false on the first fault.
void get_ts_header(Reader* r, EqTsHeader* h) {
  h->tsec = r->get<uint32_t>();
  h->tmsec = r->get<uint16_t>();
  h->status = r->get<uint16_t>();
}

bool get_tail(Reader* r, std::string* comment, Buf* samples) {
  if (!r->str(comment)) return false;
  size_t n;
  const char* q = r->span(&n);
  return r->ok && n % sizeof(float) == 0 && samples->assign(q, n);
}

bool get_spects(EqData::Impl* d, Reader* r) {
  uint32_t c = 0;
  if (!read_count(r, d->len, kSpectMin, &c)) return false;
  d->spect.resize(c);
  for (SpectElem& e : d->spect) {
    get_ts_header(r, &e.h);
    e.s = SPECTRUM{};
    e.s.tm = static_cast<time_t>(r->get<int64_t>());
    e.s.s_start = r->get<float>();
    e.s.s_inc = r->get<float>();
    e.s.status = r->get<uint32_t>();
    if (!get_tail(r, &e.comment, &e.samples)) return false;
  }
  return true;
}

bool get_gspects(EqData::Impl* d, Reader* r) {
  uint32_t c = 0;
  if (!read_count(r, d->len, kGSpectMin, &c)) return false;
  d->gspect.resize(c);
  for (GSpectElem& e : d->gspect) {
    get_ts_header(r, &e.h);
    e.s = GSPECTRUM{};
    e.s.id = r->get<int32_t>();
    e.s.tm = static_cast<time_t>(r->get<int64_t>());
    e.s.s_start = r->get<float>();
    e.s.s_inc = r->get<float>();
    e.s.status = r->get<uint32_t>();
    e.s.groups = r->get<int32_t>();
    e.s.group_size = r->get<int32_t>();
    e.s.group_inc = r->get<float>();
    e.s.stat_mask = r->get<uint32_t>();
    for (float& f : e.s.statistics) f = r->get<float>();
    for (int& t : e.s.timing_param) t = r->get<int32_t>();
    if (!get_tail(r, &e.comment, &e.samples)) return false;
  }
  return true;
}

// The elements after the common fields, by the container's type.
bool get_elements(EqData::Impl* d, Reader* r) {
  switch (d->type) {
    case DATA_NULL:
      return d->len == 0;
    case DATA_TEXT:
      return static_cast<size_t>(d->len) == d->text.size();
    case DATA_INT:
    case DATA_FLOAT:
    case DATA_DOUBLE:
    case DATA_A_INT:
    case DATA_A_FLOAT:
      return get_plain(d, r);
    case DATA_IMAGE:
      return get_image(d, r);
    case DATA_A_USTR:
      return get_ustrs(d, r);
    case DATA_A_TS_SPECTRUM:
      return get_spects(d, r);
    case DATA_A_TS_GSPECTRUM:
      return get_gspects(d, r);
    default:
      return false;
  }
}

bool decode_into(EqData::Impl* d, Reader* r) {
  if (r->get<uint32_t>() != kWireMagic || !r->ok) return false;
  d->has_texts = true;  // read below
  int type = r->get<int32_t>();
  int len = r->get<int32_t>();
  d->err = r->get<int32_t>();
  if (!r->str(&d->errtext)) return false;
  d->tsec = static_cast<time_t>(r->get<int64_t>());
  d->tusec = r->get<uint32_t>();
  d->mpnum = r->get<int64_t>();
  if (!r->str(&d->text) || len < 0) return false;
  d->type = type;
  d->len = len;
  return get_elements(d, r) && r->ok && r->left() == 0;
}

}  // namespace

bool EqData::decode(const char* p, size_t n) {
  init();
  if (p == nullptr) {
    set_error(EQ_ERR_DATA, "malformed container data");
    return true;
  }
  Reader r{p, n};
  if (!decode_into(impl(), &r)) {
    init();
    set_error(EQ_ERR_DATA, "malformed container data");
    return true;
  }
  return false;
}

void EqData::pool_stats(size_t* buffers, size_t* bytes) {
  Pool& pl = pool();
  std::lock_guard<std::mutex> g(pl.mu);
  if (buffers != nullptr) *buffers = pl.n;
  if (bytes != nullptr) *bytes = pl.bytes;
}

void EqData::pool_trim() {
  Pool& pl = pool();
  std::lock_guard<std::mutex> g(pl.mu);
  for (size_t i = 0; i < pl.n; i++) free(pl.free_bufs[i].p);
  pl.n = 0;
  pl.bytes = 0;
}

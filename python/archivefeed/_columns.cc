#include "_columns.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include "kor5_event_layout.h"
#include "kor5_evutl.h"
#include "slow_entries.h"

namespace afpy {

namespace {

const size_t kHugeFrom = size_t{2} << 20;

// Mappings of columns that numpy has let go, kept for the next fetch: their
// pages are resident already, so filling them again costs the copy alone,
// not the kernel's zeroing of fresh pages as well (as much again). Bounded;
// release_pool() gives them back.
const size_t kPoolFrom = size_t{64} << 10;
const size_t kPoolMax = size_t{256} << 20;
std::mutex pool_lock;
std::multimap<size_t, char*> pool;  // guarded by pool_lock, by capacity
size_t pool_bytes = 0;              // guarded by pool_lock

// A kept mapping of at least `want` bytes and at most twice that, or null.
char* take_pooled(size_t want, size_t* cap) {
  std::lock_guard<std::mutex> g(pool_lock);
  auto it = pool.lower_bound(want);
  if (it == pool.end() || it->first > 2 * want) return nullptr;
  char* p = it->second;
  *cap = it->first;
  pool_bytes -= it->first;
  pool.erase(it);
  return p;
}

size_t page_round(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

std::string bounded(const char* p, size_t max) {
  if (p == nullptr) return std::string();
  return std::string(p, strnlen(p, max));
}

// numpy type of one pixel for the image header's bytes per pixel; other
// widths come as bytes, each row bpp times as wide.
const char* pixel_dtype(int bpp) {
  switch (bpp) {
    case 2:
      return "<u2";
    case 4:
      return "<u4";
    case 8:
      return "<u8";
    default:
      return "|u1";
  }
}

void put_f8(Extra* e, double v) { e->buf.append(&v, sizeof v); }
void put_i8(Extra* e, int64_t v) { e->buf.append(&v, sizeof v); }

}  // namespace

// ------------------------------------------------------------- MapBuffer

MapBuffer::~MapBuffer() { unmap(p_, cap_); }

MapBuffer::MapBuffer(MapBuffer&& o) noexcept : p_(o.p_), len_(o.len_), cap_(o.cap_) {
  o.p_ = nullptr;
  o.len_ = o.cap_ = 0;
}

MapBuffer& MapBuffer::operator=(MapBuffer&& o) noexcept {
  if (this != &o) {
    unmap(p_, cap_);
    p_ = o.p_;
    len_ = o.len_;
    cap_ = o.cap_;
    o.p_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  return *this;
}

void MapBuffer::unmap(char* p, size_t cap) {
  if (p == nullptr || cap == 0) return;
  if (cap >= kPoolFrom) {
    std::lock_guard<std::mutex> g(pool_lock);
    if (pool_bytes + cap <= kPoolMax) {
      pool.emplace(cap, p);
      pool_bytes += cap;
      return;
    }
  }
  munmap(p, cap);
}

size_t MapBuffer::release_pool() {
  std::multimap<size_t, char*> all;
  size_t bytes;
  {
    std::lock_guard<std::mutex> g(pool_lock);
    all.swap(pool);
    bytes = pool_bytes;
    pool_bytes = 0;
  }
  for (const auto& m : all) munmap(m.second, m.first);
  return bytes;
}

void MapBuffer::reserve(size_t bytes) {
  if (bytes <= cap_) return;
  size_t want = page_round(bytes);
  void* q;
  if (p_ == nullptr) {
    size_t cap = 0;
    if (want >= kPoolFrom && (p_ = take_pooled(want, &cap)) != nullptr) {
      cap_ = cap;
      return;
    }
    q = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    q = mremap(p_, cap_, want, MREMAP_MAYMOVE);
  }
  if (q == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<char*>(q);
  cap_ = want;
  // A large column is written once, front to back: huge pages take one
  // fault per 2 MiB instead of one per 4 KiB.
  if (want >= kHugeFrom) madvise(p_, cap_, MADV_HUGEPAGE);
}

char* MapBuffer::grow(size_t n) {
  if (len_ + n > cap_) reserve(std::max(len_ + n, cap_ + cap_ / 2));
  char* at = p_ + len_;
  len_ += n;
  return at;
}

char* MapBuffer::append(const void* p, size_t n) {
  char* at = grow(n);
  if (p != nullptr)
    memcpy(at, p, n);
  else
    memset(at, 0, n);
  return at;
}

void MapBuffer::shrink() {
  if (p_ == nullptr) return;
  const size_t want = page_round(std::max<size_t>(len_, 1));
  if (want >= cap_) return;
  void* q = mremap(p_, cap_, want, 0);
  if (q != MAP_FAILED) cap_ = want;
}

char* MapBuffer::release(size_t* cap) {
  char* p = p_;
  *cap = cap_;
  p_ = nullptr;
  len_ = cap_ = 0;
  return p;
}

// ---------------------------------------------------------------- Column

int64_t micros(time_stamp t) {
  return static_cast<int64_t>(t.timeup) * 1000000 + static_cast<int64_t>(t.timelow % 1000000u);
}

const char* kind_name(ColumnKind k) {
  switch (k) {
    case KIND_SCALAR:
      return "scalar";
    case KIND_WAVEFORM:
      return "waveform";
    case KIND_SPECTRUM:
      return "spectrum";
    case KIND_GSPECTRUM:
      return "gspectrum";
    case KIND_IMAGE:
      return "image";
    case KIND_VALUE:
      return "value";
    case KIND_UPDATE:
      return "update";
    case KIND_SLOW:
      return "slow";
  }
  return "other";
}

Extra* Column::extra(const char* nm, bool seconds) {
  for (Extra& e : extras)
    if (e.name == nm) return &e;
  extras.emplace_back();
  Extra& e = extras.back();
  e.name = nm;
  e.seconds = seconds;
  e.buf.reserve(event.capacity());
  return &e;
}

// ------------------------------------------------------------- Collector

Collector::Collector(size_t expect_rows, int64_t lo_us, int64_t hi_us)
    : expect_(std::max<size_t>(expect_rows, 1)), lo_us_(lo_us), hi_us_(hi_us) {}

Column* Collector::column(const std::string& name, ColumnKind kind, const char* dtype, size_t item,
                          const std::vector<size_t>& shape) {
  auto it = by_name_.find(name);
  if (it != by_name_.end() && it->second->kind == kind) return it->second;
  // The same name with another kind (a slow value named like a channel)
  // gets a column of its own rather than mixing rows.
  const std::string key = it == by_name_.end() ? name : name + " (" + kind_name(kind) + ")";
  if (key != name) {
    auto again = by_name_.find(key);
    if (again != by_name_.end()) return again->second;
  }
  std::unique_ptr<Column> c(new Column);
  c->name = key;
  c->kind = kind;
  c->dtype = dtype;
  c->item = item;
  c->shape = shape;
  // Room for a full-rate channel: only the pages written are ever backed
  // by memory, and the end of the fetch gives the rest back.
  c->event.reserve(expect_ * 8);
  c->time.reserve(expect_ * 8);
  c->values.reserve(expect_ * c->row_bytes());
  Column* raw = c.get();
  by_name_[key] = raw;
  order_.push_back(std::move(c));
  return raw;
}

char* Collector::begin_row(Column* c, const std::vector<size_t>& shape, uint32_t ev,
                           int64_t t_us) {
  if (shape.size() == c->shape.size() && shape != c->shape) widen(c, shape);
  int64_t e = ev;
  c->event.append(&e, 8);
  c->time.append(&t_us, 8);
  c->rows++;
  bytes_ += c->row_bytes();
  return c->values.grow(c->row_bytes());
}

// Copies `n` bytes into a row of `row` bytes; zeros the rest (a row padded
// to a wider column).
static void fill_row(char* row, size_t row_bytes, const void* src, size_t n) {
  n = std::min(n, row_bytes);
  if (src != nullptr)
    memcpy(row, src, n);
  else
    n = 0;
  if (n < row_bytes) memset(row + n, 0, row_bytes - n);
}

void Collector::widen(Column* c, const std::vector<size_t>& shape) {
  // A row of another shape: every row takes the larger extent of each
  // dimension, the smaller rows padded with zeros. Only odd streams pay.
  std::vector<size_t> wide = c->shape;
  for (size_t i = 0; i < wide.size(); i++) wide[i] = std::max(wide[i], shape[i]);
  if (wide == c->shape) return;
  const std::vector<size_t> old_shape = c->shape;
  const size_t old_row = c->row_bytes();
  c->shape = wide;
  const size_t new_row = c->row_bytes();
  MapBuffer nb;
  nb.reserve(std::max(expect_, c->rows + 1) * new_row);
  nb.append(nullptr, c->rows * new_row);
  // Rows are [n] or [height, width]: copy each old line to its place.
  const size_t lines = old_shape.size() > 1 ? old_shape[0] : 1;
  const size_t old_line = old_row / std::max<size_t>(lines, 1);
  const size_t new_line = old_shape.size() > 1 ? wide[1] * c->item : new_row;
  for (size_t r = 0; r < c->rows; r++)
    for (size_t l = 0; l < lines; l++)
      memcpy(nb.data() + r * new_row + l * new_line, c->values.data() + r * old_row + l * old_line,
             old_line);
  c->values = std::move(nb);
}

bool Collector::accept(const eq_data_cache_record* rec) {
  const int64_t t = micros(rec->time);
  if (t < lo_us_ || (hi_us_ > 0 && t >= hi_us_)) return false;
  records_++;
  return true;
}

void Collector::add_entry(const char* name, size_t name_max, const EqData_dtype* d, uint32_t ev,
                          int64_t t_us) {
  if (d == nullptr) return;
  if (d->data != nullptr)
    add_container(bounded(name, name_max), d->dtype, d->data, ev, t_us);
  else if (d->slblock != nullptr)
    add_slow(d->slblock);
}

bool Collector::add_record(const eq_data_cache_record* rec) {
  if (!accept(rec)) return false;
  const int64_t t = micros(rec->time);
  for (const eq_data_cache_entry* en : rec->entry)
    if (en != nullptr) add_entry(en->name, sizeof en->name, en->data, rec->event_number, t);
  return true;
}

void Collector::add_slow(kor5_daq_slow_data_header* sl) {
  for_each_slow_entry(sl, [&](const SlowEntry& s) {
    Column* c = column(s.name, KIND_SLOW, "<f4", 4, {});
    memcpy(begin_row(c, {}, s.event, micros(s.time)), &s.value, 4);
  });
}

template <typename S>
void Collector::add_spectra(const std::string& name, const EqData* d, ColumnKind kind,
                            uint32_t ev, int64_t t_us) {
  const int n = d->length();
  for (int i = 0; i < n; i++) {
    const S* s = kind == KIND_SPECTRUM ? reinterpret_cast<const S*>(d->get_spectrum(i))
                                       : reinterpret_cast<const S*>(d->get_gspectrum(i));
    if (s == nullptr) continue;
    std::string sub = bounded(s->comment.comment_val, s->comment.comment_len);
    if (sub.empty()) sub = name;
    // A generic spectrum's rows are numbered by subchannel; so is a plain
    // spectrum array whose subchannels have no names of their own.
    if (kind == KIND_GSPECTRUM || (sub == name && n > 1)) sub += "[" + std::to_string(i) + "]";
    const float* v;
    unsigned len;
    if constexpr (std::is_same<S, GSPECTRUM>::value) {
      v = s->d_gspect_array.d_gspect_array_val;
      len = s->d_gspect_array.d_gspect_array_len;
    } else {
      v = s->d_spect_array.d_spect_array_val;
      len = s->d_spect_array.d_spect_array_len;
    }
    Column* c = column(sub, kind, "<f4", 4, {len});
    const bool first = c->rows == 0;
    char* row = begin_row(c, {len}, ev, t_us);
    fill_row(row, c->row_bytes(), v, static_cast<size_t>(len) * 4);
    put_f8(c->extra("start"), s->s_start);
    put_f8(c->extra("inc"), s->s_inc);
    if (first) {
      c->attrs["start"] = s->s_start;
      c->attrs["inc"] = s->s_inc;
      if constexpr (std::is_same<S, GSPECTRUM>::value) {
        c->attrs["groups"] = s->groups;
        c->attrs["group_size"] = s->group_size;
        c->attrs["group_inc"] = s->group_inc;
        c->attrs["stat_mask"] = s->stat_mask;
      }
    }
  }
}

void Collector::add_container(const std::string& name, int dtype, const EqData* d, uint32_t ev,
                              int64_t t_us) {
  const int n = d->length();
  switch (d->type()) {
    case DATA_INT: {
      int v = d->get_int(0);
      memcpy(begin_row(column(name, KIND_SCALAR, "<i4", 4, {}), {}, ev, t_us), &v, 4);
      return;
    }
    case DATA_FLOAT: {
      float v = d->get_float(0);
      memcpy(begin_row(column(name, KIND_SCALAR, "<f4", 4, {}), {}, ev, t_us), &v, 4);
      return;
    }
    case DATA_DOUBLE: {
      double v = d->get_double(0);
      memcpy(begin_row(column(name, KIND_SCALAR, "<f8", 8, {}), {}, ev, t_us), &v, 8);
      return;
    }
    case DATA_A_FLOAT:
    case DATA_A_INT: {
      const bool fl = d->type() == DATA_A_FLOAT;
      const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
      Column* c = column(name, KIND_WAVEFORM, fl ? "<f4" : "<i4", 4, {len});
      char* row = begin_row(c, {len}, ev, t_us);
      const void* src = fl ? static_cast<const void*>(d->get_float_array())
                           : static_cast<const void*>(d->get_int_array());
      if (src != nullptr) {
        fill_row(row, c->row_bytes(), src, len * 4);
      } else {
        fill_row(row, c->row_bytes(), nullptr, 0);
        // A container that refers to outside bytes reads element-wise.
        for (size_t i = 0; i < len; i++) {
          if (fl) {
            float f = d->get_float(static_cast<int>(i));
            memcpy(row + i * 4, &f, 4);
          } else {
            int k = d->get_int(static_cast<int>(i));
            memcpy(row + i * 4, &k, 4);
          }
        }
      }
      return;
    }
    case DATA_A_TS_SPECTRUM:
      add_spectra<SPECTRUM>(name, d, KIND_SPECTRUM, ev, t_us);
      return;
    case DATA_A_TS_GSPECTRUM:
      add_spectra<GSPECTRUM>(name, d, KIND_GSPECTRUM, ev, t_us);
      return;
    case DATA_A_USTR: {
      const bool upd = dtype == KOR5_UPD_BLOCK_2010;
      for (int i = 0; i < n; i++) {
        const USTR* u = d->get_ustr(i);
        if (u == nullptr) continue;
        std::string nm = bounded(u->str_data.str_data_val, u->str_data.str_data_len);
        Column* c = column(nm.empty() ? name : nm, upd ? KIND_UPDATE : KIND_VALUE, "<f4", 4, {});
        float v = u->f1_data;
        memcpy(begin_row(c, {}, ev, t_us), &v, 4);
        put_f8(c->extra("status"), u->f2_data);
        if (upd) put_i8(c->extra("value_time", true), static_cast<int64_t>(u->tm));
      }
      return;
    }
    case DATA_IMAGE: {
      const IMH* h = d->get_image_header();
      const unsigned char* px = d->get_image_data();
      const size_t bytes = d->get_image_length() > 0 ? static_cast<size_t>(d->get_image_length()) : 0;
      if (h == nullptr) {
        skipped_++;
        return;
      }
      const int bpp = h->bpp > 0 ? h->bpp : 1;
      const char* dt = pixel_dtype(bpp);
      const size_t item = dt[2] == '1' ? 1 : static_cast<size_t>(bpp);
      const size_t w = h->width > 0 ? static_cast<size_t>(h->width) * (static_cast<size_t>(bpp) / item) : 0;
      const size_t ht = h->height > 0 ? static_cast<size_t>(h->height) : 0;
      Column* c = column(name, KIND_IMAGE, dt, item, {ht, w});
      const bool first = c->rows == 0;
      char* row = begin_row(c, {ht, w}, ev, t_us);
      // The frame may hold fewer bytes than its header says (or more):
      // copy what both have, the rest of the row stays zero.
      const size_t line = w * item;
      const size_t stride = c->shape[1] * item;
      if (px != nullptr && stride == line && c->shape[0] == ht) {
        fill_row(row, c->row_bytes(), px, std::min(bytes, ht * line));
      } else {
        fill_row(row, c->row_bytes(), nullptr, 0);
        for (size_t y = 0; px != nullptr && y < ht && (y + 1) * line <= bytes; y++)
          memcpy(row + y * stride, px + y * line, line);
      }
      put_f8(c->extra("frame"), h->frame);
      if (first) {
        c->attrs["bpp"] = h->bpp;
        c->attrs["ebitpp"] = h->ebitpp;
        c->attrs["x_start"] = h->x_start;
        c->attrs["y_start"] = h->y_start;
        c->attrs["scale_x"] = h->scale_x;
        c->attrs["scale_y"] = h->scale_y;
      }
      return;
    }
    default:
      skipped_++;
      return;
  }
}

}  // namespace afpy

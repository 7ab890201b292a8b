// The HDF5 writer: entries to typed rows, rows to per-dataset chunk
// buffers, full buffers to the file.
#include "h5export.h"

#include <errno.h>
#include <hdf5.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <deque>

#include "eq_client.h"
#include "kor5_evutl.h"
#include "slow_entries.h"

namespace {

const char* const kTimeUnits = "microseconds since 1970-01-01T00:00:00Z (UTC)";
const hsize_t kAlignFrom = 256 * 1024;
const hsize_t kChunkAlign = 64 * 1024;
const char* const kInProgress =
    "the writer has not finished the file (still writing, or it was stopped)";

// Scoped HDF5 identifiers: every exit path closes what it opened.
struct Hid {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  Hid(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  ~Hid() {
    if (id >= 0 && close) close(id);
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  operator hid_t() const { return id; }
};

herr_t grab_message(unsigned, const H5E_error2_t* e, void* out) {
  std::string* s = static_cast<std::string*>(out);
  if (e->desc == nullptr) return 0;
  // The file drivers quote the system's text; it says more than the rest.
  const char* m = strstr(e->desc, "error message = '");
  if (m != nullptr) {
    m += strlen("error message = '");
    const char* end = strchr(m, '\'');
    *s = end ? std::string(m, end - m) : std::string(m);
    return 1;
  }
  if (s->empty()) *s = e->desc;
  return 0;
}

// The text of the fault HDF5 holds for the last failed call, one line.
std::string h5_fault() {
  std::string s;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, grab_message, &s);
  H5Eclear2(H5E_DEFAULT);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s.empty() ? "HDF5 reported a failure" : s;
}

hid_t text_type() {
  hid_t t = H5Tcopy(H5T_C_S1);
  H5Tset_size(t, H5T_VARIABLE);
  H5Tset_cset(t, H5T_CSET_UTF8);
  return t;
}

// (Re)writes a scalar attribute of `obj`.
bool put_attr(hid_t obj, const char* name, hid_t type, const void* v) {
  if (H5Aexists(obj, name) > 0 && H5Adelete(obj, name) < 0) return false;
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  Hid a(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return a >= 0 && H5Awrite(a, type, v) >= 0;
}

bool put_text(hid_t obj, const char* name, const std::string& v) {
  Hid t(text_type(), H5Tclose);
  const char* p = v.c_str();
  return put_attr(obj, name, t, &p);
}

bool put_double(hid_t obj, const char* name, double v) {
  return put_attr(obj, name, H5T_NATIVE_DOUBLE, &v);
}

bool put_int(hid_t obj, const char* name, int64_t v) {
  return put_attr(obj, name, H5T_NATIVE_INT64, &v);
}

std::string utc_now() {
  time_t s = time(nullptr);
  struct tm tm;
  gmtime_r(&s, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

std::string bounded(const char* p, size_t max) {
  return p ? std::string(p, strnlen(p, max)) : std::string();
}

}  // namespace

std::string h5x_link_name(const std::string& channel, bool top_level) {
  if (channel.empty()) return "%00";
  if (channel == ".") return "%2E";
  std::string o;
  o.reserve(channel.size());
  for (char c : channel) {
    if (c == '/')
      o += "%2F";
    else if (c == '%')
      o += "%25";
    else
      o += c;
  }
  if (top_level && o == "slow") return "%73low";
  return o;
}

// One dataset of a group and its buffer of rows not yet written.
struct Column {
  std::string name;
  hid_t mem_type = -1;        // a native type; not owned
  std::vector<hsize_t> dims;  // of one row
  size_t row_bytes = 0;
  hsize_t chunk_rows = 1;
  hid_t dset = -1;
  hsize_t on_disk = 0;
  hsize_t pending = 0;  // rows in buf (rows of no bytes are counted too)
  std::vector<unsigned char> buf;
};

// A group: one channel (or subchannel, pair, slow value) of one row shape.
struct H5Export::Series {
  std::string name;  // as daqfetch's rows name it
  std::string base;  // the cache entry's name
  hid_t group = -1;
  std::vector<Column> cols;  // event, time, values, then extras
  bool described = false;
};

namespace {

// Column set-up: shape of a row and its native type.
struct ColSpec {
  const char* name;
  hid_t type;
  std::vector<hsize_t> dims;
};

size_t row_size(const ColSpec& c) {
  size_t n = H5Tget_size(c.type);
  for (hsize_t d : c.dims) n *= d;
  return n;
}

}  // namespace

bool H5Export::is_open() const { return file_ >= 0; }
bool H5Export::failed() const { return failed_; }
const std::string& H5Export::error() const { return error_; }
H5xStats H5Export::stats() const { return stats_; }

bool H5Export::fail(const std::string& what) {
  if (!failed_) {
    failed_ = true;
    error_ = what;
  }
  return false;
}

bool H5Export::create(const std::string& path, bool force, const H5xOptions& opt) {
  if (file_ >= 0) return fail("the writer already has a file open");
  // The library's own error printout would be many lines per fault; the
  // writer reports one.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  path_ = path;
  opt_ = opt;
  failed_ = false;
  error_.clear();
  stats_ = H5xStats();
  struct stat st;
  if (!force && lstat(path.c_str(), &st) == 0)
    return fail(path + " exists and is not replaced without force");
  if (opt.compression != H5X_NONE && H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0)
    return fail("the HDF5 library has no deflate filter");
  Hid fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  // The 1.8 format: dense attribute storage lets the manifest exceed 64 KiB,
  // and every reader of the last decade opens it.
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_V18);
  // Chunks of 256 KiB and more start at a multiple of 64 KiB, so that the
  // page cache takes their writes in large pages: unaligned, the kernel
  // spent a quarter more per byte on them. Smaller objects stay packed (a
  // file of many short channels would grow by the gaps).
  H5Pset_alignment(fapl, kAlignFrom, kChunkAlign);
  Hid fcpl(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
  H5Pset_attr_phase_change(fcpl, 0, 0);
  file_ = H5Fcreate(path.c_str(), force ? H5F_ACC_TRUNC : H5F_ACC_EXCL, fcpl, fapl);
  if (file_ < 0) return fail("cannot create " + path + ": " + h5_fault());
  finished_ = false;
  bool ok = put_text(file_, "status", "incomplete") &&
            put_text(file_, "status_reason", kInProgress) &&
            put_text(file_, "layout", "archivefeed-hdf5 1") &&
            put_text(file_, "created_utc", utc_now()) && put_text(file_, "time_units", kTimeUnits);
  if (!ok) return fail("cannot write " + path + ": " + h5_fault());
  slow_group_ = H5Gcreate2(file_, "slow", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (slow_group_ < 0 || !put_text(slow_group_, "kind", "slow block values"))
    return fail("cannot write " + path + ": " + h5_fault());
  last_flush_ = std::chrono::steady_clock::now();
  // On disk at once: a file that exists says what it is.
  if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0)
    return fail("cannot write " + path + ": " + h5_fault());
  return true;
}

void H5Export::set_descriptions(const std::vector<H5xDescription>& list) {
  for (const H5xDescription& d : list) {
    descr_[d.name] = d;
    for (const std::string& s : d.subchannels)
      if (!descr_.count(s)) descr_[s] = d;
  }
  for (auto& p : series_) describe(p.second.get());
}

void H5Export::describe(Series* s) {
  if (s->described || failed_) return;
  auto it = descr_.find(s->name);
  if (it == descr_.end()) it = descr_.find(s->base);
  if (it == descr_.end()) return;
  s->described = true;
  bool ok = true;
  if (!it->second.units.empty()) ok = put_text(s->group, "units", it->second.units);
  if (ok && !it->second.description.empty())
    ok = put_text(s->group, "description", it->second.description);
  if (!ok) fail("cannot write " + path_ + ": " + h5_fault());
}

namespace {

bool make_column(hid_t group, const ColSpec& col, const H5xOptions& opt, Column* c) {
  c->name = col.name;
  c->mem_type = col.type;
  c->dims = col.dims;
  c->row_bytes = row_size(col);
  const size_t elem = H5Tget_size(col.type);
  const size_t per_row = c->row_bytes ? c->row_bytes : elem;
  c->chunk_rows = per_row >= opt.chunk_bytes ? 1 : opt.chunk_bytes / per_row;
  // Small rows: an uncompressed chunk is stored whole however few rows it
  // holds, so a short fetch would leave mostly empty chunks on disk.
  if (c->chunk_rows > opt.max_chunk_rows) c->chunk_rows = opt.max_chunk_rows;
  std::vector<hsize_t> cur{0}, max{H5S_UNLIMITED}, chunk{c->chunk_rows};
  for (hsize_t d : col.dims) {
    cur.push_back(d);
    // A zero-length row still needs a chunk of one along that axis.
    max.push_back(d ? d : H5S_UNLIMITED);
    chunk.push_back(d ? d : 1);
  }
  Hid space(H5Screate_simple(static_cast<int>(cur.size()), cur.data(), max.data()), H5Sclose);
  Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
  H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER);
  if (opt.compression == H5X_SHUFFLE_GZIP && elem > 1) H5Pset_shuffle(dcpl);
  if (opt.compression != H5X_NONE) H5Pset_deflate(dcpl, 1);
  // Whole chunks are written from our own buffers: HDF5's chunk cache would
  // only hold a second copy.
  Hid dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  H5Pset_chunk_cache(dapl, H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0, H5D_CHUNK_CACHE_W0_DEFAULT);
  c->dset = H5Dcreate2(group, col.name, col.type, space, H5P_DEFAULT, dcpl, dapl);
  return c->dset >= 0;
}

// Writes `rows` rows at `p` after those on disk.
bool write_rows(Column* c, const void* p, hsize_t rows) {
  std::vector<hsize_t> size{c->on_disk + rows}, start{c->on_disk}, count{rows};
  for (hsize_t d : c->dims) {
    size.push_back(d);
    start.push_back(0);
    count.push_back(d);
  }
  if (H5Dset_extent(c->dset, size.data()) < 0) return false;
  Hid fspace(H5Dget_space(c->dset), H5Sclose);
  Hid mspace(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), H5Sclose);
  if (fspace < 0 || mspace < 0 ||
      H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) <
          0 ||
      H5Dwrite(c->dset, c->mem_type, mspace, fspace, H5P_DEFAULT, p) < 0)
    return false;
  c->on_disk += rows;
  return true;
}

// Writes the buffered rows of `c` after those on disk.
bool write_column(Column* c, uint64_t* buffered) {
  if (c->pending == 0) return true;
  if (!write_rows(c, c->buf.data(), c->pending)) return false;
  c->pending = 0;
  *buffered -= c->buf.size();
  c->buf.clear();
  return true;
}

}  // namespace

// The group of one row shape of a channel: made on first use. `key` tells
// the shapes apart; the first shape of a channel takes its name, later ones
// NAME#2, NAME#3, ...
H5Export::Series* H5Export::series_for(const std::string& key, const std::string& name, bool slow) {
  auto it = series_.find(key);
  if (it != series_.end()) return it->second.get();
  const std::string chan_key = (slow ? "slow\n" : "\n") + name;
  const int part = ++parts_[chan_key];
  std::string link = h5x_link_name(name, !slow);
  if (part > 1) link += "#" + std::to_string(part);
  std::unique_ptr<Series> s(new Series);
  s->name = name;
  s->group =
      H5Gcreate2(slow ? slow_group_ : file_, link.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (s->group < 0 || !put_text(s->group, "channel", name) || !put_int(s->group, "part", part)) {
    if (s->group >= 0) H5Gclose(s->group);
    fail("cannot write " + path_ + ": " + h5_fault());
    return nullptr;
  }
  stats_.groups++;
  Series* p = s.get();
  series_[key] = std::move(s);
  return p;
}

// One row to be appended: the columns' specs (made once per group) and the
// bytes of each column in order.
struct H5Export::Row {
  std::string name, key, kind;
  bool slow = false;
  int64_t event = 0, time_us = 0;
  ColSpec values{"values", H5T_NATIVE_FLOAT, {}};
  const void* value_bytes = nullptr;
  std::vector<ColSpec> extra;
  std::vector<const void*> extra_bytes;
  std::vector<std::pair<const char*, double>> attrs;  // numbers (float axes)
  std::vector<std::pair<const char*, int64_t>> ints;  // counts, sizes, masks
  std::vector<std::pair<const char*, std::string>> texts;

  // Back to a row of no shape, the room of its strings and lists kept.
  void reset() {
    key.clear();
    slow = false;
    values.type = H5T_NATIVE_FLOAT;
    values.dims.clear();
    value_bytes = nullptr;
    extra.clear();
    extra_bytes.clear();
    attrs.clear();
    ints.clear();
    texts.clear();
  }
};

namespace {

void append_number(std::string* k, const char* format, long long v) {
  char b[32];
  const int n = snprintf(b, sizeof b, format, v);
  if (n > 0) k->append(b, static_cast<size_t>(n) < sizeof b ? static_cast<size_t>(n) : 0);
}

// The key that tells r's groups apart: where it lives, its kind, name,
// element type, row shape and axis. Built in place, so that a row whose
// key string has room costs no allocation.
void make_key(H5Export::Row* r) {
  std::string& k = r->key;
  k.clear();
  k += r->slow ? "slow\n" : "\n";
  k += r->kind;
  k += '\n';
  k += r->name;
  k += '\n';
  append_number(&k, "%lld", static_cast<long long>(r->values.type));
  k += '\n';
  for (hsize_t d : r->values.dims) {
    append_number(&k, "%llu", static_cast<long long>(d));
    k += 'x';
  }
  for (const auto& a : r->attrs) {
    char b[64];
    snprintf(b, sizeof b, "\n%s=%.17g", a.first, a.second);
    k += b;
  }
  for (const auto& a : r->ints) {
    k += '\n';
    k += a.first;
    k += '=';
    append_number(&k, "%lld", static_cast<long long>(a.second));
  }
}

}  // namespace

// The rows of one entry, and the per-row numbers they point at until they
// are appended. The writer keeps one and empties it for each entry: its
// rows, their strings and the deques keep their room, so that an entry of
// the kinds seen before costs no allocation.
struct H5Export::EntryRows {
  std::vector<H5Export::Row> rows;  // the first `used` are the entry's
  size_t used = 0;
  int64_t event = 0, time_us = 0;
  // deques: appending keeps the earlier elements in place.
  std::deque<uint32_t> u32;
  std::deque<int32_t> i32;
  std::deque<float> f32;
  std::deque<double> f64;
  std::deque<int64_t> i64;
  std::deque<std::vector<unsigned char>> scratch;

  // Rows kept past an entry: a block of thousands of pairs does not leave
  // thousands of rows behind.
  static const size_t kKeptRows = 256;

  void reset(int64_t ev, int64_t t_us) {
    if (rows.size() > kKeptRows) rows.erase(rows.begin() + kKeptRows, rows.end());
    used = 0;
    event = ev;
    time_us = t_us;
    u32.clear();
    i32.clear();
    f32.clear();
    f64.clear();
    i64.clear();
    scratch.clear();
  }
  H5Export::Row& add(const std::string& name, const char* kind) {
    if (used == rows.size()) rows.emplace_back();
    H5Export::Row& r = rows[used++];
    r.reset();
    r.name = name;
    r.kind = kind;
    r.event = event;
    r.time_us = time_us;
    return r;
  }
  template <typename T>
  static const void* keep(std::deque<T>& v, T x) {
    v.push_back(x);
    return &v.back();
  }
  void extra(H5Export::Row& r, const char* name, hid_t type, const void* bytes) {
    r.extra.push_back({name, type, {}});
    r.extra_bytes.push_back(bytes);
  }
};

namespace {

using EntryRows = H5Export::EntryRows;

void slow_rows(const void* slow, EntryRows* out) {
  for_each_slow_entry(static_cast<const kor5_daq_slow_data_header*>(slow), [&](const SlowEntry& s) {
    H5Export::Row& r = out->add(s.name, "slow");
    r.slow = true;
    r.event = s.event;
    r.time_us = static_cast<int64_t>(s.time.timeup) * 1000000 + s.time.timelow;
    r.value_bytes = EntryRows::keep(out->f32, s.value);
  });
}

void scalar_row(const std::string& name, const EqData* d, EntryRows* out) {
  H5Export::Row& r = out->add(name, "scalar");
  switch (d->type()) {
    case DATA_INT:
      r.values.type = H5T_NATIVE_INT32;
      r.value_bytes = EntryRows::keep(out->i32, static_cast<int32_t>(d->get_int(0)));
      break;
    case DATA_DOUBLE:
      r.values.type = H5T_NATIVE_DOUBLE;
      r.value_bytes = EntryRows::keep(out->f64, d->get_double(0));
      break;
    default:
      r.value_bytes = EntryRows::keep(out->f32, d->get_float(0));
      break;
  }
}

// A float or int array: its elements where they lie, or copied one by one
// from a container that refers to unaligned outside bytes and so gives no
// array.
void array_row(const std::string& name, const EqData* d, EntryRows* out) {
  const bool ints = d->type() == DATA_A_INT;
  const int n = d->length();
  H5Export::Row& r = out->add(name, ints ? "int array" : "waveform");
  r.values.type = ints ? H5T_NATIVE_INT32 : H5T_NATIVE_FLOAT;
  r.values.dims = {static_cast<hsize_t>(n)};
  const void* p = ints ? static_cast<const void*>(d->get_int_array())
                       : static_cast<const void*>(d->get_float_array());
  if (p == nullptr && n > 0) {
    out->scratch.emplace_back(static_cast<size_t>(n) * 4);
    unsigned char* q = out->scratch.back().data();
    for (int i = 0; i < n; i++) {
      if (ints) {
        const int32_t v = d->get_int(i);
        memcpy(q + 4 * i, &v, 4);
      } else {
        const float v = d->get_float(i);
        memcpy(q + 4 * i, &v, 4);
      }
    }
    p = q;
  }
  r.value_bytes = p;
}

void spectrum_rows(const std::string& name, const EqData* d, EntryRows* out) {
  const int n = d->length();
  for (int i = 0; i < n; i++) {
    const SPECTRUM* s = d->get_spectrum(i);
    if (s == nullptr) continue;
    std::string c = bounded(s->comment.comment_val, s->comment.comment_len);
    H5Export::Row& r = out->add(c.empty() ? name : c, "spectrum");
    r.values.dims = {s->d_spect_array.d_spect_array_len};
    r.value_bytes = s->d_spect_array.d_spect_array_val;
    r.attrs = {{"start", s->s_start}, {"inc", s->s_inc}};
    out->extra(r, "status", H5T_NATIVE_UINT32, EntryRows::keep(out->u32, s->status));
  }
}

void gspectrum_rows(const std::string& name, const EqData* d, EntryRows* out) {
  const int n = d->length();
  for (int i = 0; i < n; i++) {
    const GSPECTRUM* s = d->get_gspectrum(i);
    if (s == nullptr) continue;
    std::string c = bounded(s->comment.comment_val, s->comment.comment_len);
    H5Export::Row& r =
        out->add((c.empty() ? name : c) + "[" + std::to_string(i) + "]", "gspectrum");
    r.values.dims = {s->d_gspect_array.d_gspect_array_len};
    r.value_bytes = s->d_gspect_array.d_gspect_array_val;
    r.attrs = {{"start", s->s_start}, {"inc", s->s_inc}, {"group_inc", s->group_inc}};
    r.ints = {{"groups", s->groups}, {"group_size", s->group_size}, {"stat_mask", s->stat_mask}};
    out->extra(r, "status", H5T_NATIVE_UINT32, EntryRows::keep(out->u32, s->status));
  }
}

// Name/value pairs, or an update block's values with their own times.
void ustr_rows(const std::string& name, const EqData* d, bool update, EntryRows* out) {
  const int n = d->length();
  for (int i = 0; i < n; i++) {
    const USTR* u = d->get_ustr(i);
    if (u == nullptr) continue;
    std::string c = bounded(u->str_data.str_data_val, u->str_data.str_data_len);
    H5Export::Row& r = out->add(c.empty() ? name : c, update ? "update" : "value");
    r.value_bytes = EntryRows::keep(out->f32, u->f1_data);
    out->extra(r, "status", H5T_NATIVE_FLOAT, EntryRows::keep(out->f32, u->f2_data));
    if (update)
      out->extra(r, "value_time", H5T_NATIVE_INT64,
                 EntryRows::keep(out->i64, static_cast<int64_t>(u->tm)));
  }
}

// False when the image has no pixels to write.
bool image_row(const std::string& name, const EqData* d, EntryRows* out) {
  const IMH* h = d->get_image_header();
  const unsigned char* px = d->get_image_data();
  const int len = d->get_image_length();
  if (px == nullptr && len > 0) return false;
  H5Export::Row& r = out->add(name, "image");
  r.value_bytes = px;
  r.values.type = H5T_NATIVE_UINT8;
  const int bpp = h ? h->bpp : 0;
  if (h && h->width > 0 && h->height > 0 && (bpp == 1 || bpp == 2 || bpp == 4) &&
      static_cast<int64_t>(h->width) * h->height * bpp == len) {
    r.values.type = bpp == 1 ? H5T_NATIVE_UINT8 : bpp == 2 ? H5T_NATIVE_UINT16 : H5T_NATIVE_UINT32;
    r.values.dims = {static_cast<hsize_t>(h->height), static_cast<hsize_t>(h->width)};
  } else {
    // Pixels the header does not describe as a plain array: the bytes.
    r.values.dims = {static_cast<hsize_t>(len > 0 ? len : 0)};
    r.texts.push_back({"pixels", "bytes as received"});
  }
  if (h) {
    r.ints = {{"width", h->width}, {"height", h->height}, {"bpp", h->bpp}};
    out->extra(r, "frame", H5T_NATIVE_UINT32, EntryRows::keep(out->u32, h->frame));
  }
  return true;
}

// The rows of a container by its type. False for a kind the file has no
// form for (or an image without pixels).
bool container_rows(const H5xEntry& e, EntryRows* out) {
  const EqData* d = e.data;
  switch (d->type()) {
    case DATA_INT:
    case DATA_FLOAT:
    case DATA_DOUBLE:
      scalar_row(e.name, d, out);
      return true;
    case DATA_A_FLOAT:
    case DATA_A_INT:
      array_row(e.name, d, out);
      return true;
    case DATA_A_TS_SPECTRUM:
      spectrum_rows(e.name, d, out);
      return true;
    case DATA_A_TS_GSPECTRUM:
      gspectrum_rows(e.name, d, out);
      return true;
    case DATA_A_USTR:
      ustr_rows(e.name, d, e.dtype == KOR5_UPD_BLOCK_2010, out);
      return true;
    case DATA_IMAGE:
      return image_row(e.name, d, out);
    default:
      return false;
  }
}

}  // namespace

H5Export::H5Export() = default;

H5Export::~H5Export() { finish(false, "the writer was closed before the end of the data"); }

bool H5Export::append_entry(uint32_t ev, int64_t t_us, const H5xEntry& e) {
  if (!entry_rows_) entry_rows_.reset(new EntryRows);
  EntryRows& out = *entry_rows_;
  out.reset(ev, t_us);
  if (e.slow != nullptr)
    slow_rows(e.slow, &out);
  else if (e.data != nullptr && !container_rows(e, &out))
    stats_.skipped++;
  for (size_t k = 0; k < out.used; k++) {
    Row& r = out.rows[k];
    Series* s = series_of(r, e.name);
    const void* parts[16];
    size_t np = 0;
    parts[np++] = &r.event;
    parts[np++] = &r.time_us;
    parts[np++] = r.value_bytes;
    for (const void* p : r.extra_bytes) parts[np++] = p;
    if (s == nullptr || !append_parts(s, parts, np)) return false;
  }
  return true;
}

// The group of `r`'s channel and row shape, made with its datasets and
// attributes on first use. Null after a fault.
H5Export::Series* H5Export::series_of(Row& r, const std::string& base) {
  make_key(&r);
  Series* s = series_for(r.key, r.name, r.slow);
  if (s == nullptr || !s->cols.empty()) return s;
  s->base = base;
  std::vector<ColSpec> specs = {
      {"event", H5T_NATIVE_INT64, {}}, {"time", H5T_NATIVE_INT64, {}}, r.values};
  specs.insert(specs.end(), r.extra.begin(), r.extra.end());
  s->cols.resize(specs.size());
  bool ok = put_text(s->group, "kind", r.kind);
  for (const auto& a : r.attrs) ok = ok && put_double(s->group, a.first, a.second);
  for (const auto& a : r.ints) ok = ok && put_int(s->group, a.first, a.second);
  for (const auto& a : r.texts) ok = ok && put_text(s->group, a.first, a.second);
  for (size_t i = 0; ok && i < specs.size(); i++)
    ok = make_column(s->group, specs[i], opt_, &s->cols[i]);
  if (ok) {
    Hid t(H5Dopen2(s->group, "time", H5P_DEFAULT), H5Dclose);
    ok = t >= 0 && put_text(t, "units", kTimeUnits);
  }
  if (!ok) {
    fail("cannot write " + path_ + ": " + h5_fault());
    return nullptr;
  }
  describe(s);
  return s;
}

// Appends one row: `parts[i]` holds the bytes of column i.
bool H5Export::append_parts(Series* s, const void* const* parts, size_t np) {
  for (size_t i = 0; i < s->cols.size() && i < np; i++) {
    Column& c = s->cols[i];
    const unsigned char* b = static_cast<const unsigned char*>(parts[i]);
    if (i == 2) stats_.value_bytes += c.row_bytes;
    if (c.chunk_rows == 1 && c.pending == 0) {
      // A row that is a chunk of its own goes out from where it lies.
      if (!write_rows(&c, b, 1)) return fail("cannot write " + path_ + ": " + h5_fault());
      continue;
    }
    if (c.buf.capacity() == 0) c.buf.reserve(c.chunk_rows * c.row_bytes);
    if (c.row_bytes) c.buf.insert(c.buf.end(), b, b + c.row_bytes);
    c.pending++;
    stats_.buffered_bytes += c.row_bytes;
    if (stats_.buffered_bytes > stats_.max_buffered_bytes)
      stats_.max_buffered_bytes = stats_.buffered_bytes;
    if (c.pending >= c.chunk_rows && !write_column(&c, &stats_.buffered_bytes))
      return fail("cannot write " + path_ + ": " + h5_fault());
  }
  stats_.rows++;
  return true;
}

namespace {

hid_t native_type(H5xType t) {
  switch (t) {
    case H5X_U8:
      return H5T_NATIVE_UINT8;
    case H5X_U16:
      return H5T_NATIVE_UINT16;
    case H5X_U32:
      return H5T_NATIVE_UINT32;
    case H5X_I32:
      return H5T_NATIVE_INT32;
    case H5X_I64:
      return H5T_NATIVE_INT64;
    case H5X_F64:
      return H5T_NATIVE_DOUBLE;
    case H5X_F32:
    default:
      return H5T_NATIVE_FLOAT;
  }
}

}  // namespace

bool H5Export::append_rows(const H5xRows& in) {
  if (file_ < 0 || finished_) return fail("the writer has no file open");
  if (failed_) return false;
  if (in.rows == 0) return true;
  if (in.event == nullptr || in.time_us == nullptr || in.values == nullptr || in.extras.size() > 8)
    return fail("append_rows: missing columns");
  for (const H5xArray& x : in.extras)
    if (x.data == nullptr) return fail("append_rows: column " + x.name + " has no data");
  Row r;
  r.name = in.name;
  r.kind = in.kind;
  r.slow = in.slow;
  r.values.type = native_type(in.type);
  for (size_t d : in.shape) r.values.dims.push_back(d);
  for (const auto& a : in.attrs) r.attrs.push_back({a.first.c_str(), a.second});
  for (const auto& a : in.ints) r.ints.push_back({a.first.c_str(), a.second});
  for (const H5xArray& x : in.extras) r.extra.push_back({x.name.c_str(), native_type(x.type), {}});
  Series* s = series_of(r, in.name);
  if (s == nullptr) return false;
  const size_t row_bytes = row_size(r.values);
  const unsigned char* v = static_cast<const unsigned char*>(in.values);
  const void* parts[16];
  for (size_t i = 0; i < in.rows; i++) {
    size_t np = 0;
    parts[np++] = in.event + i;
    parts[np++] = in.time_us + i;
    parts[np++] = v + i * row_bytes;
    for (const H5xArray& x : in.extras)
      parts[np++] =
          static_cast<const unsigned char*>(x.data) + i * H5Tget_size(native_type(x.type));
    if (!append_parts(s, parts, np)) return false;
  }
  stats_.records += in.rows;
  return maybe_flush();
}

bool H5Export::maybe_flush() {
  if (opt_.flush_seconds > 0 &&
      std::chrono::steady_clock::now() - last_flush_ >= std::chrono::seconds(opt_.flush_seconds))
    return flush();
  return true;
}

bool H5Export::write(uint32_t ev, time_stamp t, const H5xEntry* e, size_t n) {
  if (file_ < 0 || finished_) return fail("the writer has no file open");
  if (failed_) return false;
  const int64_t t_us = static_cast<int64_t>(t.timeup) * 1000000 + t.timelow;
  for (size_t i = 0; i < n; i++)
    if (!append_entry(ev, t_us, e[i])) return false;
  stats_.records++;
  return maybe_flush();
}

bool H5Export::flush() {
  if (file_ < 0 || failed_) return false;
  for (auto& p : series_)
    for (Column& c : p.second->cols)
      if (!write_column(&c, &stats_.buffered_bytes))
        return fail("cannot write " + path_ + ": " + h5_fault());
  if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0)
    return fail("cannot write " + path_ + ": " + h5_fault());
  stats_.flushes++;
  last_flush_ = std::chrono::steady_clock::now();
  return true;
}

bool H5Export::set_root_text(const char* attr, const std::string& text) {
  if (file_ < 0 || finished_) return fail("the writer has no file open");
  if (failed_) return false;
  if (!put_text(file_, attr, text)) return fail("cannot write " + path_ + ": " + h5_fault());
  return true;
}

bool H5Export::set_manifest(const std::string& json) { return set_root_text("manifest", json); }
bool H5Export::set_request(const std::string& xml) { return set_root_text("request", xml); }

bool H5Export::finish(bool complete, const std::string& reason) {
  if (file_ < 0 || finished_) return false;
  finished_ = true;
  bool ok = !failed_;
  if (ok) {
    for (auto& p : series_)
      for (Column& c : p.second->cols)
        if (ok && !write_column(&c, &stats_.buffered_bytes))
          ok = fail("cannot write " + path_ + ": " + h5_fault());
  }
  // Every row on disk first: "complete" may only follow the data.
  if (ok && H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0)
    ok = fail("cannot write " + path_ + ": " + h5_fault());
  const bool mark_complete = complete && ok;
  if (mark_complete) {
    ok = put_text(file_, "status", "complete") && put_text(file_, "status_reason", "");
    if (!ok) fail("cannot write " + path_ + ": " + h5_fault());
  } else {
    // Best effort: the file was made saying incomplete, so a failure here
    // leaves it saying so, with the older reason.
    const std::string why = failed_ ? error_ : reason.empty() ? "not finished" : reason;
    put_text(file_, "status", "incomplete");
    put_text(file_, "status_reason", why);
  }
  for (auto& p : series_) {
    for (Column& c : p.second->cols)
      if (c.dset >= 0) H5Dclose(c.dset);
    if (p.second->group >= 0) H5Gclose(p.second->group);
  }
  series_.clear();
  parts_.clear();
  if (slow_group_ >= 0) H5Gclose(slow_group_);
  slow_group_ = -1;
  const herr_t closed = H5Fclose(file_);
  file_ = -1;
  if (closed < 0 && !failed_) fail("cannot write " + path_ + ": " + h5_fault());
  stats_.buffered_bytes = 0;
  return mark_complete && ok && closed >= 0;
}

// Rows out of channel containers, and the three output forms.
#include "daqfetch_output.h"

#include <sched.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "daq_server_util_def.h"
#include "daqfetch_number.h"
#include "eq_client.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "slow_entries.h"

namespace {

std::string bounded(const char* p, size_t max) {
  if (p == nullptr) return std::string();
  return std::string(p, strnlen(p, max));
}

// Writes the text of `v` at `p` (room for kNumMax bytes) and returns its
// end. Whole numbers print as integers (a time in seconds reads better so);
// others as the shortest text that reads back as the same value: the same
// float when `single`, else the same double. `json` keeps a value that is
// not `as_int` a JSON number of its own kind (2.0, not 2) and writes null
// for what JSON has no number for.
constexpr size_t kNumMax = 32;
static_assert(kNumMax >= kDfFloatRoom, "a float's text and the words it stores fit");
char* write_num(char* p, double v, bool as_int, bool single, bool json) {
  char* const lim = p + kNumMax;
  const bool whole = v < 1e15 && v > -1e15 && v == static_cast<double>(static_cast<long long>(v));
  if (as_int || (whole && !json)) return std::to_chars(p, lim, static_cast<long long>(v)).ptr;
  if (json && !std::isfinite(v)) {
    memcpy(p, "null", 4);
    return p + 4;
  }
  char* end = single ? df_float_chars(p, static_cast<float>(v)) : std::to_chars(p, lim, v).ptr;
  // Only a whole value can have a shortest text without a point or an
  // exponent: the integer nearest any other value is a float (a double) of
  // its own, outside the value's rounding interval. So the text of the
  // others, most of a waveform's, needs no look.
  const bool tested = v < 1e15 && v > -1e15;
  if (json && (whole || !tested) &&
      std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

void append_num(std::string* o, double v, bool as_int, bool single, bool json) {
  char b[kNumMax];
  o->append(b, static_cast<size_t>(write_num(b, v, as_int, single, json) - b));
}

// Writes values [from, to) of a row at `p`, each but the very first of the
// row after `sep`; returns the end.
template <typename T>
char* write_each(char* p, const T* v, bool ints, bool single, size_t from, size_t to, char sep,
                 bool json) {
  for (size_t i = from; i < to; i++) {
    if (i) *p++ = sep;
    p = write_num(p, v[i], ints, single, json);
  }
  return p;
}
// The same for single-precision values written as such. A value of a
// waveform is most often neither whole nor large, and then its text is
// the float's shortest, which has a point or an exponent in both forms:
// such a value goes to the formatter at once.
char* write_floats(char* p, const float* v, size_t from, size_t to, char sep, bool json) {
  for (size_t i = from; i < to; i++) {
    if (i) *p++ = sep;
    const float f = v[i];
    if (std::fabs(f) < 8388608.0f && static_cast<float>(static_cast<int32_t>(f)) != f)
      p = df_float_chars(p, f);
    else
      p = write_num(p, f, false, true, json);
  }
  return p;
}
char* write_values(char* p, const DfRow& r, size_t from, size_t to, char sep, bool json) {
  if (r.floats != nullptr && r.single && !r.ints)
    return write_floats(p, r.floats, from, to, sep, json);
  if (r.floats != nullptr) return write_each(p, r.floats, r.ints, r.single, from, to, sep, json);
  return write_each(p, r.values.data(), r.ints, r.single, from, to, sep, json);
}

// Cores this process may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// Threads that format parts of the output: the values of a long row, the
// rows of a batch of records, or whole batches posted to be formatted while
// the caller goes on. Started on first use, up to one fewer than the cores
// in use (at most 6: the caller is the last; with more, small rows wait for
// the receiver rather than for them), and kept for the life of the
// process; never destroyed, as they may still be waiting when the process
// exits.
class FormatPool {
 public:
  static FormatPool& get() {
    static FormatPool* pool = new FormatPool(std::min(usable_cores(), 6u) - 1);
    return *pool;
  }
  // The threads that run parts, the caller's included.
  size_t width() const { return threads_.size() + 1; }
  // Runs part(k) for every k < parts, on the pool's threads and the
  // caller's; returns once every part has run. A part that runs on the
  // pool never calls run itself (see in_part).
  void run(size_t parts, const std::function<void(size_t)>& part) {
    std::lock_guard<std::mutex> one_at_a_time(run_mu_);
    std::unique_lock<std::mutex> l(mu_);
    job_ = &part;
    parts_ = parts;
    next_ = 0;
    left_ = parts;
    gen_++;
    work_cv_.notify_all();
    take_parts(l);
    done_cv_.wait(l, [this] { return left_ == 0; });
    job_ = nullptr;
  }
  // Runs `task` on a pool thread, after the parts of a run; at once on the
  // caller's when the pool has no thread. The task runs as a part does
  // (in_part) and must not throw.
  void post(std::function<void()> task) {
    if (threads_.empty()) {
      run_task(task);
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    tasks_.push_back(std::move(task));
    work_cv_.notify_one();
  }
  // True on a thread inside a part: the part does its work alone.
  static bool& in_part() {
    thread_local bool in = false;
    return in;
  }

 private:
  explicit FormatPool(unsigned workers) {
    for (unsigned i = 0; i < workers; i++) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the caller does the rest
      }
    }
  }
  static void run_task(const std::function<void()>& task) {
    in_part() = true;
    task();
    in_part() = false;
  }
  // Runs parts of the current job until none is left to start. REQUIRES: l
  // holds mu_ (released while a part runs).
  void take_parts(std::unique_lock<std::mutex>& l) {
    while (job_ != nullptr && next_ < parts_) {
      const size_t k = next_++;
      const std::function<void(size_t)>* job = job_;
      l.unlock();
      in_part() = true;
      (*job)(k);
      in_part() = false;
      l.lock();
      if (--left_ == 0) done_cv_.notify_all();
    }
  }
  void work() {
    std::unique_lock<std::mutex> l(mu_);
    uint64_t seen = 0;
    for (;;) {
      work_cv_.wait(l, [&] { return gen_ != seen || !tasks_.empty(); });
      if (gen_ != seen) {
        seen = gen_;
        take_parts(l);
        continue;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      run_task(task);
      l.lock();
    }
  }

  std::mutex run_mu_;  // one job at a time
  // Guarded by mu_: the job and its counts, the posted tasks.
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t parts_ = 0, next_ = 0, left_ = 0;
  uint64_t gen_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

// Room for the text of `n` values, made once per thread and grown as
// needed, never cleared: formatting into it costs no zero-fill of bytes
// that are written over at once.
char* scratch_for(size_t bytes) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t size = 0;
  if (bytes > size) {
    buf.reset(new char[bytes]);
    size = bytes;
  }
  return buf.get();
}

// Below this many values a part costs less than handing it to a thread.
const size_t kPiece = size_t{1} << 14;

// Appends the first `n` values of a row separated by `sep`. A long waveform
// is most of the output, and a call per value into the string's append
// shows: the text is written in place into scratch room (the longest text
// of each value) and appended at once. The text of a long row is bound by
// the formatting of its numbers; its parts are formatted on several cores,
// each into its own stretch of that room, and appended in order.
void append_values(std::string* o, const DfRow& r, size_t n, char sep, bool json) {
  const size_t kMaxPer = kNumMax + 1;  // a value and its separator
  if (n == 0) return;
  const size_t by_size = std::max<size_t>(n / kPiece, 1);
  const size_t parts =
      FormatPool::in_part() ? 1 : std::min(by_size, by_size > 1 ? FormatPool::get().width() : 1);
  char* const start = scratch_for(n * kMaxPer);
  if (parts == 1) {
    o->append(start, static_cast<size_t>(write_values(start, r, 0, n, sep, json) - start));
    return;
  }
  std::vector<size_t> from(parts + 1);
  for (size_t k = 0; k <= parts; k++) from[k] = n * k / parts;
  std::vector<char*> ends(parts);
  FormatPool::get().run(parts, [&](size_t k) {
    ends[k] = write_values(start + from[k] * kMaxPer, r, from[k], from[k + 1], sep, json);
  });
  for (size_t k = 0; k < parts; k++) {
    const char* b = start + from[k] * kMaxPer;
    o->append(b, static_cast<size_t>(ends[k] - b));
  }
}

// Attributes carry integers and single-precision settings (a spectrum's
// start and step): a value that a float holds exactly is written as that
// float.
void append_attr_num(std::string* o, double v, bool json) {
  append_num(o, v, false, static_cast<double>(static_cast<float>(v)) == v, json);
}

// Names and texts in the table reach a terminal as they are: a control byte
// there could move the cursor, recolour or forge a line of its own. The CSV
// and JSON forms quote and escape; the table shows such a byte as \xNN.
std::string printable(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      o += c;
      continue;
    }
    char b[5];
    snprintf(b, sizeof b, "\\x%02x", u);
    o += b;
  }
  return o;
}

// CSV field: quoted when it holds a separator, a quote or a line end.
// Appends `s` between `before` and `after` (each left out when 0), and
// `last` after that. Each call into the string costs more than a short
// field's bytes, so a short one goes in whole, with its framing, in one.
void append_framed(std::string* o, char before, const std::string& s, char after, char last) {
  char b[64];
  const size_t n = s.size();
  if (n + 3 > sizeof b) {
    if (before != 0) o->push_back(before);
    o->append(s);
    if (after != 0) o->push_back(after);
    if (last != 0) o->push_back(last);
    return;
  }
  char* p = b;
  if (before != 0) *p++ = before;
  memcpy(p, s.data(), n);
  p += n;
  if (after != 0) *p++ = after;
  if (last != 0) *p++ = last;
  o->append(b, static_cast<size_t>(p - b));
}

// `s` as a CSV field, followed by `after` unless it is 0.
void append_csv_field(std::string* o, const std::string& s, char after = 0) {
  // A loop of its own: find_first_of looks each byte up in the set with a
  // call.
  bool plain = true;
  for (char c : s) plain &= c != ',' && c != '"' && c != '\n' && c != '\r';
  if (plain) {
    append_framed(o, 0, s, after, 0);
    return;
  }
  o->push_back('"');
  for (char c : s) {
    if (c == '"') o->push_back('"');
    o->push_back(c);
  }
  o->push_back('"');
  if (after != 0) o->push_back(after);
}

std::string csv_field(const std::string& s) {
  std::string o;
  append_csv_field(&o, s);
  return o;
}

std::string json_line(const nlohmann::json& j) {
  // Names come from outside: never let bad UTF-8 abort the dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON string. Plain ASCII without quotes or backslashes, which almost
// every name and kind is, goes out as it is; anything else is escaped by the
// JSON library, bad UTF-8 replaced.
// `s` as a JSON string, followed by `after` unless it is 0.
void append_json_string(std::string* o, const std::string& s, char after = 0) {
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      o->append(json_line(nlohmann::json(s)));
      if (after != 0) o->push_back(after);
      return;
    }
  }
  append_framed(o, '"', s, '"', after);
}

// Writes the time text of a row at `p` (room for kTimeMax bytes) and
// returns its end. Rows of one second share its date and time of day, and
// rows of one minute all but the seconds, so those are formatted once a
// minute.
constexpr size_t kTimeMax = 48;
char* put_time(char* p, time_stamp t) {
  thread_local uint32_t cached_sec = 0;
  thread_local char cached[40] = "";
  thread_local size_t cached_len = 0;
  thread_local bool have = false;
  if (have && cached_sec != t.timeup && cached_sec / 60 == t.timeup / 60 && cached_len >= 3) {
    // The same minute: only the seconds change (a Unix time has no leap
    // second).
    const unsigned sec = t.timeup % 60;
    cached[cached_len - 3] = static_cast<char>('0' + sec / 10);
    cached[cached_len - 2] = static_cast<char>('0' + sec % 10);
    cached_sec = t.timeup;
  } else if (!have || cached_sec != t.timeup) {
    time_t s = static_cast<time_t>(t.timeup);
    struct tm tm;
    gmtime_r(&s, &tm);
    const int n =
        snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof cached - 1) : 0;
    cached_sec = t.timeup;
    have = true;
  }
  static_assert(sizeof cached + 7 <= kTimeMax, "the time text fits its room");
  memcpy(p, cached, cached_len);
  p += cached_len;
  unsigned v = t.timelow % 1000000u;
  for (int i = 5; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p[6] = 'Z';
  return p + 7;
}

// The time text of a row, between two `quote`s unless it is 0, in one call.
void append_time(std::string* o, time_stamp t, char quote = 0) {
  char b[kTimeMax + 2];
  char* p = b;
  if (quote != 0) *p++ = quote;
  p = put_time(p, t);
  if (quote != 0) *p++ = quote;
  o->append(b, static_cast<size_t>(p - b));
}

void append_uint(std::string* o, unsigned long v) {
  char b[24];
  o->append(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b));
}

// The keys of a JSON row: the fixed ones are negative, an attribute is its
// index in the row's attributes.
enum JsonKey {
  JK_EVENT = -1,
  JK_TIME = -2,
  JK_CHANNEL = -3,
  JK_KIND = -4,
  JK_VALUES = -5,
  JK_UNITS = -6,
  JK_SUB = -7,
  JK_BITS = -8
};
using JsonKeys = std::vector<std::pair<const std::string*, int>>;

// The keys of row `r` in the order the JSON library sorts them, stable, so
// that of equal keys the one set last comes last.
void json_row_keys(const DfRow& r, JsonKeys* keys) {
  static const std::string k_event = "event", k_time = "time", k_channel = "channel",
                           k_kind = "kind", k_values = "values", k_units = "units",
                           k_sub = "subchannel", k_bits = "bits";
  keys->clear();
  keys->push_back({&k_channel, JK_CHANNEL});
  keys->push_back({&k_event, JK_EVENT});
  keys->push_back({&k_kind, JK_KIND});
  keys->push_back({&k_time, JK_TIME});
  keys->push_back({&k_units, JK_UNITS});
  keys->push_back({&k_values, JK_VALUES});
  if (!r.subchannel.empty()) keys->push_back({&k_sub, JK_SUB});
  if (r.has_bits) keys->push_back({&k_bits, JK_BITS});
  for (size_t i = 0; i < r.attrs.size(); i++)
    keys->push_back({&r.attrs[i].first, static_cast<int>(i)});
  // An insertion sort, as a row has a handful of keys and most have none but
  // the six above, already in order.
  JsonKeys& k = *keys;
  for (size_t i = 6; i < k.size(); i++)
    for (size_t j = i; j > 0 && *k[j].first < *k[j - 1].first; j--) std::swap(k[j], k[j - 1]);
}

// The value of key `key` of row `r`.
void append_json_value(std::string* o, const DfRow& r, int key) {
  switch (key) {
    case JK_EVENT:
      append_uint(o, r.event);
      break;
    case JK_TIME:
      append_time(o, r.time, '"');
      break;
    case JK_CHANNEL:
      append_json_string(o, r.channel);
      break;
    case JK_KIND:
      append_json_string(o, r.kind);
      break;
    case JK_UNITS:
      append_json_string(o, r.units);
      break;
    case JK_SUB:
      append_json_string(o, r.subchannel);
      break;
    case JK_BITS:
      o->push_back('[');
      for (size_t i = 0; i < r.bits.size(); i++) {
        if (i) o->push_back(',');
        append_json_string(o, r.bits[i]);
      }
      o->push_back(']');
      break;
    case JK_VALUES:
      o->push_back('[');
      append_values(o, r, r.count(), ',', true);
      o->push_back(']');
      break;
    default: {
      const auto& a = r.attrs[static_cast<size_t>(key)];
      if (df_integer_attr(a.first) &&
          a.second == static_cast<double>(static_cast<long long>(a.second)))
        append_num(o, a.second, true, false, true);
      else
        append_attr_num(o, a.second, true);
      break;
    }
  }
}

// One row as a JSON object, its keys in the order the JSON library sorts
// them; an attribute of the same name as another key replaces it, as it
// would there.
void append_json_row(std::string* o, const DfRow& r) {
  // The fixed keys' texts, each with the comma before it, by -key.
  static const std::string kFixed[] = {
      "",           ",\"event\":",  ",\"time\":",  ",\"channel\":",
      ",\"kind\":", ",\"values\":", ",\"units\":", ",\"subchannel\":",
      ",\"bits\":"};
  auto fixed_key = [&](int key, bool first) {
    const std::string& t = kFixed[-key];
    o->append(t.data() + (first ? 1 : 0), t.size() - (first ? 1 : 0));
  };
  o->push_back('{');
  if (r.attrs.empty() && r.subchannel.empty() && !r.has_bits) {
    // Most rows have the six keys every row has, and nothing to sort.
    static const int kPlain[] = {JK_CHANNEL, JK_EVENT, JK_KIND, JK_TIME, JK_UNITS, JK_VALUES};
    for (int key : kPlain) {
      fixed_key(key, key == JK_CHANNEL);
      append_json_value(o, r, key);
    }
    o->append("}\n", 2);
    return;
  }
  thread_local JsonKeys keys;
  json_row_keys(r, &keys);
  bool first = true;
  for (size_t k = 0; k < keys.size(); k++) {
    // Only an attribute can share a name with another key.
    if (k + 1 < keys.size() && *keys[k + 1].first == *keys[k].first) continue;
    const int key = keys[k].second;
    if (key < 0) {
      fixed_key(key, first);
    } else {
      if (!first) o->push_back(',');
      append_json_string(o, *keys[k].first, ':');
    }
    first = false;
    append_json_value(o, r, key);
  }
  o->append("}\n", 2);
}

// The attributes of a row as "name=value name=value", the decoded bits as
// "bits=NAME|NAME".
void append_attrs(std::string* o, const DfRow& r) {
  for (size_t i = 0; i < r.attrs.size(); i++) {
    if (i) o->push_back(' ');
    o->append(r.attrs[i].first);
    o->push_back('=');
    append_attr_num(o, r.attrs[i].second, false);
  }
  if (r.has_bits) {
    if (!r.attrs.empty()) o->push_back(' ');
    o->append("bits=");
    for (size_t i = 0; i < r.bits.size(); i++) {
      if (i) o->push_back('|');
      o->append(r.bits[i]);
    }
  }
}

void append_csv_row(std::string* o, const DfRow& r) {
  thread_local std::string attrs;
  // Each call into the string costs more than a short field's bytes: the
  // fields go in a few at a time.
  char b[24 + kTimeMax];
  char* p = std::to_chars(b, b + 24, r.event).ptr;
  *p++ = ',';
  p = put_time(p, r.time);
  *p++ = ',';
  o->append(b, static_cast<size_t>(p - b));
  append_csv_field(o, r.channel, ',');
  append_csv_field(o, r.kind, ',');
  p = std::to_chars(b, b + 24, r.count()).ptr;
  *p++ = ',';
  o->append(b, static_cast<size_t>(p - b));
  // Number texts hold no separator, quote or line end: no quoting needed.
  append_values(o, r, r.count(), ' ', false);
  o->push_back(',');
  attrs.clear();
  append_attrs(&attrs, r);
  append_csv_field(o, attrs, ',');
  append_csv_field(o, r.units, ',');
  append_csv_field(o, r.subchannel, '\n');
}

// Sum of the pixel bytes, in pieces small enough for a 32-bit sum, so that
// the compiler can run the inner loop over whole vector registers. GCC does
// that for such a loop at -O2 only when asked.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
uint64_t
pixel_sum(const unsigned char* px, size_t n) {
  uint64_t total = 0;
  const size_t piece = size_t{1} << 24;  // 255 * 2^24 < 2^32
  for (size_t at = 0; at < n; at += piece) {
    const size_t m = std::min(piece, n - at);
    uint32_t s = 0;
    for (size_t i = 0; i < m; i++) s += px[at + i];
    total += s;
  }
  return total;
}

// What tells the two spectrum kinds apart: a generic spectrum's rows are
// numbered by subchannel and carry its grouping.
std::string spectrum_channel(const SPECTRUM&, const std::string& name, int) { return name; }
std::string spectrum_channel(const GSPECTRUM&, const std::string& name, int i) {
  char sub[16];
  snprintf(sub, sizeof sub, "[%d]", i);
  return name + sub;
}

void spectrum_extra_attrs(const SPECTRUM&, DfRow*) {}
void spectrum_extra_attrs(const GSPECTRUM& s, DfRow* r) {
  r->attrs.push_back({"groups", s.groups});
  r->attrs.push_back({"group_size", s.group_size});
  r->attrs.push_back({"group_inc", s.group_inc});
  r->attrs.push_back({"stat_mask", s.stat_mask});
}

const float* spectrum_values(const SPECTRUM& s, unsigned* n) {
  *n = s.d_spect_array.d_spect_array_len;
  return s.d_spect_array.d_spect_array_val;
}
const float* spectrum_values(const GSPECTRUM& s, unsigned* n) {
  *n = s.d_gspect_array.d_gspect_array_len;
  return s.d_gspect_array.d_gspect_array_val;
}

// Appends a row of channel `ch` and kind `kind` to the rows of one record,
// stamped with its event and time; the row, for the caller to fill.
struct RowSink {
  uint32_t ev;
  time_stamp t;
  std::vector<DfRow>* rows;
  DfValuePool* pool;
  bool in_place;

  DfRow* operator()(const std::string& ch, const char* kind) const {
    DfRow& r = rows->emplace_back();
    r.event = ev;
    r.time = t;
    r.channel = ch;
    r.kind = kind;
    return &r;
  }

  // Sets the values of `r` to [v, v + n), in a kept buffer when there is one.
  template <typename T>
  void fill(DfRow* r, const T* v, size_t n) const {
    if (pool != nullptr) r->values = pool->take(n);
    r->values.assign(v, v + n);
  }
  // The same for single-precision values, which stay where they are when
  // the rows are made in place.
  void fill_floats(DfRow* r, const float* v, size_t n) const {
    r->single = true;
    if (!in_place) return fill(r, v, n);
    r->floats = v;
    r->nfloats = n;
  }
};

// One row per subchannel of a spectrum array, named by the subchannel's
// comment (the channel's name when it has none). `row(channel, kind)`
// appends a row; `get(i)` gives the i-th spectrum or null.
template <typename Get>
void spectrum_rows(int n, const std::string& name, const char* kind, const RowSink& row, Get get) {
  for (int i = 0; i < n; i++) {
    const auto* s = get(i);
    if (s == nullptr) continue;
    std::string c = bounded(s->comment.comment_val, s->comment.comment_len);
    DfRow* r = row(spectrum_channel(*s, c.empty() ? name : c, i), kind);
    r->attrs.push_back({"start", s->s_start});
    r->attrs.push_back({"inc", s->s_inc});
    spectrum_extra_attrs(*s, r);
    unsigned len = 0;
    const float* v = spectrum_values(*s, &len);
    row.fill_floats(r, v, len);
  }
}

// A row per value of a slow-data entry, each with its own event and time.
void slow_rows(const DfEntry& e, const RowSink& row) {
  for_each_slow_entry(reinterpret_cast<const kor5_daq_slow_data_header*>(e.slow.data()),
                      [&](const SlowEntry& s) {
                        DfRow* r = row(s.name, "slow");
                        r->event = s.event;
                        r->time = s.time;
                        r->single = true;
                        r->values.push_back(s.value);
                      });
}

void scalar_row(const EqData& d, const std::string& name, const RowSink& row) {
  DfRow* r = row(name, "scalar");
  r->ints = d.type() == DATA_INT;
  r->single = d.type() == DATA_FLOAT;
  const double v = r->ints ? d.get_int(0) : d.get_double(0);
  row.fill(r, &v, 1);
}

// A row per value of a block of named values: each row is named after its
// value, or after the block when the value has no name.
void ustr_rows(const EqData& d, const DfEntry& e, const RowSink& row) {
  const bool update = e.dtype == KOR5_UPD_BLOCK_2010;
  const int n = d.length();
  for (int i = 0; i < n; i++) {
    const USTR* u = d.get_ustr(i);
    if (u == nullptr) continue;
    std::string c = bounded(u->str_data.str_data_val, u->str_data.str_data_len);
    DfRow* r = row(c.empty() ? e.name : c, update ? "update" : "value");
    r->single = true;
    r->values.push_back(u->f1_data);
    r->attrs.push_back({"status", u->f2_data});
    if (update) r->attrs.push_back({"value_time", u->tm});
  }
}

// An image: its header and pixel sum, and the pixels themselves when
// `image_data` asks for them.
void image_row(const EqData& d, const std::string& name, bool image_data, const RowSink& row) {
  DfRow* r = row(name, "image");
  const IMH* h = d.get_image_header();
  const unsigned char* px = d.get_image_data();
  const int len = d.get_image_length();
  if (h) {
    r->attrs.push_back({"width", h->width});
    r->attrs.push_back({"height", h->height});
    r->attrs.push_back({"bpp", h->bpp});
    r->attrs.push_back({"frame", h->frame});
  }
  r->attrs.push_back({"bytes", len});
  const size_t bytes = px != nullptr && len > 0 ? static_cast<size_t>(len) : 0;
  r->attrs.push_back({"pixel_sum", static_cast<double>(pixel_sum(px, bytes))});
  r->ints = true;
  if (image_data && bytes > 0) row.fill(r, px, bytes);
}

}  // namespace

std::string df_printable(const std::string& s) { return printable(s); }

namespace {

// What a small kept buffer holds of memory, its handle included.
size_t small_cost(size_t cap) { return cap * sizeof(double) + sizeof(std::vector<double>); }

}  // namespace

std::vector<double> DfValuePool::take(size_t n) {
  if (n < kMinValues) {
    if (small_.empty()) return {};
    std::vector<double> v = std::move(small_.back());
    small_.pop_back();
    small_bytes_ -= small_cost(v.capacity());
    return v;
  }
  auto it = kept_.lower_bound(n);
  if (it == kept_.end()) return {};
  std::vector<double> v = std::move(it->second);
  kept_.erase(it);
  return v;
}

void DfValuePool::refill(std::vector<DfRow>* rows) {
  kept_.clear();
  for (DfRow& r : *rows) {
    const size_t cap = r.values.capacity();
    if (cap == 0) continue;
    r.values.clear();
    if (cap >= kMinValues) {
      kept_.emplace(cap, std::move(r.values));
    } else if (small_bytes_ + small_cost(cap) <= kMaxSmallBytes) {
      small_bytes_ += small_cost(cap);
      small_.push_back(std::move(r.values));
    }
  }
}

bool df_integer_attr(const std::string& name) {
  static const char* const kIntegers[] = {
      "groups", "group_size", "group_inc", "stat_mask", "status",    "value_time", "width",
      "height", "bpp",        "frame",     "bytes",     "pixel_sum", "type"};
  for (const char* n : kIntegers)
    if (name == n) return true;
  return false;
}

nlohmann::json df_statistics_json(const daq_server_stat& s) {
  auto list = [](const std::vector<char*>& l) {
    nlohmann::json a = nlohmann::json::array();
    for (const char* c : l)
      if (c) a.push_back(c);
    return a;
  };
  return {{"t_start_sec", s.t_start_sec},
          {"t_stop_sec", s.t_stop_sec},
          {"files", s.files},
          {"fids", s.fids},
          {"events", s.events},
          {"data_loc", s.data_loc},
          {"avail", s.avail},
          {"found_files", list(s.file_list)},
          {"not_found_channels", list(s.nf_chan_list)},
          {"not_found_files", list(s.nf_file_list)}};
}

std::string df_time_text(time_stamp t) {
  time_t s = static_cast<time_t>(t.timeup);
  struct tm tm;
  gmtime_r(&s, &tm);
  char b[64];
  snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.timelow % 1000000u);
  return b;
}

void df_entry_rows(uint32_t ev, time_stamp t, const DfEntry& e, bool image_data,
                   std::vector<DfRow>* rows, DfValuePool* pool, bool in_place) {
  const RowSink row{ev, t, rows, pool, in_place};
  if (!e.slow.empty()) {
    slow_rows(e, row);
    return;
  }
  const EqData* d = e.data;
  if (d == nullptr) return;
  const int n = d->length();
  switch (d->type()) {
    case DATA_INT:
    case DATA_FLOAT:
    case DATA_DOUBLE:
      scalar_row(*d, e.name, row);
      break;
    case DATA_A_FLOAT: {
      DfRow* r = row(e.name, "waveform");
      r->single = true;
      const float* v = d->get_float_array();
      if (v != nullptr && n > 0) row.fill_floats(r, v, static_cast<size_t>(n));
      break;
    }
    case DATA_A_INT: {
      DfRow* r = row(e.name, "int array");
      r->ints = true;
      const int* v = d->get_int_array();
      if (v != nullptr && n > 0) row.fill(r, v, static_cast<size_t>(n));
      break;
    }
    case DATA_A_TS_SPECTRUM:
      spectrum_rows(n, e.name, "spectrum", row, [d](int i) { return d->get_spectrum(i); });
      break;
    case DATA_A_TS_GSPECTRUM:
      spectrum_rows(n, e.name, "gspectrum", row, [d](int i) { return d->get_gspectrum(i); });
      break;
    case DATA_A_USTR:
      ustr_rows(*d, e, row);
      break;
    case DATA_IMAGE:
      image_row(*d, e.name, image_data, row);
      break;
    default: {
      DfRow* r = row(e.name, "other");
      r->attrs.push_back({"type", d->type()});
      break;
    }
  }
}

namespace {

void append_table_row(std::string* o, const DfRow& r, int max_table_values) {
  char b[160];
  std::string t;
  append_time(&t, r.time);
  snprintf(b, sizeof b, "%-8u %-27s ", r.event, t.c_str());
  o->append(b);
  const std::string ch = printable(r.channel);
  o->append(ch);
  if (ch.size() < 22) o->append(22 - ch.size(), ' ');
  snprintf(b, sizeof b, " %-10s %5zu  ", r.kind.c_str(), r.count());
  o->append(b);
  const size_t shown = max_table_values > 0 && r.count() > static_cast<size_t>(max_table_values)
                           ? static_cast<size_t>(max_table_values)
                           : r.count();
  append_values(o, r, shown, ' ', false);
  if (shown < r.count()) o->append(" ...");
  if (!r.attrs.empty() || r.has_bits) {
    if (shown > 0) o->append("  ");
    o->push_back('[');
    // Bit names come from the server's descriptions.
    std::string a;
    append_attrs(&a, r);
    o->append(r.has_bits ? printable(a) : a);
    o->push_back(']');
  }
  o->push_back('\n');
}

// Rows [from, to) in form `fmt`, without a header.
void append_rows(std::string* o, DfFormat fmt, const std::vector<DfRow>& rows, size_t from,
                 size_t to, int max_table_values) {
  for (size_t i = from; i < to; i++) {
    if (fmt == DF_JSON)
      append_json_row(o, rows[i]);
    else if (fmt == DF_CSV)
      append_csv_row(o, rows[i]);
    else
      append_table_row(o, rows[i], max_table_values);
  }
}

// Many rows with many values between them (a batch of waveforms) are
// formatted in parts, contiguous runs of rows of about equal numbers of
// values, on the format threads; the parts' texts are written in order.
// -1 when the rows are too few or too small for that to pay; else 0, or 1
// when writing failed.
int write_rows_in_parts(FILE* f, DfFormat fmt, const std::vector<DfRow>& rows,
                        int max_table_values) {
  if (rows.size() < 2 || FormatPool::in_part()) return -1;
  size_t total = 0;
  for (const DfRow& r : rows) total += r.count() + 8;  // a row's fields count too
  // A part of rows is handed over whole, and is worth it from a few
  // thousand values.
  const size_t kRowsPiece = 4096;
  const size_t parts = std::min({total / kRowsPiece, rows.size(), FormatPool::get().width()});
  if (parts < 2) return -1;
  std::vector<size_t> from(parts + 1, rows.size());
  from[0] = 0;
  size_t k = 1, acc = 0;
  for (size_t i = 0; i < rows.size() && k < parts; i++) {
    acc += rows[i].count() + 8;
    if (acc >= total * k / parts) from[k++] = i + 1;
  }
  // The caller's own texts: a part on another thread must not name the
  // thread-local itself, which would be that thread's.
  thread_local std::vector<std::string> mine;
  std::vector<std::string>& texts = mine;
  texts.resize(parts);
  FormatPool::get().run(parts, [&](size_t p) {
    texts[p].clear();
    append_rows(&texts[p], fmt, rows, from[p], from[p + 1], max_table_values);
  });
  for (size_t p = 0; p < parts; p++)
    if (fwrite(texts[p].data(), 1, texts[p].size(), f) != texts[p].size()) return 1;
  return 0;
}

}  // namespace

namespace {

// The header line of the table and CSV forms before the first row.
void append_header(std::string* o, DfFormat fmt, bool* header_done) {
  if (*header_done || fmt == DF_JSON) return;
  if (fmt == DF_CSV) {
    o->append("event,time,channel,kind,count,values,attributes,units,subchannel\n");
  } else {
    char b[160];
    snprintf(b, sizeof b, "%-8s %-27s %-22s %-10s %5s  %s\n", "EVENT", "TIME (UTC)", "CHANNEL",
             "KIND", "N", "VALUES");
    o->append(b);
  }
  *header_done = true;
}

}  // namespace

bool df_write_rows(FILE* f, DfFormat fmt, const std::vector<DfRow>& rows, bool* header_done,
                   int max_table_values) {
  // One buffer for the lifetime of the thread: a record's text is made in
  // place and written at once, with no allocation once it has grown.
  thread_local std::string out;
  out.clear();
  if (!rows.empty()) append_header(&out, fmt, header_done);
  if (!out.empty() && fwrite(out.data(), 1, out.size(), f) != out.size()) return false;
  const int parted = write_rows_in_parts(f, fmt, rows, max_table_values);
  if (parted >= 0) return parted == 0;
  out.clear();
  append_rows(&out, fmt, rows, 0, rows.size(), max_table_values);
  return out.empty() || fwrite(out.data(), 1, out.size(), f) == out.size();
}

// A batch and whether its text is made. Guarded by mu_: ready.
struct DfBatchQueue::Slot {
  DfBatch batch;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
};

DfBatchQueue::DfBatchQueue(DfFormat fmt, int max_table_values)
    : fmt_(fmt), max_values_(max_table_values) {}

DfBatchQueue::~DfBatchQueue() {
  while (oldest() != nullptr) pop();
}

DfBatch* DfBatchQueue::fresh() {
  if (filling_ == nullptr) {
    if (spare_.empty()) {
      filling_ = std::make_unique<Slot>();
    } else {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  filling_->batch.rows.clear();
  filling_->batch.held.clear();
  filling_->batch.text.clear();
  return &filling_->batch;
}

void DfBatchQueue::start(DfBatch* b, bool* header_done) {
  if (filling_ == nullptr || b != &filling_->batch) return;
  Slot* s = filling_.get();
  work_.push_back(std::move(filling_));
  if (!b->rows.empty()) append_header(&b->text, fmt_, header_done);
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->ready = false;
  }
  const DfFormat fmt = fmt_;
  const int max_values = max_values_;
  FormatPool::get().post([s, fmt, max_values] {
    append_rows(&s->batch.text, fmt, s->batch.rows, 0, s->batch.rows.size(), max_values);
    std::lock_guard<std::mutex> l(s->mu);
    s->ready = true;
    s->cv.notify_all();
  });
}

DfBatch* DfBatchQueue::oldest() {
  if (work_.empty()) return nullptr;
  Slot* s = work_.front().get();
  std::unique_lock<std::mutex> l(s->mu);
  s->cv.wait(l, [s] { return s->ready; });
  return &s->batch;
}

bool DfBatchQueue::oldest_ready() {
  if (work_.empty()) return false;
  Slot* s = work_.front().get();
  std::lock_guard<std::mutex> l(s->mu);
  return s->ready;
}

void DfBatchQueue::pop() {
  if (work_.empty()) return;
  spare_.push_back(std::move(work_.front()));
  work_.pop_front();
}

size_t DfBatchQueue::depth() { return 2 * FormatPool::get().width(); }

bool df_write_descriptions(FILE* f, DfFormat fmt, const std::vector<chan_descr_2010*>& list) {
  if (fmt == DF_TABLE && fprintf(f, "%-14s %-6s %-16s %6s %8s %-7s %s\n", "CHANNEL", "BLOCK",
                                 "TYPE", "LENGTH", "RATE/Hz", "UNITS", "DESCRIPTION") < 0)
    return false;
  if (fmt == DF_CSV &&
      fprintf(f, "channel,block_type,type,length,rate,units,description,subchannels,bits\n") < 0)
    return false;
  for (const chan_descr_2010* d : list) {
    if (d == nullptr) continue;
    std::string subs, bits;
    for (const std::string& s : d->subchannels) subs += (subs.empty() ? "" : " ") + s;
    for (const bit_descr* b : d->bits)
      if (b)
        bits += (bits.empty() ? "" : " ") + std::to_string(b->bit) + "=" +
                bounded(b->name, sizeof b->name);
    const std::string name = bounded(d->name, sizeof d->name);
    const std::string type = bounded(d->type_name, sizeof d->type_name);
    const std::string units = bounded(d->units, sizeof d->units);
    const std::string descr = bounded(d->descr, sizeof d->descr);
    int rc;
    if (fmt == DF_JSON) {
      nlohmann::json j;
      j["channel"] = name;
      j["block_type"] = d->dtype;
      j["device_type"] = d->devtype;
      j["type"] = type;
      j["length"] = d->length;
      j["rate"] = d->rate;
      j["units"] = units;
      j["description"] = descr;
      j["subchannels"] = d->subchannels;
      nlohmann::json jb = nlohmann::json::array();
      for (const bit_descr* b : d->bits)
        if (b)
          jb.push_back({{"bit", b->bit},
                        {"name", bounded(b->name, sizeof b->name)},
                        {"description", bounded(b->descr, sizeof b->descr)}});
      j["bits"] = jb;
      rc = fprintf(f, "%s\n", json_line(j).c_str());
    } else if (fmt == DF_CSV) {
      rc = fprintf(f, "%s,%d,%s,%d,%g,%s,%s,%s,%s\n", csv_field(name).c_str(), d->dtype,
                   csv_field(type).c_str(), d->length, d->rate, csv_field(units).c_str(),
                   csv_field(descr).c_str(), csv_field(subs).c_str(), csv_field(bits).c_str());
    } else {
      rc = fprintf(f, "%-14s %-6d %-16s %6d %8g %-7s %s\n", printable(name).c_str(), d->dtype,
                   printable(type).c_str(), d->length, d->rate,
                   units.empty() ? "-" : printable(units).c_str(), printable(descr).c_str());
      if (rc >= 0 && !subs.empty())
        rc = fprintf(f, "%14s subchannels: %s\n", "", printable(subs).c_str());
      if (rc >= 0 && !bits.empty()) rc = fprintf(f, "%14s bits: %s\n", "", printable(bits).c_str());
    }
    if (rc < 0) return false;
  }
  return true;
}

bool df_write_statistics(FILE* f, DfFormat fmt, const daq_server_reply& rep) {
  const daq_server_stat& s = rep.stat;
  auto list = [](const std::vector<char*>& l) {
    std::vector<std::string> v;
    for (const char* c : l)
      if (c) v.push_back(c);
    return v;
  };
  time_stamp t0{static_cast<uint32_t>(s.t_start_sec), 0};
  time_stamp t1{static_cast<uint32_t>(s.t_stop_sec), 0};
  const std::string from = s.t_start_sec >= 0 ? df_time_text(t0) : "-";
  const std::string to = s.t_stop_sec >= 0 ? df_time_text(t1) : "-";
  if (fmt == DF_JSON) {
    nlohmann::json j = df_statistics_json(s);
    j["t_start"] = from;
    j["t_stop"] = to;
    j["reason"] = rep.reason;
    return fprintf(f, "%s\n", json_line(j).c_str()) >= 0;
  }
  if (fmt == DF_CSV) {
    std::string out = "key,value\n";
    out += "t_start_sec," + std::to_string(s.t_start_sec) + "\n";
    out += "t_stop_sec," + std::to_string(s.t_stop_sec) + "\n";
    out += "files," + std::to_string(s.files) + "\n";
    out += "fids," + std::to_string(s.fids) + "\n";
    out += "events," + std::to_string(s.events) + "\n";
    out += "data_loc," + std::to_string(s.data_loc) + "\n";
    out += "avail," + std::to_string(s.avail) + "\n";
    for (const std::string& x : list(s.file_list)) out += "found_file," + csv_field(x) + "\n";
    for (const std::string& x : list(s.nf_chan_list))
      out += "not_found_channel," + csv_field(x) + "\n";
    for (const std::string& x : list(s.nf_file_list))
      out += "not_found_file," + csv_field(x) + "\n";
    return fputs(out.c_str(), f) >= 0;
  }
  std::string out;
  char b[256];
  snprintf(b, sizeof b, "time span:     %s .. %s (%d .. %d)\n", from.c_str(), to.c_str(),
           s.t_start_sec, s.t_stop_sec);
  out += b;
  snprintf(b, sizeof b, "files:         %d (file ids %d)\nevents:        %d\n", s.files, s.fids,
           s.events);
  out += b;
  snprintf(b, sizeof b, "data location: 0x%X\navailable:     %d\n",
           static_cast<unsigned>(s.data_loc), s.avail);
  out += b;
  for (const std::string& x : list(s.file_list)) out += "found file:    " + printable(x) + "\n";
  for (const std::string& x : list(s.nf_chan_list))
    out += "not found channel: " + printable(x) + "\n";
  for (const std::string& x : list(s.nf_file_list))
    out += "not found file:    " + printable(x) + "\n";
  return fputs(out.c_str(), f) >= 0;
}

// Columns of one request's records: what a fetch hands to numpy.
//
// Every value goes from the cache's container straight into a column
// buffer: one copy, no Python object per value. A buffer is an anonymous
// mapping that grows and shrinks with mremap, so growth never copies and
// never holds the old and the new block at once, and pages reserved but
// never written cost no memory. numpy takes the mapping over when the
// fetch ends (see to_array in _core.cc).
#ifndef ARCHIVEFEED_PY_COLUMNS_H
#define ARCHIVEFEED_PY_COLUMNS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eq_client.h"
#include "eq_data_cache.h"

namespace afpy {

// A growable byte buffer on its own mapping. Not copyable; moving hands the
// mapping over.
class MapBuffer {
 public:
  MapBuffer() = default;
  ~MapBuffer();
  MapBuffer(const MapBuffer&) = delete;
  MapBuffer& operator=(const MapBuffer&) = delete;
  MapBuffer(MapBuffer&& o) noexcept;
  MapBuffer& operator=(MapBuffer&& o) noexcept;

  // Room for at least `bytes`; throws std::bad_alloc when the mapping
  // cannot grow.
  void reserve(size_t bytes);
  // Appends `n` bytes from `p` (zeros when `p` is null).
  char* append(const void* p, size_t n);
  // Appends `n` bytes left as they are (the caller writes them all).
  char* grow(size_t n);
  // Shrinks the mapping to the bytes held.
  void shrink();
  // Gives the mapping up: the caller unmaps `*cap` bytes at the result.
  char* release(size_t* cap);

  char* data() const { return p_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  void set_size(size_t n) { len_ = n; }

  // Gives a mapping back: kept for a later buffer while the pool has room
  // (see _columns.cc), else unmapped. Any thread.
  static void unmap(char* p, size_t cap);
  // Unmaps every kept mapping; returns their bytes.
  static size_t release_pool();

 private:
  char* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// What a column holds, one row per event.
enum ColumnKind {
  KIND_SCALAR,
  KIND_WAVEFORM,   // plain arrays (floats or ints)
  KIND_SPECTRUM,   // one subchannel of a time-stamped spectrum array
  KIND_GSPECTRUM,  // one subchannel of a generic spectrum array
  KIND_IMAGE,
  KIND_VALUE,   // one name of a name/value block
  KIND_UPDATE,  // one value of an update block
  KIND_SLOW,    // one value of a slow data block
};

const char* kind_name(ColumnKind k);

// A record's time stamp in microseconds since the epoch.
int64_t micros(time_stamp t);

// Per-event numbers beside the values (a spectrum's start and increment, a
// pair's status), float64 or, for times in seconds, int64.
struct Extra {
  std::string name;
  bool seconds = false;  // int64 seconds since the epoch, else float64
  MapBuffer buf;
};

struct Column {
  std::string name;
  ColumnKind kind = KIND_SCALAR;
  std::string dtype;             // numpy type string of one sample: "<f4", "|u1", ...
  size_t item = 0;               // bytes per sample
  std::vector<size_t> shape;     // shape of one row (empty for scalars)
  size_t rows = 0;
  MapBuffer event;   // int64
  MapBuffer time;    // int64 microseconds since the epoch, UTC
  MapBuffer values;  // rows * row_bytes()
  std::vector<Extra> extras;
  std::map<std::string, double> attrs;  // from the first row

  size_t row_samples() const {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return n;
  }
  size_t row_bytes() const { return row_samples() * item; }
  Extra* extra(const char* nm, bool seconds = false);
};

// Gathers the records of one request into columns.
class Collector {
 public:
  // `expect_rows`: rows a full-rate channel will have (the reply's event
  // count), reserved up front; `lo_us`/`hi_us`: records outside
  // [lo_us, hi_us) are dropped (a time range given to a fraction of a
  // second; the server selects whole seconds). hi_us 0: no upper bound.
  Collector(size_t expect_rows, int64_t lo_us, int64_t hi_us);

  // Adds every entry of one record. REQUIRES: the cache lock (the record
  // is read in place). Returns false when the record was dropped by time.
  bool add_record(const eq_data_cache_record* rec);
  // The two halves of add_record, for a caller that copies some entries
  // after releasing the lock: whether the record's time is in range (and
  // then it counts), and one entry of it.
  bool accept(const eq_data_cache_record* rec);
  void add_entry(const char* name, size_t name_max, const EqData_dtype* d, uint32_t ev,
                 int64_t t_us);

  size_t records() const { return records_; }
  size_t bytes() const { return bytes_; }
  std::vector<std::unique_ptr<Column>>& columns() { return order_; }
  // Entries of a kind no column holds (counted, not lost silently).
  size_t skipped() const { return skipped_; }

 private:
  Column* column(const std::string& name, ColumnKind kind, const char* dtype, size_t item,
                 const std::vector<size_t>& shape);
  // Starts a row: event and time appended, room for the values; returns
  // where the row's values go. Adapts the column to a row of another shape.
  char* begin_row(Column* c, const std::vector<size_t>& shape, uint32_t ev, int64_t t_us);
  void widen(Column* c, const std::vector<size_t>& shape);
  void add_container(const std::string& name, int dtype, const EqData* d, uint32_t ev,
                     int64_t t_us);
  void add_slow(kor5_daq_slow_data_header* sl);
  template <typename S>
  void add_spectra(const std::string& name, const EqData* d, ColumnKind kind, uint32_t ev,
                   int64_t t_us);

  size_t expect_;
  int64_t lo_us_, hi_us_;
  size_t records_ = 0;
  size_t bytes_ = 0;
  size_t skipped_ = 0;
  std::map<std::string, Column*> by_name_;
  std::vector<std::unique_ptr<Column>> order_;
};

}  // namespace afpy

#endif

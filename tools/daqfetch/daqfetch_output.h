// daqfetch's records and their output forms (table, CSV, JSON lines).
#ifndef DAQFETCH_OUTPUT_H
#define DAQFETCH_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "eq_client.h"
#include "kor5_event_layout.h"

struct chan_descr_2010;
struct daq_server_reply;
struct daq_server_stat;

enum DfFormat { DF_TABLE = 0, DF_CSV = 1, DF_JSON = 2 };

// One line of output: one channel (or subchannel, pair, slow value) of one
// event.
struct DfRow {
  uint32_t event = 0;
  time_stamp time{0, 0};
  std::string channel;
  std::string kind;   // scalar, waveform, int array, spectrum, gspectrum, ...
  bool ints = false;  // values are integers
  // Values are single precision: each is written as the shortest text that
  // reads back as the same float (a double gets the shortest text that reads
  // back as the same double).
  bool single = false;
  std::vector<double> values;
  // Single-precision values read where their container holds them, in
  // place of `values` (df_entry_rows with `in_place`): a waveform's,
  // which its batch keeps until the text is made. Copying them to doubles
  // first cost the thread that gathers the rows more than all else it does
  // for them, as it reads the container another core filled and writes
  // twice the bytes for a third core to read.
  const float* floats = nullptr;
  size_t nfloats = 0;
  std::vector<std::pair<std::string, double>> attrs;  // start, inc, width, ...
  // From the channel's description, when there is one: its units, the name
  // the channel list gives this row's subchannel, and (has_bits) the names
  // of the status bits set in the first value.
  std::string units;
  std::string subchannel;
  bool has_bits = false;
  std::vector<std::string> bits;

  size_t count() const { return floats != nullptr ? nfloats : values.size(); }
  double value(size_t i) const { return floats != nullptr ? floats[i] : values[i]; }
};

// One channel of a record as taken out of the cache (a copy the caller owns).
struct DfEntry {
  std::string name;
  int dtype = 0;
  int devtype = 0;
  EqData* data = nullptr;  // owned copy, or null
  std::vector<char> slow;  // copy of a slow data block, or empty
};

// The value buffers of rows already written, for the rows of the next
// batches to fill: a waveform of a million values would otherwise cost an
// 8 MB allocation, and its page faults, in every record, and every small
// row an allocation and a free. Big buffers are kept only from the last
// batch, so that they hold no more than it held; small ones (below
// kMinValues) from any batch, up to kMaxSmallBytes of them together.
class DfValuePool {
 public:
  static constexpr size_t kMinValues = 1024;
  static constexpr size_t kMaxSmallBytes = size_t{8} << 20;

  // An empty buffer for `n` values: for a big row the smallest kept big
  // one that has room for them, else a new one; for a small row the last
  // small one kept (which the values may still have to grow), else a new
  // one.
  std::vector<double> take(size_t n);
  // Keeps the value buffers of `rows` (the rows are left without values):
  // the big ones in place of those kept before.
  void refill(std::vector<DfRow>* rows);
  size_t size() const { return kept_.size() + small_.size(); }

 private:
  std::multimap<size_t, std::vector<double>> kept_;  // big ones, by capacity
  std::vector<std::vector<double>> small_;
  size_t small_bytes_ = 0;
};

// Turns one entry of event `ev` at `t` into rows (appended to `rows`).
// With `image_data` the pixels of an image are its values. Long values are
// written into buffers from `pool` when one is given. With `in_place` the
// rows of float arrays (waveforms, spectra) point at the values in the
// entry's container (DfRow::floats), which must then outlive the rows.
void df_entry_rows(uint32_t ev, time_stamp t, const DfEntry& e, bool image_data,
                   std::vector<DfRow>* rows, DfValuePool* pool = nullptr, bool in_place = false);

// True for the attributes that are integers by nature (sizes, counts,
// status words, times in seconds), which JSON writes as integers.
bool df_integer_attr(const std::string& name);

// `s` with every control byte shown as \xNN: the form for any text from a
// server or peer that goes to a terminal.
std::string df_printable(const std::string& s);

// "2026-01-15T09:00:00.500000Z" (UTC).
std::string df_time_text(time_stamp t);

// Writes rows in the chosen form, in their order, each whole; many rows with
// many values between them (and a long row's values) are formatted on up to
// 4 cores. Not for two threads at once on one `f`. The table and
// CSV forms write a header line before the first row (`header_done` tracks
// that across calls). Numbers are the shortest text that reads back as the
// same value; whole numbers as integers (in JSON as n.0 unless `ints`, or
// the attribute is a count, size or status, df_integer_attr). CSV and JSON
// carry the units and the subchannel's name; decoded bits go with the
// attributes (JSON: "bits" as a list).
// `max_table_values` bounds the values shown per table row (0: all).
// The table shows control bytes of names (here and in the descriptions and
// statistics below) as \xNN, so that no name can act on the terminal.
// Returns false when writing failed.
bool df_write_rows(FILE* f, DfFormat fmt, const std::vector<DfRow>& rows, bool* header_done,
                   int max_table_values);

// A batch of rows and, once formatted, their text; `before` is the
// caller's own (what it had counted before the batch).
struct DfBatch {
  std::vector<DfRow> rows;
  // The containers whose values rows point at (DfRow::floats); the caller
  // takes them back once the text is made.
  std::vector<std::unique_ptr<EqData>> held;
  std::string text;
  long before[4] = {0, 0, 0, 0};
};

// Formats batches of rows into their texts on the format threads while the
// caller gathers the next ones; the caller takes the texts back in the
// order it started the batches, and writes them. The texts are those
// df_write_rows writes for the same rows. For one thread (the caller's);
// the queue owns its batches.
class DfBatchQueue {
 public:
  DfBatchQueue(DfFormat fmt, int max_table_values);
  // Waits until no batch is in work.
  ~DfBatchQueue();
  DfBatchQueue(const DfBatchQueue&) = delete;
  DfBatchQueue& operator=(const DfBatchQueue&) = delete;

  // An empty batch to fill, then to start (the same one again until then).
  DfBatch* fresh();
  // Starts making the text of `b` (from fresh), after the header of the
  // form when `*header_done` is false and `b` has rows (then sets it).
  void start(DfBatch* b, bool* header_done);
  // The oldest batch started, once its text is made (waits for that); null
  // when none is in work. It stays in the queue until pop().
  DfBatch* oldest();
  // True when there is a batch in work and the oldest one's text is made
  // (oldest() would not wait).
  bool oldest_ready();
  // Takes the oldest batch out of the queue, for fresh() to give again.
  void pop();
  // Batches started and not popped.
  size_t in_work() const { return work_.size(); }
  // Batches worth having in work at once: two per format thread (the
  // caller's counted), so that a thread that finishes finds the next one
  // waiting while the oldest is written.
  static size_t depth();

 private:
  struct Slot;
  DfFormat fmt_;
  int max_values_;
  std::deque<std::unique_ptr<Slot>> work_;  // started, oldest first
  std::vector<std::unique_ptr<Slot>> spare_;
  std::unique_ptr<Slot> filling_;  // the batch fresh() gave, until started
};

// The counts and lists of a reply's statistics as one JSON object, the form
// both the statistics output and the run's manifest use.
nlohmann::json df_statistics_json(const daq_server_stat& s);

// Channel descriptions and reply statistics in the chosen form.
bool df_write_descriptions(FILE* f, DfFormat fmt, const std::vector<chan_descr_2010*>& list);
bool df_write_statistics(FILE* f, DfFormat fmt, const daq_server_reply& rep);

#endif

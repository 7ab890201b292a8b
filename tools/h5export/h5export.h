// Streams archive records into one self-describing HDF5 file: a group per
// channel (and per subchannel or name/value pair, named as daqfetch's rows
// name them) with chunked, extendible, compressed `event`, `time` and
// `values` datasets, slow values under /slow, and the run's manifest and
// completion status on the root. docs/HDF5.md describes the layout.
//
// Records are buffered one chunk per dataset and written as chunks fill, so
// that memory stays bounded whatever the range. One writer belongs to one
// thread at a time (its buffers are not locked); several writers may run in
// several threads, since the distribution's HDF5 library is built
// thread-safe and serialises its own calls.
#ifndef H5EXPORT_H
#define H5EXPORT_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kor5_event_layout.h"

class EqData;

// One channel of a record: a container or a slow data block (its length is
// in its header), as the cache holds them and get_monitor hands them out.
struct H5xEntry {
  std::string name;  // the cache entry's channel name
  int dtype = 0;     // block type
  const EqData* data = nullptr;
  const void* slow = nullptr;
};

// What the reply or a channel-list request says about a channel.
struct H5xDescription {
  std::string name;
  std::string units;
  std::string description;
  std::vector<std::string> subchannels;
};

enum H5xCompression {
  H5X_NONE = 0,
  H5X_GZIP = 1,          // deflate level 1
  H5X_SHUFFLE_GZIP = 2,  // byte shuffle, then deflate level 1
};

struct H5xOptions {
  H5xCompression compression = H5X_SHUFFLE_GZIP;
  // Bytes a chunk aims at; a row larger than this is a chunk of its own.
  size_t chunk_bytes = 256 * 1024;
  // And holds at most this many rows.
  size_t max_chunk_rows = 1024;
  // The file is brought to a readable state (buffers written, HDF5 flushed)
  // at least this often while records arrive. 0: only at the end.
  int flush_seconds = 5;
};

// Element types of the column interface.
enum H5xType { H5X_U8, H5X_U16, H5X_U32, H5X_I32, H5X_I64, H5X_F32, H5X_F64 };

// One per-row number beside the values (a status, a frame number).
struct H5xArray {
  std::string name;
  H5xType type = H5X_F32;
  const void* data = nullptr;  // `rows` elements
};

// Rows of one channel already in columns (what a fetch into arrays holds),
// for append_rows. The arrays are C-ordered and read during the call only.
struct H5xRows {
  std::string name;   // channel, subchannel or pair name
  std::string kind;   // "scalar", "waveform", "int array", "spectrum", ...
  bool slow = false;  // a slow block value: under /slow
  size_t rows = 0;
  const int64_t* event = nullptr;
  const int64_t* time_us = nullptr;  // microseconds since the epoch, UTC
  H5xType type = H5X_F32;
  std::vector<size_t> shape;  // of one row; empty for scalars
  const void* values = nullptr;
  std::vector<std::pair<std::string, double>> attrs;  // start, inc, ...
  std::vector<std::pair<std::string, int64_t>> ints;  // width, height, bpp, ...
  std::vector<H5xArray> extras;
};

struct H5xStats {
  uint64_t records = 0;         // records written
  uint64_t rows = 0;            // rows over all groups
  uint64_t skipped = 0;         // entries of a kind the file has no form for
  uint64_t groups = 0;          // groups made
  uint64_t value_bytes = 0;     // payload bytes handed to HDF5
  uint64_t buffered_bytes = 0;  // bytes buffered now
  uint64_t max_buffered_bytes = 0;
  uint64_t flushes = 0;
};

class H5Export {
 public:
  H5Export();
  // Ends the file as incomplete when finish() was not called.
  ~H5Export();
  H5Export(const H5Export&) = delete;
  H5Export& operator=(const H5Export&) = delete;

  // Creates `path`, marked incomplete until finish(). Without `force` an
  // existing path is refused and left alone; with it, it is replaced.
  // True on success; else error() says why in one line.
  bool create(const std::string& path, bool force, const H5xOptions& opt = H5xOptions());

  // Units and descriptions for the channels; applies to groups made before
  // and after the call.
  void set_descriptions(const std::vector<H5xDescription>& d);

  // Appends one record (event `ev` at `t`). True on success. After the
  // first failure every call fails and error() keeps the first fault.
  bool write(uint32_t ev, time_stamp t, const H5xEntry* e, size_t n);

  // Appends rows of one channel given as columns; the group, its layout and
  // its splits are those write() gives the same rows. True on success.
  bool append_rows(const H5xRows& rows);

  // The run's manifest (JSON text) and the request document as sent, kept
  // as root attributes; rewritten on every call.
  bool set_manifest(const std::string& json);
  bool set_request(const std::string& xml);

  // Writes every buffer out and flushes the file. True on success.
  bool flush();

  // Ends the file. Marks it "complete" only when `complete` is true and
  // everything, that mark included, reached the file; otherwise
  // "incomplete" with `reason` (or the write fault). True when the file was
  // closed complete. Safe to call twice (the second call does nothing).
  bool finish(bool complete, const std::string& reason);

  bool is_open() const;
  bool failed() const;
  const std::string& error() const;
  H5xStats stats() const;

  struct Series;
  struct Row;
  struct EntryRows;

 private:
  Series* series_of(Row& r, const std::string& base);
  bool append_parts(Series* s, const void* const* parts, size_t np);
  bool maybe_flush();
  Series* series_for(const std::string& key, const std::string& name, bool slow);
  bool append_entry(uint32_t ev, int64_t t_us, const H5xEntry& e);
  bool fail(const std::string& what);
  bool set_root_text(const char* attr, const std::string& text);
  void describe(Series* s);

  int64_t file_ = -1;  // hid_t
  int64_t slow_group_ = -1;
  std::string path_;
  H5xOptions opt_;
  bool failed_ = false;
  bool finished_ = true;
  std::string error_;
  H5xStats stats_;
  std::map<std::string, std::unique_ptr<Series>> series_;  // by variant key
  std::map<std::string, int> parts_;                       // groups per channel name
  std::map<std::string, H5xDescription> descr_;            // by channel or subchannel
  std::chrono::steady_clock::time_point last_flush_;
  std::unique_ptr<EntryRows> entry_rows_;  // made on first use, kept for reuse
};

// The group name for a channel name: '/' and '%' are written %2F and %25,
// and names HDF5 cannot hold (".", empty) or that the file uses itself
// ("slow" at the root) are escaped the same way.
std::string h5x_link_name(const std::string& channel, bool top_level);

#endif

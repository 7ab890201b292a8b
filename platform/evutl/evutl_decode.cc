// Decoders of the block payloads and slow data blocks documented in
// kor5_evutl.h. Nothing here trusts a count: every offset is checked against
// the block's ldata (or the slow block's data_length) in 64-bit arithmetic
// before it is read.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "evutl_format.h"
#include "kor5_evutl.h"

using kor5fmt::rd;

namespace {

// Payload of a channel block, after its length has been checked.
struct Block {
  // Points into the caller's block; nothing is copied.
  const char* pl;  // first payload byte
  uint64_t len;    // payload bytes
  // The device part of the type word is already split off.
  int32_t type;    // block type from the type word
};

// Splits a block into type and payload. The length comes from ldata alone, and every later bound
// rests on it, so the caller must pass memory that really extends that far.
bool open_block(const kor5_serv_block_subhead_2010* sub, Block* b) {
  if (sub == nullptr) return false;
  int32_t ldata = rd<int32_t>(sub, offsetof(kor5_serv_block_subhead_2010, ldata));
  // A smaller ldata would make the subtraction below wrap round to a huge payload length.
  if (ldata < KOR5_SUBHEAD_SIZE) return false;
  int32_t dev;
  kor5_split_type_word(rd<int32_t>(sub, offsetof(kor5_serv_block_subhead_2010, dtype)), &b->type,
                       &dev);
  b->pl = reinterpret_cast<const char*>(sub) + KOR5_SUBHEAD_SIZE;
  b->len = static_cast<uint64_t>(ldata) - KOR5_SUBHEAD_SIZE;
  return true;
}

bool aligned4(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

// ROI subchannel counts, changeable by the test switch.
std::atomic<int> g_roi_count[2] = {{2}, {3}};
// Shared by both ROI types: the two-channel type uses the first two names, the other all three.
const char* const kRoiNames[] = {"PROJ_X", "PROJ_Y", "SUM"};
// Must equal the initial values of g_roi_count and must not exceed the number of names in
// kRoiNames.
constexpr int kRoiDefault[2] = {2, 3};
constexpr int kTestNames = 1024;

// Names for subchannels that exist only through the test switch. Eight bytes just hold the longest
// one, SUB1023 with its terminator, so raising kTestNames beyond 10000 needs a wider field.
struct TestNames {
  char name[kTestNames][8];
  TestNames() {
    for (int i = 0; i < kTestNames; i++) snprintf(name[i], sizeof name[i], "SUB%03d", i);
  }
};

// Index into g_roi_count and kRoiDefault, or -1 for a type that has no configurable count.
int roi_slot(int block_type) {
  if (block_type == KOR5_BLOCK_IMG_ROI2) return 0;
  if (block_type == KOR5_BLOCK_IMG_ROI3) return 1;
  return -1;
}

// Where a spectrum subchannel lies in its block.
struct SpectLoc {
  float start = 0;
  float inc = 0;
  int points = 0;  // samples per group
  // Spectra without groups keep these defaults: one group, group_inc 0 and no statistics.
  int groups = 1;
  float group_inc = 0;
  const char* samples = nullptr;
  const char* stat = nullptr;  // statistics table (type 27)
};

// A plain spectrum (type 25): its one subchannel, after a fixed head.
bool locate_plain_spect(const Block& b, int index, SpectLoc* loc) {
  if (index != 0 || b.len < kor5fmt::kSpectHead) return false;
  int32_t points = rd<int32_t>(b.pl, 8);
  int32_t nsub = rd<int32_t>(b.pl, 12);
  if (points < 0 || nsub != KOR5_SPECT_NSUB) return false;
  // Multiplied in 64 bits, since the byte count of a large points value does not fit 32. The head
  // size was checked above, so the subtraction below cannot wrap.
  uint64_t need = static_cast<uint64_t>(nsub) * static_cast<uint64_t>(points) * 4;
  if (need > b.len - kor5fmt::kSpectHead) return false;
  loc->start = rd<float>(b.pl, 0);
  loc->inc = rd<float>(b.pl, 4);
  loc->points = points;
  loc->samples = b.pl + kor5fmt::kSpectHead;
  return true;
}

// An image's regions of interest: a table of entries, then the samples.
bool locate_roi(const Block& b, int index, SpectLoc* loc) {
  if (b.len < 4) return false;
  int32_t nsub = rd<int32_t>(b.pl, 0);
  if (nsub < 0 || index >= nsub) return false;
  // Three subchannels need 4 + 3 * 16 = 52 bytes. The table must fit before any entry in it is
  // read.
  uint64_t table = 4 + static_cast<uint64_t>(nsub) * kor5fmt::kRoiEntry;
  if (table > b.len) return false;
  const char* e = b.pl + 4 + static_cast<uint64_t>(index) * kor5fmt::kRoiEntry;
  int32_t points = rd<int32_t>(e, 8);
  int32_t first = rd<int32_t>(e, 12);
  if (points < 0 || first < 0) return false;
  // first and points count samples after the table: first = 100 with points = 50 needs 600 bytes
  // there. Only the range is checked; subchannels may overlap or leave gaps.
  uint64_t end = (static_cast<uint64_t>(first) + static_cast<uint64_t>(points)) * 4;
  if (end > b.len - table) return false;
  loc->start = rd<float>(e, 0);
  loc->inc = rd<float>(e, 4);
  loc->points = points;
  loc->samples = b.pl + table + static_cast<uint64_t>(first) * 4;
  return true;
}

// A group spectrum (type 27): entries, their statistics, then the samples.
bool locate_gspect(const Block& b, int index, SpectLoc* loc) {
  if (b.len < 4) return false;
  int32_t nsub = rd<int32_t>(b.pl, 0);
  if (nsub < 0 || index >= nsub) return false;
  uint64_t entries = 4 + static_cast<uint64_t>(nsub) * kor5fmt::kGSpectEntry;
  uint64_t table = entries + static_cast<uint64_t>(nsub) * kor5fmt::kGSpectStat;
  if (table > b.len) return false;
  const char* e = b.pl + 4 + static_cast<uint64_t>(index) * kor5fmt::kGSpectEntry;
  int32_t groups = rd<int32_t>(e, 8);
  int32_t group_size = rd<int32_t>(e, 12);
  int32_t first = rd<int32_t>(e, 20);
  if (groups < 0 || group_size < 0 || first < 0) return false;
  uint64_t count = static_cast<uint64_t>(groups) * static_cast<uint64_t>(group_size);
  // 2^30 samples are 4 GiB, more than a 32-bit ldata can describe, so a larger product is refused
  // before it is used further.
  if (count > (1u << 30)) return false;
  uint64_t end = (static_cast<uint64_t>(first) + count) * 4;
  if (end > b.len - table) return false;
  // The statistics table is handed out as records: it must be aligned.
  if (!aligned4(b.pl)) return false;
  loc->start = rd<float>(e, 0);
  loc->inc = rd<float>(e, 4);
  loc->groups = groups;
  // For a group spectrum, points means samples per group; the subchannel holds groups * points
  // samples.
  loc->points = group_size;
  loc->group_inc = rd<float>(e, 16);
  // The start of the whole table, whatever the index; the record of subchannel k is the k-th one
  // in it.
  loc->stat = b.pl + entries;
  loc->samples = b.pl + table + static_cast<uint64_t>(first) * 4;
  return true;
}

// Checks subchannel `index` of a spectrum block and finds its samples.
bool locate_spect(const kor5_serv_block_subhead_2010* sub, int index, SpectLoc* loc) {
  Block b;
  if (!open_block(sub, &b) || index < 0) return false;
  if (b.type == KOR5_BLOCK_SPECT) return locate_plain_spect(b, index, loc);
  if (b.type == KOR5_BLOCK_IMG_ROI2 || b.type == KOR5_BLOCK_IMG_ROI3)
    return locate_roi(b, index, loc);
  if (b.type == KOR5_BLOCK_GSPECT) return locate_gspect(b, index, loc);
  return false;
}

// Number of update entries of a type 33 block that lie inside it; -1 when
// the block is not one, or its count does not fit.
int upd_count(const kor5_serv_block_subhead_2010* sub, Block* b) {
  if (!open_block(sub, b) || b->type != KOR5_UPD_BLOCK_2010 || b->len < 4) return -1;
  int32_t n = rd<int32_t>(b->pl, 0);
  if (n < 0) return n;
  // Three entries need 4 + 3 * 92 = 280 bytes. A longer block is accepted, as padding may follow.
  if (4 + static_cast<uint64_t>(n) * kor5fmt::kUpdEntry > b->len) return -1;
  return n;
}

// Entries of a valid slow block, or -1.
int slow_entries(const kor5_daq_slow_data_header* sl) {
  if (sl == nullptr) return -1;
  uint32_t pattern = rd<uint32_t>(sl, 0);
  uint32_t length = rd<uint32_t>(sl, 4);
  uint32_t n = rd<uint32_t>(sl, 8);
  // The upper limit lets the length be returned as an int. It also bounds the entry count, since
  // each entry takes 96 bytes of that length.
  if (pattern != KOR5_SLOW_PATTERN || length < kor5fmt::kSlowHead || length > 0x7FFFFFFFu)
    return -1;
  if (kor5fmt::kSlowHead + static_cast<uint64_t>(n) * kor5fmt::kSlowEntry > length) return -1;
  return static_cast<int>(n);
}

}  // namespace

// Expects a bare block type, without the device part. The first group is exactly the set of types
// that kor5_daq_to_eqdata converts, so the two must change together.
int get_data_structure_type(int block_type) {
  switch (block_type) {
    case KOR5_BLOCK_FLOAT_WF:
    case KOR5_BLOCK_SCALAR:
    case KOR5_BLOCK_INT_ARRAY:
      return KOR5_DATA_EQDATA;
    case KOR5_BLOCK_RAW:
      return KOR5_DATA_RAW;
    case KOR5_BLOCK_SPECT:
    case KOR5_BLOCK_IMG_ROI2:
    case KOR5_BLOCK_IMG_ROI3:
      return KOR5_DATA_SPECTRUM;
    case KOR5_BLOCK_NAMVAL:
      return KOR5_DATA_NAMVAL;
    case KOR5_BLOCK_IMG_EXT:
      return KOR5_DATA_IMAGE_EXT;
    case KOR5_BLOCK_GSPECT:
      return KOR5_DATA_GSPECTRUM;
    case KOR5_UPD_BLOCK_2010:
      return KOR5_DATA_SLOW;
    default:
      return KOR5_DATA_UNKNOWN;
  }
}

// With a block, the ROI and group types report the count stored in it, or -1 when it is too short
// to hold one. Without a block, the ROI types report the configured count and a group spectrum 0,
// as its count is known only from data.
int get_channel_number(int block_type, kor5_serv_block_subhead_2010* sub) {
  if (get_data_structure_type(block_type) < 0) return 0;
  bool per_block = block_type == KOR5_BLOCK_IMG_ROI2 || block_type == KOR5_BLOCK_IMG_ROI3 ||
                   block_type == KOR5_BLOCK_GSPECT;
  if (sub != nullptr && per_block) {
    Block b;
    if (!open_block(sub, &b) || b.len < 4) return -1;
    return rd<int32_t>(b.pl, 0);
  }
  int slot = roi_slot(block_type);
  if (slot >= 0) return g_roi_count[slot].load(std::memory_order_relaxed);
  if (block_type == KOR5_BLOCK_GSPECT) return 0;
  if (block_type == KOR5_BLOCK_SPECT) return KOR5_SPECT_NSUB;
  return 1;
}

// Gives an empty string, not null, when there is no name. With the two-channel type switched to 5
// subchannels, index 1 is still PROJ_Y and index 2 becomes SUB002.
const char* get_chan_name(int block_type, int index) {
  int slot = roi_slot(block_type);
  if (slot < 0 || index < 0) return "";
  int n = g_roi_count[slot].load(std::memory_order_relaxed);
  if (index >= n) return "";
  if (index < kRoiDefault[slot]) return kRoiNames[index];
  // Built on first use and never freed, so the returned names stay valid until the process ends.
  static const TestNames* names = new TestNames;
  return index < kTestNames ? names->name[index] : "";
}

void kor5_evutl_test_roi_subchannels(int block_type, int n) {
  int slot = roi_slot(block_type);
  if (slot < 0) return;
  // A negative n restores the default. Relaxed order is enough because no other data is published
  // along with the count.
  g_roi_count[slot].store(n < 0 ? kRoiDefault[slot] : n, std::memory_order_relaxed);
}

// Returns true on failure, and then none of the outputs is written. Any output pointer may be
// null. stat receives the table of all subchannels, or null for types without statistics.
bool get_spect_params_for_data_type_2010(kor5_serv_block_subhead_2010* sub, float* start,
                                         float* inc, void* /*unused*/, int* points, int* groups,
                                         float* group_inc, kor5_spect_statistics_2010** stat,
                                         int index) {
  SpectLoc loc;
  if (!locate_spect(sub, index, &loc)) return true;
  if (start != nullptr) *start = loc.start;
  if (inc != nullptr) *inc = loc.inc;
  if (points != nullptr) *points = loc.points;
  if (groups != nullptr) *groups = loc.groups;
  if (group_inc != nullptr) *group_inc = loc.group_inc;
  if (stat != nullptr)
    *stat = loc.stat != nullptr
                ? reinterpret_cast<kor5_spect_statistics_2010*>(const_cast<char*>(loc.stat))
                : nullptr;
  return false;
}

// The samples stay in the block, so the pointer lives only as long as the block does. Samples off
// a 4-byte boundary give null, because they could not be read as floats through it.
float* get_pointer_to_data_2010(kor5_serv_block_subhead_2010* sub, int index) {
  SpectLoc loc;
  if (!locate_spect(sub, index, &loc) || !aligned4(loc.samples)) return nullptr;
  return reinterpret_cast<float*>(const_cast<char*>(loc.samples));
}

// Returns true on failure. The head is copied out, while data points into the block; the number of
// image bytes is the head's length field, checked here against the payload.
bool get_image_ext_params(kor5_serv_block_subhead_2010* sub, kor5_image_ext_frame_head* fh,
                          int* nframes, unsigned char** data) {
  Block b;
  if (!open_block(sub, &b) || b.type != KOR5_BLOCK_IMG_EXT || b.len < kor5fmt::kImgHead)
    return true;
  int32_t len = rd<int32_t>(b.pl, offsetof(kor5_image_ext_frame_head, length));
  if (len < 0 || static_cast<uint64_t>(len) > b.len - kor5fmt::kImgHead) return true;
  if (fh != nullptr) memcpy(fh, b.pl, kor5fmt::kImgHead);
  if (nframes != nullptr) *nframes = 1;
  if (data != nullptr)
    *data = reinterpret_cast<unsigned char*>(const_cast<char*>(b.pl + kor5fmt::kImgHead));
  return false;
}

int get_number_of_upd_channels_2010(kor5_serv_block_subhead_2010* sub) {
  Block b;
  int n = upd_count(sub, &b);
  if (n == -1) return 0;
  return n;
}

bool get_update_params(kor5_serv_block_subhead_2010* sub, int index, char** name, int* status,
                       time_t* tm, float* value) {
  Block b;
  int n = upd_count(sub, &b);
  if (n <= 0 || index < 0 || index >= n) return true;
  const char* e = b.pl + 4 + static_cast<uint64_t>(index) * kor5fmt::kUpdEntry;
  // The name is handed out in place, so it must end within its 80 bytes; otherwise a reader would
  // run on into the status and beyond.
  if (memchr(e, '\0', kor5fmt::kUpdName) == nullptr) return true;
  if (name != nullptr) *name = const_cast<char*>(e);
  if (status != nullptr) *status = rd<int32_t>(e, 80);
  if (tm != nullptr) *tm = static_cast<time_t>(rd<uint32_t>(e, 84));
  if (value != nullptr) *value = rd<float>(e, 88);
  return false;
}

// Converts a scalar, float waveform or int array block. On success the caller owns *out and
// deletes it; on failure *out is null, provided out itself is not. In mode 1 the block must
// outlive the container's use of it.
int kor5_daq_to_eqdata(void* /*unused*/, kor5_serv_block_head_2010* sbh,
                       kor5_serv_block_subhead_2010* sub, EqData** out, int mode) {
  if (out == nullptr) return KOR5_EQD_ERR_ARG;
  *out = nullptr;
  Block b;
  if (sub == nullptr || !open_block(sub, &b))
    return sub == nullptr ? KOR5_EQD_ERR_ARG : KOR5_EQD_ERR_LENGTH;
  int dtype;
  // A scalar has no count word, so it keeps n = 1 and the payload start; the array cases replace
  // both.
  int32_t n = 1;
  const char* p = b.pl;
  switch (b.type) {
    case KOR5_BLOCK_SCALAR:
      dtype = DATA_FLOAT;
      if (b.len < 4) return KOR5_EQD_ERR_LENGTH;
      break;
    case KOR5_BLOCK_FLOAT_WF:
    case KOR5_BLOCK_INT_ARRAY:
      dtype = b.type == KOR5_BLOCK_FLOAT_WF ? DATA_A_FLOAT : DATA_A_INT;
      if (b.len < 4) return KOR5_EQD_ERR_LENGTH;
      n = rd<int32_t>(b.pl, 0);
      if (n < 0 || static_cast<uint64_t>(n) * 4 > b.len - 4) return KOR5_EQD_ERR_LENGTH;
      p = b.pl + 4;
      break;
    default:
      return KOR5_EQD_ERR_TYPE;
  }
  EqData* d = new (std::nothrow) EqData;
  if (d == nullptr) return KOR5_EQD_ERR_NOMEM;
  // Mode 1 leaves the container referring to the block; otherwise the view
  // is copied into storage of the container's own.
  if (mode == 1) {
    if (d->set_array_view(dtype, p, n)) {
      delete d;
      return KOR5_EQD_ERR_TYPE;
    }
  } else {
    // This view lives only for the copy; afterwards d holds its own storage and the block may go
    // away.
    EqData view;
    if (view.set_array_view(dtype, p, n)) {
      delete d;
      return KOR5_EQD_ERR_TYPE;
    }
    d->copy_from(&view);
    // copy_from returns nothing, so its failure shows only in the container's error code.
    if (d->error() != 0) {
      delete d;
      return KOR5_EQD_ERR_NOMEM;
    }
  }
  // Without a server block head the container simply gets no time stamp or pulse number.
  if (sbh != nullptr) {
    time_stamp t = rd<time_stamp>(sbh, offsetof(kor5_serv_block_head_2010, time));
    d->time(static_cast<time_t>(t.timeup), t.timelow);
    d->mpnum(rd<uint32_t>(sbh, offsetof(kor5_serv_block_head_2010, mpulse)));
  }
  *out = d;
  return 0;
}

// The three first-entry getters give 0 for an empty or refused block too;
// kor5_slow_block_get_entries tells these cases from a real 0.
uint32_t kor5_slow_block_get_first_time_s(kor5_daq_slow_data_header* sl) {
  if (slow_entries(sl) < 1) return 0;
  return rd<uint32_t>(sl, kor5fmt::kSlowHead + kor5fmt::kSlowName);
}

uint32_t kor5_slow_block_get_first_time_us(kor5_daq_slow_data_header* sl) {
  if (slow_entries(sl) < 1) return 0;
  return rd<uint32_t>(sl, kor5fmt::kSlowHead + kor5fmt::kSlowName + 4);
}

uint32_t kor5_slow_block_get_first_evid(kor5_daq_slow_data_header* sl) {
  if (slow_entries(sl) < 1) return 0;
  return rd<uint32_t>(sl, kor5fmt::kSlowHead + kor5fmt::kSlowName + 8);
}

int kor5_slow_block_get_length(kor5_daq_slow_data_header* sl) {
  if (slow_entries(sl) < 0) return -1;
  return static_cast<int>(rd<uint32_t>(sl, 4));
}

int kor5_slow_block_get_entries(kor5_daq_slow_data_header* sl) { return slow_entries(sl); }

// Returns true on failure. The name points into the block, while the other values are copied out.
bool kor5_slow_block_get_entry(kor5_daq_slow_data_header* sl, int index, const char** name,
                               time_stamp* t, uint32_t* evid, float* value) {
  int n = slow_entries(sl);
  if (n < 0 || index < 0 || index >= n) return true;
  const char* e = reinterpret_cast<const char*>(sl) + kor5fmt::kSlowHead +
                  static_cast<uint64_t>(index) * kor5fmt::kSlowEntry;
  if (memchr(e, '\0', kor5fmt::kSlowName) == nullptr) return true;
  if (name != nullptr) *name = e;
  if (t != nullptr) *t = rd<time_stamp>(e, kor5fmt::kSlowName);
  if (evid != nullptr) *evid = rd<uint32_t>(e, kor5fmt::kSlowName + 8);
  if (value != nullptr) *value = rd<float>(e, kor5fmt::kSlowName + 12);
  return false;
}

// Encoders: the event builder and the slow-block builder. They write the
// formats of kor5_evutl.h, which the decoders in evutl_decode.cc read.
#include <string.h>

#include <algorithm>

#include "evutl_format.h"
#include "kor5_evutl.h"

using kor5fmt::wr;

namespace {

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Puts the device type in the upper 16 bits and the block type in the lower 16: block type 25 with
// device 2 gives 0x00020019. Device 0 leaves the bare block type. The shift is done unsigned so
// that a large device type cannot overflow a signed number.
int32_t type_word(int block_type, int devtype) {
  if (devtype == 0) return block_type;
  return static_cast<int32_t>((static_cast<uint32_t>(devtype) << 16) |
                              (static_cast<uint32_t>(block_type) & 0xFFFFu));
}

// Copies a name into a fixed field of `size` bytes, NUL-terminated, cut.
void put_name(char* field, size_t size, const char* name) {
  // Clearing the whole field supplies the terminator and the empty name for null, and keeps
  // leftover bytes of the caller's struct out of the output. At most size - 1 characters follow,
  // so an 80-byte field keeps 79.
  memset(field, 0, size);
  if (name == nullptr) return;
  size_t n = strnlen(name, size - 1);
  memcpy(field, name, n);
}

}  // namespace

// Starts an event at once, so that buf_ holds both heads from the beginning; finish writes into
// them without checking the size.
Kor5EventBuilder::Kor5EventBuilder() : nchan_(0), payload_(0) { begin(0, time_stamp{0, 0}); }

// Drops whatever was built before and lays down the event head and the head of the single server
// block. The lengths and the channel count are provisional until finish patches them.
void Kor5EventBuilder::begin(uint32_t event_number, time_stamp t, int event_type,
                             const char* server) {
  buf_.assign(KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE, 0);
  nchan_ = 0;
  payload_ = 0;
  kor5_eventheader h{};
  h.pattern = KOR5_EVENT_PATTERN;
  h.event_length = static_cast<uint32_t>(buf_.size());
  h.event_number = event_number;
  h.event_type = static_cast<KOR5_EVTYPE>(event_type);
  h.event_time = t;
  h.num_svr_block = 1;
  memcpy(buf_.data(), &h, sizeof h);
  kor5_serv_block_head_2010 s{};
  s.time = t;
  s.ltotal = KOR5_SVRHEAD_SIZE;
  // The pulse number carries the event number's 32 bits. kor5_daq_to_eqdata reads them back as
  // unsigned, so numbers above INT32_MAX survive the signed field.
  s.mpulse = static_cast<int32_t>(event_number);
  put_name(s.server, sizeof s.server, server);
  memcpy(buf_.data() + KOR5_EVHEAD_SIZE, &s, sizeof s);
}

// Appends a subheader and n zeroed payload bytes, and returns where the payload starts. The
// pointer leads into buf_ and is good only until the next append, which may move the buffer. A
// block that is too large gives null and leaves the event as it was, so the add methods simply
// return.
char* Kor5EventBuilder::append_block(const char* name, int32_t type_word, size_t n, int error,
                                     int32_t ldata) {
  // ldata and the padding, and the event's length, are 32-bit numbers.
  const size_t most = static_cast<size_t>(INT32_MAX) - KOR5_SUBHEAD_SIZE - 3;
  if (n > most || buf_.size() + KOR5_SUBHEAD_SIZE + n + 3 > UINT32_MAX) return nullptr;
  size_t payload = n;
  // A computed length keeps the next block aligned; a given one is a test
  // of a lying block and is written exactly.
  if (ldata < 0) {
    // With n = 5 the payload becomes 8 bytes and ldata the subheader size plus 8, so the recorded
    // length includes the padding.
    payload = pad4(payload);
    ldata = static_cast<int32_t>(KOR5_SUBHEAD_SIZE + payload);
  }
  size_t at = buf_.size();
  // The zero fill covers the padding as well as payload that a caller leaves unwritten because its
  // data pointer is null.
  buf_.resize(at + KOR5_SUBHEAD_SIZE + payload, 0);
  kor5_serv_block_subhead_2010 sh;
  put_name(sh.chname, sizeof sh.chname, name);
  sh.dtype = type_word;
  sh.error = error;
  sh.ldata = ldata;
  // Copied rather than written through a cast pointer: after a block with a given ldata, this
  // offset need not be a multiple of 4.
  memcpy(buf_.data() + at, &sh, sizeof sh);
  nchan_++;
  return buf_.data() + at + KOR5_SUBHEAD_SIZE;
}

// Writes the layout shared by float waveforms and int arrays: a 32-bit count, then n elements of 4
// bytes each. A null v still yields n elements, all zero, and a negative n yields an empty array.
void Kor5EventBuilder::append_counted(const char* name, int32_t type_word, const void* v, int n,
                                      int error) {
  if (n < 0) n = 0;
  char* p = append_block(name, type_word, 4 + 4 * static_cast<size_t>(n), error, -1);
  if (p == nullptr) return;
  wr<int32_t>(p, 0, n);
  if (v != nullptr && n > 0) memcpy(p + 4, v, 4 * static_cast<size_t>(n));
  // payload_ counts sample bytes only, without the count word, the subheader or the padding.
  payload_ += 4 * static_cast<size_t>(n);
}

void Kor5EventBuilder::add_float_waveform(const char* name, const float* v, int n, int devtype,
                                          int error) {
  append_counted(name, type_word(KOR5_BLOCK_FLOAT_WF, devtype), v, n, error);
}

// A scalar has no count word; its value is the first thing in the payload, where
// kor5_daq_to_eqdata expects it.
void Kor5EventBuilder::add_scalar(const char* name, float v, int devtype, int error) {
  char* p = append_block(name, type_word(KOR5_BLOCK_SCALAR, devtype), 4, error, -1);
  if (p == nullptr) return;
  wr<float>(p, 0, v);
  payload_ += 4;
}

void Kor5EventBuilder::add_int_array(const char* name, const int* v, int n, int devtype,
                                     int error) {
  append_counted(name, type_word(KOR5_BLOCK_INT_ARRAY, devtype), v, n, error);
}

// The number of records follows names. Missing values are written as 0, and surplus values are
// ignored.
void Kor5EventBuilder::add_name_value(const char* name, const std::vector<std::string>& names,
                                      const std::vector<float>& values, int error, int devtype) {
  int n = static_cast<int>(names.size());
  char* p = append_block(
      name, type_word(KOR5_BLOCK_NAMVAL, devtype),
      KOR5_NAMVAL_HEAD_SIZE + static_cast<size_t>(n) * sizeof(kor5_name_value_channel), error, -1);
  if (p == nullptr) return;
  wr<int32_t>(p, offsetof(kor5_name_value_block, ndata), n);
  for (int i = 0; i < n; i++) {
    // A record is an 80-byte name field with its float at offset 80.
    char* e = p + KOR5_NAMVAL_HEAD_SIZE + i * sizeof(kor5_name_value_channel);
    put_name(e, 80, names[i].c_str());
    wr<float>(e, 80, i < static_cast<int>(values.size()) ? values[i] : 0.0f);
  }
  payload_ += 4 * static_cast<size_t>(n);
}

// The image size is taken from fh.length, so data must hold that many bytes, or be null for a
// zeroed image. The head is copied unchanged; with a negative length no image bytes follow, and
// get_image_ext_params refuses such a block.
void Kor5EventBuilder::add_image(const char* name, const kor5_image_ext_frame_head& fh,
                                 const unsigned char* data, int devtype) {
  int n = fh.length > 0 ? fh.length : 0;
  char* p = append_block(name, type_word(KOR5_BLOCK_IMG_EXT, devtype),
                         kor5fmt::kImgHead + static_cast<size_t>(n), 0, -1);
  if (p == nullptr) return;
  memcpy(p, &fh, kor5fmt::kImgHead);
  if (data != nullptr && n > 0) memcpy(p + kor5fmt::kImgHead, data, static_cast<size_t>(n));
  payload_ += static_cast<size_t>(n);
}

// v holds points * nsub samples, one subchannel after the other. Any nsub is written, but
// locate_plain_spect accepts only KOR5_SPECT_NSUB.
void Kor5EventBuilder::add_spectrum(const char* name, float start, float inc, const float* v,
                                    int points, int nsub, int devtype) {
  if (points < 0) points = 0;
  if (nsub < 0) nsub = 0;
  size_t samples = static_cast<size_t>(points) * static_cast<size_t>(nsub);
  char* p = append_block(name, type_word(KOR5_BLOCK_SPECT, devtype),
                         kor5fmt::kSpectHead + 4 * samples, 0, -1);
  if (p == nullptr) return;
  wr<float>(p, 0, start);
  wr<float>(p, 4, inc);
  wr<int32_t>(p, 8, points);
  wr<int32_t>(p, 12, nsub);
  if (v != nullptr && samples > 0) memcpy(p + kor5fmt::kSpectHead, v, 4 * samples);
  payload_ += 4 * samples;
}

// Lays out a count, one entry per subchannel, then all samples in one run. Each entry says where
// its samples begin, counted in samples from the end of the table. Subchannels of 3 and 5 points
// get first = 0 and 3; the table takes 4 + 2 * 16 = 36 bytes, so the second one's samples start at
// byte 36 + 12 = 48.
void Kor5EventBuilder::add_roi_spectrum(const char* name, int block_type,
                                        const std::vector<Kor5SpectSub>& subs, int devtype) {
  size_t nsub = subs.size();
  size_t samples = 0;
  // Negative point counts are taken as 0 here and again in the loop below. Both must agree, or the
  // copies would not match the space reserved.
  for (const Kor5SpectSub& s : subs) samples += static_cast<size_t>(std::max(s.points, 0));
  size_t table = 4 + nsub * kor5fmt::kRoiEntry;
  char* p = append_block(name, type_word(block_type, devtype), table + 4 * samples, 0, -1);
  if (p == nullptr) return;
  wr<int32_t>(p, 0, static_cast<int32_t>(nsub));
  size_t first = 0;
  for (size_t k = 0; k < nsub; k++) {
    const Kor5SpectSub& s = subs[k];
    int points = std::max(s.points, 0);
    char* e = p + 4 + k * kor5fmt::kRoiEntry;
    wr<float>(e, 0, s.start);
    wr<float>(e, 4, s.inc);
    wr<int32_t>(e, 8, points);
    wr<int32_t>(e, 12, static_cast<int32_t>(first));
    // A subchannel without data keeps its place as zeros, since first advances all the same.
    if (s.data != nullptr && points > 0)
      memcpy(p + table + 4 * first, s.data, 4 * static_cast<size_t>(points));
    first += static_cast<size_t>(points);
  }
  payload_ += 4 * samples;
}

// Like the ROI layout, but with a table of statistics records between the entries and the samples.
// For two subchannels the statistics start at byte 4 + 2 * 24 = 52. Each subchannel owns groups *
// group_size samples.
void Kor5EventBuilder::add_gspectrum(const char* name, const std::vector<Kor5GSpectSub>& subs,
                                     int devtype) {
  size_t nsub = subs.size();
  size_t samples = 0;
  for (const Kor5GSpectSub& s : subs)
    samples += static_cast<size_t>(std::max(s.groups, 0)) * std::max(s.group_size, 0);
  size_t entries = 4 + nsub * kor5fmt::kGSpectEntry;
  size_t table = entries + nsub * kor5fmt::kGSpectStat;
  char* p = append_block(name, type_word(KOR5_BLOCK_GSPECT, devtype), table + 4 * samples, 0, -1);
  if (p == nullptr) return;
  wr<int32_t>(p, 0, static_cast<int32_t>(nsub));
  size_t first = 0;
  for (size_t k = 0; k < nsub; k++) {
    const Kor5GSpectSub& s = subs[k];
    int groups = std::max(s.groups, 0);
    int size = std::max(s.group_size, 0);
    // Must be the same clamped product as in the sum above, which sized the block.
    size_t count = static_cast<size_t>(groups) * size;
    char* e = p + 4 + k * kor5fmt::kGSpectEntry;
    wr<float>(e, 0, s.start);
    wr<float>(e, 4, s.inc);
    wr<int32_t>(e, 8, groups);
    wr<int32_t>(e, 12, size);
    wr<float>(e, 16, s.group_inc);
    wr<int32_t>(e, 20, static_cast<int32_t>(first));
    memcpy(p + entries + k * kor5fmt::kGSpectStat, &s.stat, kor5fmt::kGSpectStat);
    if (s.data != nullptr && count > 0) memcpy(p + table + 4 * first, s.data, 4 * count);
    first += count;
  }
  payload_ += 4 * samples;
}

void Kor5EventBuilder::add_update(const char* name, const std::vector<Kor5UpdEntry>& entries,
                                  int devtype) {
  size_t n = entries.size();
  char* p = append_block(name, type_word(KOR5_UPD_BLOCK_2010, devtype), 4 + n * kor5fmt::kUpdEntry,
                         0, -1);
  if (p == nullptr) return;
  wr<int32_t>(p, 0, static_cast<int32_t>(n));
  for (size_t i = 0; i < n; i++) {
    char* e = p + 4 + i * kor5fmt::kUpdEntry;
    put_name(e, kor5fmt::kUpdName, entries[i].name.c_str());
    wr<int32_t>(e, 80, entries[i].status);
    // The time is kept as unsigned 32-bit seconds, and get_update_params widens it the same way.
    wr<uint32_t>(e, 84, static_cast<uint32_t>(entries[i].tm));
    wr<float>(e, 88, entries[i].value);
  }
  payload_ += 4 * n;
}

// No byte count is stored and ldata includes the padding, so a reader of 5 raw bytes sees a
// payload of 8.
void Kor5EventBuilder::add_raw(const char* name, const void* p, int n, int devtype) {
  if (n < 0) n = 0;
  char* q = append_block(name, type_word(KOR5_BLOCK_RAW, devtype), static_cast<size_t>(n), 0, -1);
  if (q == nullptr) return;
  if (p != nullptr && n > 0) memcpy(q, p, static_cast<size_t>(n));
  payload_ += static_cast<size_t>(n);
}

// Takes a ready type word and, unlike the typed add methods, leaves payload_ alone. The block
// still counts as a channel.
void Kor5EventBuilder::add_block(const char* name, int32_t type_word, const void* payload, int n,
                                 int error, int32_t ldata) {
  if (n < 0) n = 0;
  // With a given ldata the payload is exactly n bytes; ldata < 0 computes
  // it (and pads), as append_block does.
  char* q = append_block(name, type_word, static_cast<size_t>(n), error, ldata);
  if (q == nullptr) return;
  if (payload != nullptr && n > 0) memcpy(q, payload, static_cast<size_t>(n));
}

// Patches lengths and channel count into the heads. The result refers to the builder's own buffer,
// which the next begin or add changes. A non-negative nchan_override goes into the head in place
// of the real count, while nchan_ stays as it is.
const std::vector<char>& Kor5EventBuilder::finish(int32_t nchan_override) {
  uint32_t len = static_cast<uint32_t>(buf_.size());
  wr<uint32_t>(buf_.data(), offsetof(kor5_eventheader, event_length), len);
  char* s = buf_.data() + KOR5_EVHEAD_SIZE;
  wr<int32_t>(s, offsetof(kor5_serv_block_head_2010, ltotal),
              static_cast<int32_t>(len - KOR5_EVHEAD_SIZE));
  wr<int32_t>(s, offsetof(kor5_serv_block_head_2010, nchan),
              nchan_override >= 0 ? nchan_override : nchan_);
  return buf_;
}

Kor5SlowBuilder::Kor5SlowBuilder() { begin(); }

void Kor5SlowBuilder::begin() {
  buf_.assign(kor5fmt::kSlowHead, 0);
  kor5_daq_slow_data_header h{KOR5_SLOW_PATTERN, static_cast<uint32_t>(kor5fmt::kSlowHead), 0};
  memcpy(buf_.data(), &h, sizeof h);
}

// Appends a 96-byte entry: name at 0, time at 80, evid at 88 and value at 92. The entry count is
// kept only in the block's header, at offset 8, and is raised there.
void Kor5SlowBuilder::add(const Kor5SlowEntry& e) {
  size_t at = buf_.size();
  buf_.resize(at + kor5fmt::kSlowEntry, 0);
  char* p = buf_.data() + at;
  put_name(p, kor5fmt::kSlowName, e.name.c_str());
  wr<time_stamp>(p, kor5fmt::kSlowName, e.time);
  wr<uint32_t>(p, kor5fmt::kSlowName + 8, e.evid);
  wr<float>(p, kor5fmt::kSlowName + 12, e.value);
  uint32_t n = kor5fmt::rd<uint32_t>(buf_.data(), 8) + 1;
  wr<uint32_t>(buf_.data(), 8, n);
}

// Stores the total length. Before this call the header still gives the length of an empty block,
// so slow_entries would refuse a block that has entries.
const std::vector<char>& Kor5SlowBuilder::finish() {
  wr<uint32_t>(buf_.data(), 4, static_cast<uint32_t>(buf_.size()));
  return buf_;
}

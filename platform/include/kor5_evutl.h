// Event utility library: interprets the payloads of event stream blocks and
// slow data blocks, and builds them (the encoders are what the simulator,
// the tests and the benchmarks make every event with).
//
// Decoders are given a channel block through its subheader and never read
// past the block's `ldata` bytes: a short or lying block is a failure.
// Results marked bool are false on success.
//
// Payload formats. All words are 32 bits in the sender's byte order; offsets
// are from the first payload byte, right after the 268-byte subheader; the
// payload is ldata - 268 bytes. The encoders pad every payload to a multiple
// of 4 bytes, so that blocks stay 4-byte aligned in an event buffer; the
// decoders hand out float and statistics pointers only when they are
// aligned (a misaligned block is a failure, not a misaligned read).
//
//  1 KOR5_BLOCK_FLOAT_WF   float waveform           kind KOR5_DATA_EQDATA
//      0  i32  n            number of samples, >= 0
//      4  f32  v[n]
//     -> EqData DATA_A_FLOAT, length n.
//  2 KOR5_BLOCK_SCALAR     one float                kind KOR5_DATA_EQDATA
//      0  f32  v
//     -> EqData DATA_FLOAT, length 1.
//  3 KOR5_BLOCK_INT_ARRAY  int array                kind KOR5_DATA_EQDATA
//      0  i32  n            >= 0
//      4  i32  v[n]
//     -> EqData DATA_A_INT, length n.
//  8 KOR5_BLOCK_RAW        opaque bytes             kind KOR5_DATA_RAW
//      the whole payload; nothing is decoded.
// 13 KOR5_BLOCK_SPECT      whole-block spectrum     kind KOR5_DATA_SPECTRUM
//      0  f32  start        first abscissa
//      4  f32  inc          abscissa step
//      8  i32  points       samples per subchannel, >= 0
//     12  i32  nsub         subchannels; must equal get_channel_number(13,
//                           null), which is 1 (KOR5_SPECT_NSUB)
//     16  f32  v[nsub * points]
// 16 KOR5_BLOCK_NAMVAL     name/value pairs         kind KOR5_DATA_NAMVAL
//      kor5_name_value_block of kor5_event_layout.h: i32 id at 0, char
//      comment[80] at 4, i32 ndata at 84, ndata x {char name[80]; f32
//      value} (84 bytes each) from 88.
// 22 KOR5_BLOCK_IMG_EXT    extended image           kind KOR5_DATA_IMAGE_EXT
//      0  kor5_image_ext_frame_head (100 bytes); its `length` >= 0
//    100  u8   image[length]
// 25 KOR5_BLOCK_IMG_ROI2, 26 KOR5_BLOCK_IMG_ROI3: ROI spectra, one per
//    subchannel                                     kind KOR5_DATA_SPECTRUM
//      0  i32  nsub         subchannels in this block, >= 0
//      4  nsub x {f32 start; f32 inc; i32 points; i32 first} (16 bytes)
//      4 + 16 * nsub: f32 samples[]; subchannel k is samples[first ..
//                           first + points)
//     The number of subchannels a consumer expects is fixed per type:
//     get_channel_number(25, null) = 2 (names "PROJ_X", "PROJ_Y"),
//     get_channel_number(26, null) = 3 ("PROJ_X", "PROJ_Y", "SUM"); a block
//     with fewer fails for the missing indices. See the test switch below.
// 27 KOR5_BLOCK_GSPECT     generic spectra          kind KOR5_DATA_GSPECTRUM
//      0  i32  nsub         subchannels, >= 0; get_channel_number(27, sub)
//      4  nsub x {f32 start; f32 inc; i32 groups; i32 group_size;
//                 f32 group_inc; i32 first} (24 bytes)
//      4 + 24 * nsub: nsub x kor5_spect_statistics_2010 (132 bytes), the
//                           statistics table; entry k is subchannel k's
//      4 + 156 * nsub: f32 samples[]; subchannel k is samples[first ..
//                           first + groups * group_size)
// 33 KOR5_UPD_BLOCK_2010   update block             kind KOR5_DATA_SLOW
//      0  i32  n            update channels
//      4  n x {char name[80] (NUL within); i32 status; u32 time (seconds
//                 since the epoch); f32 value} (92 bytes)
//
// Slow data block (a message of its own, not a channel block):
//      0  kor5_daq_slow_data_header: pattern KOR5_SLOW_PATTERN,
//         data_length = 12 + 96 * channels_number (or more), channels_number
//     12  channels_number x {char name[80] (NUL within); time_stamp time
//                 (u32 s, u32 us); u32 evid; f32 value} (96 bytes)
//     The first entry gives the block's first time and event id.
//
// Every other block type is unknown (get_data_structure_type < 0).
#ifndef KOR5_EVUTL_H
#define KOR5_EVUTL_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "eq_client.h"
#include "kor5_event_layout.h"
#include "kor5_export.h"

// ---------------------------------------------------------------- decoders

// Every decoder given a subheader reads its ldata and never more than ldata
// bytes from the subheader's start (the caller guarantees ldata bytes are
// readable); an ldata below 268, a count or length that does not fit, or a
// block of another type is a failure. The subheader itself is read with
// memcpy, so it may sit anywhere in the buffer.

// Structure kind of a block type (kor_daq_struct_type); below 0: unknown.
KOR5_EXPORT int get_data_structure_type(int block_type);
// Number of subchannels: with a null subheader the count of the type (1
// for plain types, KOR5_SPECT_NSUB for 13, 2 for 25, 3 for 26, 0 for 27);
// with a subheader, the count its payload declares for 25, 26, 27 (as
// written, possibly negative; -1 when the word does not fit), else the
// type's count.
KOR5_EXPORT int get_channel_number(int block_type, kor5_serv_block_subhead_2010* sub);
// Name of subchannel `index` of a block type ("" when out of range).
KOR5_EXPORT const char* get_chan_name(int block_type, int index);
// Spectrum parameters of subchannel `index` of a type 13, 25, 26 or 27
// block: start, step, samples per group (*points), groups (1 for 13, 25,
// 26), group step (0 for them), statistics table (the block's for 27, null
// for the others; entry k belongs to subchannel k). False on success: the
// subchannel's table entry and samples lie inside the block.
// Output pointers may be null.
KOR5_EXPORT bool get_spect_params_for_data_type_2010(kor5_serv_block_subhead_2010* sub,
                                                     float* start, float* inc, void* unused,
                                                     int* points, int* groups, float* group_inc,
                                                     kor5_spect_statistics_2010** stat, int index);
// Float samples of subchannel `index` (same checks as above), pointing into
// the block; null on failure.
KOR5_EXPORT float* get_pointer_to_data_2010(kor5_serv_block_subhead_2010* sub, int index);
// Frame header and image bytes (pointing into the block) of an extended
// image block; *nframes = 1. False on success: the frame header and its
// `length` bytes lie inside the block.
KOR5_EXPORT bool get_image_ext_params(kor5_serv_block_subhead_2010* sub,
                                      kor5_image_ext_frame_head* fh, int* nframes,
                                      unsigned char** data);
// Number of update channels of a type 33 block; 0 on failure (short block,
// entries past its end); a negative count is returned as written.
KOR5_EXPORT int get_number_of_upd_channels_2010(kor5_serv_block_subhead_2010* sub);
// Update channel `index`: *name points into the block (NUL-terminated
// within its 80 bytes, else a failure). False on success.
KOR5_EXPORT bool get_update_params(kor5_serv_block_subhead_2010* sub, int index, char** name,
                                   int* status, time_t* tm, float* value);
// Converts a plain-data block (kind KOR5_DATA_EQDATA) into a new EqData
// owned by the caller (delete). Its time and event number are the server
// block's `time` and `mpulse` (sbh may be null: 0). With mode 1 the
// container refers to the block's samples (EqData::set_array_view): it is
// valid only while the block is, and is meant to be copied with copy_from
// and destroyed, which copies each payload byte once. Any other mode gives a
// container with its own copy.
// 0 on success; else no container and KOR5_EQD_ERR_ARG (null out or sub),
// KOR5_EQD_ERR_TYPE (not a plain-data type), KOR5_EQD_ERR_LENGTH (the
// payload is shorter than its counts say) or KOR5_EQD_ERR_NOMEM.
enum {
  KOR5_EQD_ERR_ARG = -1,
  KOR5_EQD_ERR_TYPE = -2,
  KOR5_EQD_ERR_LENGTH = -3,
  KOR5_EQD_ERR_NOMEM = -4,
};
KOR5_EXPORT int kor5_daq_to_eqdata(void* unused, kor5_serv_block_head_2010* sbh,
                                   kor5_serv_block_subhead_2010* sub, EqData** out, int mode);

// Subchannels of a whole-block spectrum (type 13).
#define KOR5_SPECT_NSUB 1

// TEST SWITCH (misbehaves on purpose): makes get_channel_number(type, null)
// give `n` for the ROI type 25 or 26, and get_chan_name give "SUB%03d" for
// the indices beyond the type's own names, so that tests can feed blocks
// with more subchannels than the type has. n < 0 restores the default.
// Process-wide; meant for tests only.
KOR5_EXPORT void kor5_evutl_test_roi_subchannels(int block_type, int n);

// Slow data blocks.
KOR5_EXPORT uint32_t kor5_slow_block_get_first_time_s(kor5_daq_slow_data_header* sl);
KOR5_EXPORT uint32_t kor5_slow_block_get_first_time_us(kor5_daq_slow_data_header* sl);
KOR5_EXPORT uint32_t kor5_slow_block_get_first_evid(kor5_daq_slow_data_header* sl);
// Whole length in bytes; below 1 when the block is invalid.
KOR5_EXPORT int kor5_slow_block_get_length(kor5_daq_slow_data_header* sl);
// Number of entries; below 0 when invalid.
KOR5_EXPORT int kor5_slow_block_get_entries(kor5_daq_slow_data_header* sl);
// Entry `index`: *name points into the block. False on success; true for an
// invalid block, an index out of range or a name without NUL. Null result
// pointers are allowed.
KOR5_EXPORT bool kor5_slow_block_get_entry(kor5_daq_slow_data_header* sl, int index,
                                           const char** name, time_stamp* t, uint32_t* evid,
                                           float* value);
//
// The slow-block functions read the header and, when it is valid, the
// entries it announces: the caller guarantees data_length bytes readable
// (as the stream transport does, which frames by that length). The first
// time and event id are 0 for a block without entries or an invalid one.

// "YYYY-MM-DDTHH:MM:SS" (fields without leading zeros allowed) as UTC
// seconds since the epoch. False on success.
KOR5_EXPORT bool time_from_isodate2(const char* text, time_t* sec);
// Default run catalog directory into `buf` of *size bytes: the value of
// KOR5_RUN_CATALOG_DIR when set, else "/daq/kor5/adm/". 0 on success.
KOR5_EXPORT int get_run_catalog_dir_name(int, char* buf, int* size, int);

// ---------------------------------------------------------------- encoders

// One subchannel of a spectrum block.
struct Kor5SpectSub {
  float start;
  float inc;
  const float* data;
  int points;
};

// One generic-spectrum subchannel: groups x group_size samples.
struct Kor5GSpectSub {
  float start;
  float inc;
  int groups;
  int group_size;
  float group_inc;
  const float* data;
  kor5_spect_statistics_2010 stat;
};

struct Kor5UpdEntry {
  std::string name;
  int status;
  time_t tm;
  float value;
};

// Builds one event: header, server block, channel blocks. add_* append a
// block; finish() fixes event_length, ltotal and nchan and returns the
// bytes. The builder can be reused after begin().
//
// begin() writes the event header (pattern KOR5_EVENT_PATTERN, one server
// block) and the server block header, whose time and mpulse are the event's
// time and number. Channel names are cut to 255 characters. `devtype` 0
// writes the plain type word (device type = block type); any other value
// writes (devtype << 16) | block type. `error` goes to the subheader's error
// word. Payloads follow the formats above and are padded to 4 bytes, except
// in add_block, which writes exactly what it is given.
class KOR5_EXPORT Kor5EventBuilder {
 public:
  Kor5EventBuilder();
  void begin(uint32_t event_number, time_stamp t, int event_type = KOR5_EV_HB,
             const char* server = "DAQ.SIM");
  void add_float_waveform(const char* name, const float* v, int n, int devtype = 0, int error = 0);
  void add_scalar(const char* name, float v, int devtype = 0, int error = 0);
  void add_int_array(const char* name, const int* v, int n, int devtype = 0, int error = 0);
  void add_name_value(const char* name, const std::vector<std::string>& names,
                      const std::vector<float>& values, int error = 0, int devtype = 0);
  void add_image(const char* name, const kor5_image_ext_frame_head& fh, const unsigned char* data,
                 int devtype = 0);
  // Whole-block spectrum: `nsub` subchannels of `points` samples each.
  void add_spectrum(const char* name, float start, float inc, const float* v, int points,
                    int nsub = 1, int devtype = 0);
  // ROI spectra (block type 25 or 26), one entry per subchannel.
  void add_roi_spectrum(const char* name, int block_type, const std::vector<Kor5SpectSub>& subs,
                        int devtype = 0);
  void add_gspectrum(const char* name, const std::vector<Kor5GSpectSub>& subs, int devtype = 0);
  void add_update(const char* name, const std::vector<Kor5UpdEntry>& entries, int devtype = 0);
  void add_raw(const char* name, const void* p, int n, int devtype = 0);
  // Any block as given: for tests of malformed input. `ldata` < 0 means
  // "compute it"; otherwise it is written as is.
  void add_block(const char* name, int32_t type_word, const void* payload, int n, int error = 0,
                 int32_t ldata = -1);
  // Fixes lengths and counts. Pass nchan_override >= 0 to write a lying count.
  const std::vector<char>& finish(int32_t nchan_override = -1);
  const std::vector<char>& bytes() const { return buf_; }
  kor5_eventheader* header() { return reinterpret_cast<kor5_eventheader*>(buf_.data()); }
  size_t payload_bytes() const { return payload_; }  // sample/image bytes added

 private:
  // Room for a block of `n` payload bytes; null (and nothing added) when the
  // block would not fit the 32-bit lengths of a block and an event.
  char* append_block(const char* name, int32_t type_word, size_t n, int error, int32_t ldata);
  // A block of a count and `n` 4-byte elements copied from `v`.
  void append_counted(const char* name, int32_t type_word, const void* v, int n, int error);
  std::vector<char> buf_;
  int nchan_;
  size_t payload_;
};

// One entry of a slow data block.
struct Kor5SlowEntry {
  std::string name;
  time_stamp time;
  uint32_t evid;
  float value;
};

// Builds a slow data block (kor5_daq_slow_data_header + entries, format
// above; names cut to 79 characters). finish() fixes data_length and
// channels_number and returns the bytes.
class KOR5_EXPORT Kor5SlowBuilder {
 public:
  Kor5SlowBuilder();
  void begin();
  void add(const Kor5SlowEntry& e);
  const std::vector<char>& finish();
  kor5_daq_slow_data_header* header() {
    return reinterpret_cast<kor5_daq_slow_data_header*>(buf_.data());
  }

 private:
  std::vector<char> buf_;
};

#endif

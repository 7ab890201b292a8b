// Event utility library: interprets the payloads of event stream blocks and
// slow data blocks, and builds them (the encoders are what the simulator,
// the tests and the benchmarks make every event with).
//
// Decoders are given a channel block through its subheader and never read
// past the block's `ldata` bytes: a short or lying block is a failure.
// Results marked bool are false on success.
//
// Payload formats (all words 32 bits, the sender's byte order, offsets from
// the first payload byte, right after the 268-byte subheader) are documented
// field by field in the implementation notes below each encoder.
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

// Structure kind of a block type (kor_daq_struct_type); below 0: unknown.
KOR5_EXPORT int get_data_structure_type(int block_type);
// Number of subchannels of a block type; with a subheader, of that block.
KOR5_EXPORT int get_channel_number(int block_type, kor5_serv_block_subhead_2010* sub);
// Name of subchannel `index` of a block type ("" when out of range).
KOR5_EXPORT const char* get_chan_name(int block_type, int index);
// Spectrum parameters of subchannel `index`.
KOR5_EXPORT bool get_spect_params_for_data_type_2010(kor5_serv_block_subhead_2010* sub, float* start,
                                                     float* inc, void* unused, int* points,
                                                     int* groups, float* group_inc,
                                                     kor5_spect_statistics_2010** stat, int index);
// Float samples of subchannel `index`; null on failure.
KOR5_EXPORT float* get_pointer_to_data_2010(kor5_serv_block_subhead_2010* sub, int index);
// Frame header and image bytes of an extended image block; *nframes = 1.
KOR5_EXPORT bool get_image_ext_params(kor5_serv_block_subhead_2010* sub,
                                      kor5_image_ext_frame_head* fh, int* nframes,
                                      unsigned char** data);
// Number of update channels; 0 on failure.
KOR5_EXPORT int get_number_of_upd_channels_2010(kor5_serv_block_subhead_2010* sub);
// Update channel `index`: *name points into the block.
KOR5_EXPORT bool get_update_params(kor5_serv_block_subhead_2010* sub, int index, char** name,
                                   int* status, time_t* tm, float* value);
// Converts a plain-data block (kind KOR5_DATA_EQDATA) into a new EqData
// owned by the caller. 0 on success, else an error code (no container).
KOR5_EXPORT int kor5_daq_to_eqdata(void* unused, kor5_serv_block_head_2010* sbh,
                                   kor5_serv_block_subhead_2010* sub, EqData** out, int mode);

// Slow data blocks.
KOR5_EXPORT uint32_t kor5_slow_block_get_first_time_s(kor5_daq_slow_data_header* sl);
KOR5_EXPORT uint32_t kor5_slow_block_get_first_time_us(kor5_daq_slow_data_header* sl);
KOR5_EXPORT uint32_t kor5_slow_block_get_first_evid(kor5_daq_slow_data_header* sl);
// Whole length in bytes; below 1 when the block is invalid.
KOR5_EXPORT int kor5_slow_block_get_length(kor5_daq_slow_data_header* sl);
// Number of entries; below 0 when invalid.
KOR5_EXPORT int kor5_slow_block_get_entries(kor5_daq_slow_data_header* sl);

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
  char* append_block(const char* name, int32_t type_word, int n, int error, int32_t ldata);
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

// Builds a slow data block (kor5_daq_slow_data_header + entries).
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

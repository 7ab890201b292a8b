// Binary layout of the event stream: the records that arrive from a DAQ
// server (events, slow data blocks) and the small messages a client sends
// back. Every size and offset below is part of the wire format and is held by
// a static_assert, so that a change of compiler or flags cannot move a field.
//
// All integers are 32 bits wide and travel in the sender's byte order; the
// stream transport tells the receiver whether that order differs from its
// own (StreamPort::get_swap()).
#ifndef KOR5_EVENT_LAYOUT_H
#define KOR5_EVENT_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

// Pattern words at offset 0 of every framed message. The length word at
// offset 4 frames the message; the pattern tells the kinds apart.
//   KOR5_EVENT_PATTERN   an event: kor5_eventheader + one server block.
//   KOR5_SLOW_PATTERN    a slow data block: kor5_daq_slow_data_header + body.
//   KOR5_CLIENT_PATTERN  a flow-control message from the client (40 bytes).
// A READY message echoes the header of the event it answers, so a server
// accepts both KOR5_EVENT_PATTERN and KOR5_CLIENT_PATTERN from its client.
#define KOR5_EVENT_PATTERN 0xEEFFEEFFu
#define KOR5_SLOW_PATTERN 0x510BDA7Au
#define KOR5_CLIENT_PATTERN 0xFFEEFFEEu

// Hello word the stream server sends, in its own byte order, right after a
// client connects. A client that reads it byte-reversed sets its swap flag.
#define KOR5_STREAM_HELLO 0x01020304u

typedef struct time_stamp {
  uint32_t timeup;   // seconds since the epoch
  uint32_t timelow;  // microseconds within the second
} time_stamp;

// Event types. Only KOR5_EV_HB events are converted into cache records.
typedef enum KOR5_EVTYPE : int32_t {
  KOR5_EV_HB = 0,
  KOR5_EV_CTRL = 1,
} KOR5_EVTYPE;

typedef struct kor5_eventheader {
  uint32_t pattern;
  uint32_t event_length;  // whole event in bytes, this header included
  uint32_t event_number;  // read as signed by the receiver: < 0 ends the data
  KOR5_EVTYPE event_type;
  time_stamp event_time;
  int32_t tmask;
  int32_t status;
  int32_t num_svr_block;
} kor5_eventheader;

typedef struct kor5_eventtail {
  uint32_t event_length;
} kor5_eventtail;

typedef struct kor5_serv_block_head_2010 {
  time_stamp time;
  int32_t ltotal;
  int32_t mpulse;
  char server[256];
  int32_t tmask;
  int32_t status;
  int32_t nchan;  // number of channel blocks that follow
} kor5_serv_block_head_2010;

typedef struct kor5_serv_block_subhead_2010 {
  char chname[256];
  int32_t dtype;  // type word: see kor5_split_type_word()
  int32_t error;
  int32_t ldata;  // whole block: this subheader plus payload
} kor5_serv_block_subhead_2010;

// Block type codes. 25, 26 and 33 are tested by the ingestion itself; the
// others only reach the event utility library (payloads in kor5_evutl.h).
typedef enum KOR5_SUBBLOCK_TYPE : int32_t {
  KOR5_BLOCK_FLOAT_WF = 1,   // float waveform            -> EqData float array
  KOR5_BLOCK_SCALAR = 2,     // one float                 -> EqData float
  KOR5_BLOCK_INT_ARRAY = 3,  // int array                 -> EqData int array
  KOR5_BLOCK_RAW = 8,        // opaque bytes, kept with time and number only
  KOR5_BLOCK_SPECT = 13,     // whole-block spectrum (n subchannels x points)
  KOR5_BLOCK_NAMVAL = 16,    // name/value pairs
  KOR5_BLOCK_IMG_EXT = 22,   // extended image
  KOR5_BLOCK_IMG_ROI2 = 25,  // ROI spectra, one per subchannel
  KOR5_BLOCK_IMG_ROI3 = 26,  // ROI spectra, one per subchannel
  KOR5_BLOCK_GSPECT = 27,    // generic spectra, one per subchannel
  KOR5_UPD_BLOCK_2010 = 33,  // update block: named values with own times
} KOR5_SUBBLOCK_TYPE;

// Structure kinds returned by get_data_structure_type().
typedef enum kor_daq_struct_type : int32_t {
  KOR5_DATA_UNKNOWN = -1,
  KOR5_DATA_EQDATA = 0,
  KOR5_DATA_RAW = 8,
  KOR5_DATA_NAMVAL = 16,
  KOR5_DATA_IMAGE = 22,
  KOR5_DATA_IMAGE_EXT = 22,
  KOR5_DATA_SLOW = 103,
  KOR5_DATA_SPECTRUM = 1013,
  KOR5_DATA_GSPECTRUM = 1015,
} kor_daq_struct_type;

typedef struct kor5_name_value_channel {
  char name[80];
  float value;
} kor5_name_value_channel;

// Name/value payload; `ndata` pairs follow at offset 88.
typedef struct kor5_name_value_block {
  int32_t id;
  char comment[80];
  int32_t ndata;
  kor5_name_value_channel data[1];
} kor5_name_value_block;
#define KOR5_NAMVAL_HEAD_SIZE 88

typedef struct kor5_daq_slow_data_header {
  uint32_t pattern;
  uint32_t data_length;  // whole slow block, this header included
  uint32_t channels_number;
} kor5_daq_slow_data_header;

typedef struct kor5_spect_statistics_2010 {
  uint32_t mask;
  float val[32];
} kor5_spect_statistics_2010;

typedef struct kor5_image_ext_frame_head {
  int32_t width;
  int32_t height;
  int32_t aoi_width;
  int32_t aoi_height;
  int32_t x_start;
  int32_t y_start;
  int32_t bpp;
  int32_t ebitpp;
  int32_t hbin;
  int32_t vbin;
  int32_t source_format;
  int32_t image_format;
  uint32_t frame;
  uint32_t event;
  float scale_x;
  float scale_y;
  float image_rotation;
  float fspare2;
  float fspare3;
  float fspare4;
  int32_t image_flags;
  int32_t ispare2;
  int32_t ispare3;
  int32_t ispare4;
  int32_t length;  // image data length in bytes
} kor5_image_ext_frame_head;

typedef struct kor5_time_id {
  uint32_t event_number;
  time_stamp time;
} kor5_time_id;

typedef struct kor5_channel_entry_ptrs {
  void* evhd;
  void* sbhd;
  void* chhd;
  void* data;
} kor5_channel_entry_ptrs;

typedef struct kor5_channel_entry_long {
  kor5_time_id id;
  kor5_channel_entry_ptrs ptr[8];
} kor5_channel_entry_long;

// Splits a type word: when its upper 16 bits (arithmetic shift) are non-zero
// the block type is the low 16 bits and the device type the upper part;
// otherwise both are the whole word.
static inline void kor5_split_type_word(int32_t word, int32_t* block_type, int32_t* dev_type) {
  int32_t upper = word >> 16;
  if (upper != 0) {
    *block_type = word & 0xFFFF;
    *dev_type = upper;
  } else {
    *block_type = word;
    *dev_type = word;
  }
}

#define KOR5_EVHEAD_SIZE 36
#define KOR5_SVRHEAD_SIZE 284
#define KOR5_SUBHEAD_SIZE 268
#define KOR5_CLIENT_MSG_SIZE 40

static_assert(sizeof(time_stamp) == 8, "time_stamp");
static_assert(sizeof(KOR5_EVTYPE) == 4, "KOR5_EVTYPE is 32 bits");
static_assert(sizeof(kor5_eventheader) == KOR5_EVHEAD_SIZE, "kor5_eventheader");
static_assert(offsetof(kor5_eventheader, event_length) == 4, "event_length");
static_assert(offsetof(kor5_eventheader, event_number) == 8, "event_number");
static_assert(offsetof(kor5_eventheader, event_type) == 12, "event_type");
static_assert(offsetof(kor5_eventheader, event_time) == 16, "event_time");
static_assert(offsetof(kor5_eventheader, tmask) == 24, "tmask");
static_assert(offsetof(kor5_eventheader, status) == 28, "status");
static_assert(offsetof(kor5_eventheader, num_svr_block) == 32, "num_svr_block");
static_assert(sizeof(kor5_eventtail) == 4, "kor5_eventtail");
static_assert(sizeof(kor5_serv_block_head_2010) == KOR5_SVRHEAD_SIZE, "server block head");
static_assert(offsetof(kor5_serv_block_head_2010, ltotal) == 8, "ltotal");
static_assert(offsetof(kor5_serv_block_head_2010, mpulse) == 12, "mpulse");
static_assert(offsetof(kor5_serv_block_head_2010, server) == 16, "server");
static_assert(offsetof(kor5_serv_block_head_2010, tmask) == 272, "svr tmask");
static_assert(offsetof(kor5_serv_block_head_2010, status) == 276, "svr status");
static_assert(offsetof(kor5_serv_block_head_2010, nchan) == 280, "nchan");
static_assert(sizeof(kor5_serv_block_subhead_2010) == KOR5_SUBHEAD_SIZE, "subhead");
static_assert(offsetof(kor5_serv_block_subhead_2010, dtype) == 256, "dtype");
static_assert(offsetof(kor5_serv_block_subhead_2010, error) == 260, "error");
static_assert(offsetof(kor5_serv_block_subhead_2010, ldata) == 264, "ldata");
static_assert(sizeof(kor5_name_value_channel) == 84, "name/value pair");
static_assert(offsetof(kor5_name_value_channel, value) == 80, "pair value");
static_assert(offsetof(kor5_name_value_block, comment) == 4, "namval comment");
static_assert(offsetof(kor5_name_value_block, ndata) == 84, "namval ndata");
static_assert(offsetof(kor5_name_value_block, data) == KOR5_NAMVAL_HEAD_SIZE, "namval data");
static_assert(sizeof(kor5_daq_slow_data_header) == 12, "slow header");
static_assert(offsetof(kor5_daq_slow_data_header, data_length) == 4, "data_length");
static_assert(offsetof(kor5_daq_slow_data_header, channels_number) == 8, "channels_number");
static_assert(sizeof(kor5_spect_statistics_2010) == 132, "spect statistics");
static_assert(offsetof(kor5_spect_statistics_2010, val) == 4, "statistics values");
static_assert(sizeof(kor5_image_ext_frame_head) == 100, "image frame head");
static_assert(offsetof(kor5_image_ext_frame_head, frame) == 48, "frame");
static_assert(offsetof(kor5_image_ext_frame_head, scale_x) == 56, "scale_x");
static_assert(offsetof(kor5_image_ext_frame_head, image_flags) == 80, "image_flags");
static_assert(offsetof(kor5_image_ext_frame_head, length) == 96, "image length");
static_assert(sizeof(kor5_time_id) == 12, "kor5_time_id");

#endif

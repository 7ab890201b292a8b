// Control-system client: property addresses (EqAdr), remote calls (EqCall)
// and the typed data container (EqData) that both carry and that the event
// cache hands to applications.
//
// Type codes 22, 103, 1013 and 1015 are fixed by the control system; the
// others are this client's own.
#ifndef EQ_CLIENT_H
#define EQ_CLIENT_H

#include <stdint.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "kor5_export.h"

enum {
  DATA_NULL = 0,
  DATA_INT = 3,
  DATA_FLOAT = 4,
  DATA_DOUBLE = 5,
  DATA_TEXT = 7,  // text; carries XML documents
  DATA_A_INT = 14,
  DATA_A_FLOAT = 15,
  DATA_IMAGE = 22,
  DATA_A_USTR = 103,
  DATA_A_TS_SPECTRUM = 1013,
  DATA_A_TS_GSPECTRUM = 1015,
};

// Error codes of EqData::error(). 0 is success.
enum {
  EQ_OK = 0,
  EQ_ERR_NAME = 100,      // FACILITY/DEVICE not in the name table
  EQ_ERR_TIMEOUT = 101,   // no answer within the timeout
  EQ_ERR_PROPERTY = 102,  // the server has no such property
  EQ_ERR_DATA = 103,      // a container could not be encoded or decoded
  EQ_ERR_ADDRESS = 104,   // malformed address
  EQ_ERR_SERVER = 105,    // the server's handler reported a failure
  EQ_ERR_CONNECT = 106,   // the endpoint could not be reached
};

typedef int EqOption;
enum { EQ_RETRY = 4 };

typedef struct USTR {
  int i1_data;
  float f1_data;
  float f2_data;
  time_t tm;
  struct {
    unsigned int str_data_len;
    char* str_data_val;
  } str_data;
} USTR;

typedef struct SPECTRUM {
  struct {
    unsigned int comment_len;
    char* comment_val;
  } comment;
  time_t tm;
  float s_start;
  float s_inc;
  unsigned int status;
  struct {
    unsigned int d_spect_array_len;
    float* d_spect_array_val;
  } d_spect_array;
} SPECTRUM;

typedef struct GSPECTRUM {
  struct {
    unsigned int comment_len;
    char* comment_val;
  } comment;
  int id;
  time_t tm;
  float s_start;
  float s_inc;
  unsigned int status;
  int groups;
  int group_size;
  float group_inc;
  unsigned int stat_mask;
  float statistics[24];
  int timing_param[8];
  struct {
    unsigned int d_gspect_array_len;
    float* d_gspect_array_val;
  } d_gspect_array;
} GSPECTRUM;

// Image header: the same 25 fields, order and widths as the stream's
// kor5_image_ext_frame_head, so one is copied into the other unchanged.
typedef struct IMH {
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
  int32_t length;
} IMH;
static_assert(sizeof(IMH) == 100, "IMH");

// Time header of one element of a time-stamped spectrum array.
typedef struct EqTsHeader {
  uint32_t tsec;
  uint16_t tmsec;
  uint16_t status;
} EqTsHeader;

// A property address: FACILITY/DEVICE/LOCATION/PROPERTY.
class KOR5_EXPORT EqAdr {
 public:
  EqAdr();
  // Sets the address from text. Missing trailing parts stay empty; the
  // property is everything after the third slash.
  void adr(const std::string& text);
  const std::string& facility() const { return fac_; }
  const std::string& device() const { return dev_; }
  const std::string& location() const { return loc_; }
  const std::string& property() const { return prop_; }
  std::string text() const;  // the address as set

 private:
  std::string fac_, dev_, loc_, prop_;
  std::string text_;
};

// Typed data container. A deep copy (copy_from) shares nothing with its
// source. Element accessors return 0/null when the index or type does not fit.
class KOR5_EXPORT EqData {
 public:
  EqData();
  ~EqData();
  // A stream makes and destroys a container for every channel block it
  // converts: the memory of a few freed ones is kept per thread for the
  // next ones, which then cost no allocator call and find their lines in
  // this core's cache.
  static void* operator new(size_t n, std::align_val_t al);
  static void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, size_t n, std::align_val_t al) noexcept;
  EqData(const EqData&) = delete;
  EqData& operator=(const EqData&) = delete;

  // Empties the container: type DATA_NULL, length 0, no error, no time.
  // The storage it holds is kept for the next values.
  void init();
  // Empties the container as init() does and gives back its storage too
  // (a large payload buffer to the free list below): for a container kept
  // for later use that should hold no memory meanwhile.
  void release_storage();

  // --- type, length, error ---
  void set_type(int type);
  int type() const;
  // Sets the array length (elements are zero-filled); returns the length.
  // More than 2^26 samples, or 65536 USTR or spectrum elements, is refused
  // (the length stays), as are element indices beyond those in the setters.
  int length(int n);
  int length() const;
  int error() const;
  const char* get_error_string() const;  // "" when error() is 0
  void set_error(int code, const char* text);

  // --- time stamp and event (pulse) number ---
  void time(time_t sec, uint32_t usec);
  time_t get_time_sec() const;
  uint32_t get_time_usec() const;
  void mpnum(int64_t n);
  int64_t get_mpnum() const;

  // --- text / XML ---
  void set_xml(const std::string& text);  // type DATA_TEXT
  // NUL-terminated text owned by the container; "" when there is none.
  const char* get_xml() const;

  // --- scalars and plain arrays ---
  void set_int(int v);
  void set_float(float v);
  void set_double(double v);
  void set_int_array(const int* v, int n);
  void set_float_array(const float* v, int n);
  int get_int(int index = 0) const;
  float get_float(int index = 0) const;  // any numeric type, converted
  double get_double(int index = 0) const;
  const float* get_float_array() const;  // DATA_A_FLOAT only, else null
  const int* get_int_array() const;      // DATA_A_INT only, else null

  // --- USTR arrays (type 103) ---
  // Element `index` of a USTR array; the array grows to index + 1.
  void set(int i1, float f1, float f2, time_t tm, const std::string& text, int index);
  // Element `index`; its str_data points into the container.
  const USTR* get_ustr(int index) const;
  const char* get_string(int index) const;

  // --- time-stamped spectrum arrays (types 1013, 1015) ---
  // Element `index`; the comment and the samples are copied.
  void set_ts_spect(unsigned int tsec, unsigned short tmsec, unsigned short status, SPECTRUM* s,
                    int index);
  void set_ts_gspect(unsigned int tsec, unsigned short tmsec, unsigned short status, GSPECTRUM* s,
                     int index);
  // Element `index`, pointing into the container; the time header is written
  // to `hdr` when it is not null.
  const SPECTRUM* get_spectrum(int index, EqTsHeader* hdr = nullptr) const;
  const GSPECTRUM* get_gspectrum(int index, EqTsHeader* hdr = nullptr) const;

  // --- images (type 22) ---
  // Copies `len` bytes and the header.
  void set_image(const unsigned char* data, int len, IMH* hdr);
  void set_image_comm(const char* comment);
  const IMH* get_image_header() const;
  const unsigned char* get_image_data() const;
  int get_image_length() const;
  const char* get_image_comm() const;

  // Deep copy of `src` into this container (everything, error included).
  void copy_from(const EqData* src);

  // Payload bytes held (samples, image bytes, texts): for statistics.
  size_t payload_bytes() const;

  // Makes the container a DATA_INT, DATA_FLOAT, DATA_A_INT or DATA_A_FLOAT
  // of `n` elements that refers to `p` instead of holding a copy (the event
  // utility library hands blocks over this way so that a payload is copied
  // once, by copy_from, on its way into the cache). The caller keeps `p`
  // readable for as long as the container may read it; copy_from and
  // encode copy it, any setter replaces it. Elements are read with memcpy,
  // so `p` need not be aligned; get_*_array() give null then.
  // Returns false on success, true for another type or n < 0.
  bool set_array_view(int type, const void* p, int n);
  bool is_view() const;  // true while the container refers to outside bytes

  // Large payload buffers (16 KiB and more, aligned to 64 bytes) released by
  // containers are kept on a small free list (at most 64 buffers and 64 MiB,
  // shared by all containers of the process, locked) and handed to the next
  // container that needs one of about that size, the most recently released
  // first, so that containers made and destroyed at stream rate do not map
  // and unmap big blocks each time. A full list frees its oldest buffers to
  // keep a new one. pool_stats gives what the list holds now; pool_trim
  // frees it all.
  static void pool_stats(size_t* buffers, size_t* bytes);
  static void pool_trim();

  // Wire form used by EqCall/EqServer. encode appends to `out`; decode
  // checks every length against `n` and returns false on success.
  void encode(std::string* out) const;
  bool decode(const char* p, size_t n);

  struct Impl;

 private:
  // The implementation lives in place: containers are made and destroyed
  // at stream rate, and one allocation fewer each time shows. eq_data.cc
  // checks that it fits. It starts on a cache line, and its address is
  // computed, not stored: a stored pointer would sit on a line of its own
  // that every access to a container passed to another thread would have
  // to fetch first.
  inline Impl* impl();
  inline const Impl* impl() const;
  alignas(64) unsigned char impl_[448];
};

class EqCallImpl;

// Remote calls on properties. Addresses FACILITY/DEVICE are resolved through
// the name table in EQ_NAMES (entries FACILITY/DEVICE=HOST:PORT separated by
// ';' or new lines; device '*' matches any device of the facility, an exact
// device is preferred; '@PATH' reads entries from a regular file, nested
// at most 4 deep, at most 32 files and 1 MiB in all per reading; lines
// starting with '#' are comments; a malformed entry is skipped with a message on
// standard output). The table is read again whenever EQ_NAMES changes.
// Every call is one request/response over ZeroMQ with a timeout
// (EQ_TIMEOUT_MS, default 3000; a value that is no positive number gives
// the default), on one connection per endpoint kept between calls; any
// failure of the transport drops that connection, so the next call starts
// afresh. The outcome is error() of `dst` (also returned): 0, or one of
// EQ_ERR_NAME, EQ_ERR_TIMEOUT, EQ_ERR_PROPERTY, EQ_ERR_DATA (an answer
// over 64 MiB included), EQ_ERR_ADDRESS, EQ_ERR_SERVER, EQ_ERR_CONNECT, with
// its text (a failed call empties `dst`; a handler's error comes with what
// the handler put in it). Use from one thread at a time.
class KOR5_EXPORT EqCall {
 public:
  EqCall();
  ~EqCall();
  EqCall(const EqCall&) = delete;
  EqCall& operator=(const EqCall&) = delete;

  // EQ_RETRY makes the next call start on a fresh connection when the link
  // to its server is broken (lost, never answered); a healthy one is kept.
  // Returns 0.
  int set_option(EqAdr* adr, EqData* src, EqData* dst, EqOption opt);
  // Writes `src` to the property; the server's answer lands in `dst`.
  int set(EqAdr* adr, EqData* src, EqData* dst);
  // Reads the property into `dst` (`src` may carry arguments).
  int get(EqAdr* adr, EqData* src, EqData* dst);

 private:
  EqCallImpl* impl_;
};

#endif

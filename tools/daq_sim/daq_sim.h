// DAQ server simulator: a DAQ archive server that runs in-process on
// loopback (or as the daq-sim-server program), serving real data files.
//
// Data set (written by daq_sim_generate, read by the server):
//
//   DIR/data/<exp>/runNNNNN.kev   one file per run: the run's events and slow
//                                 data blocks back to back, each exactly as
//                                 the stream carries it (an event is a
//                                 kor5_eventheader + one server block; a slow
//                                 block a kor5_daq_slow_data_header + body).
//                                 Every frame is framed by its pattern word
//                                 (offset 0) and length word (offset 4).
//   DIR/catalog/<exp>.cat         the run catalog: a text file, one record a
//                                 line, fields separated by one TAB:
//     # comment
//     exp   NAME
//     run   NUMBER FILE FIRST_EVENT LAST_EVENT FIRST_SEC FIRST_USEC
//           LAST_SEC LAST_USEC EVENTS SLOW_BLOCKS
//     chan  NAME BLOCK_TYPE LENGTH RATE UNITS TYPE_NAME SUBCHANNELS DESCR
//           (SUBCHANNELS: names joined by ',' or '-' for none)
//     bit   CHANNEL BIT NAME DESCR        (named bit of a status channel)
//     slow  NAME UNITS DESCR              (a value carried by slow blocks)
//     upd   NAME BLOCK                    (an update value and its block)
//
// Serving (DaqSim): the request property DAQ.REQ and the reply properties
// DAQ.REP<n> of each configured device, through one EqServer. A request
// becomes a job with its own thread: it selects the data (the reply
// property says "Processing" meanwhile, and always on its first read),
// then holds the full reply and, for a data request, a stream on a port of
// its own that serves the one client of that request.
#ifndef DAQ_SIM_H
#define DAQ_SIM_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "kor5_event_layout.h"

class Kor5EventBuilder;

// 2026-01-15T10:00:00 CET: start of the first generated run.
#define DAQ_SIM_DEFAULT_START 1768467600u

// End statuses the stream's last event header carries (its event number).
#define DAQ_SIM_END_OF_DATA (-3)
#define DAQ_SIM_END_BAD_FORMAT (-9)

// ------------------------------------------------------------ the data set

// Channel names of the generated set.
#define DAQ_SIM_BPM_X "BPM.X"       // scalar, every event
#define DAQ_SIM_BPM_Y "BPM.Y"       // scalar, every event
#define DAQ_SIM_WF "WF.CAV1"        // float waveform, every event
#define DAQ_SIM_TRIG "TRIG.COUNTS"  // int array, every event
#define DAQ_SIM_MPS "MPS.STATUS"    // status word with named bits, every event
#define DAQ_SIM_SPEC "BLM.PROF"     // whole-block spectrum, every 2nd event
#define DAQ_SIM_ROI2 "ROI.CAM1"     // ROI spectra type 25, every 5th event
#define DAQ_SIM_ROI3 "ROI.CAM2"     // ROI spectra type 26, every 5th event
#define DAQ_SIM_GSPEC "GSPEC.BAM"   // generic spectra, every 5th event
#define DAQ_SIM_IMG "CAM.IMG"       // image, every 10th event
#define DAQ_SIM_NAMVAL "MAG.SET"    // name/value block, every 10th event
#define DAQ_SIM_UPD "UPD.VAC"       // update block, every 5th event
#define DAQ_SIM_UPD_P1 "VAC.P1"     //   its two update values
#define DAQ_SIM_UPD_P2 "VAC.P2"
#define DAQ_SIM_SLOW_T1 "SLOW.TEMP1"  // slow block values, every 20th event
#define DAQ_SIM_SLOW_T2 "SLOW.TEMP2"

enum {
  DAQ_SIM_WF_LEN = 256,
  DAQ_SIM_TRIG_LEN = 8,
  DAQ_SIM_SPEC_POINTS = 64,
  DAQ_SIM_ROI2_POINTS = 32,
  DAQ_SIM_ROI3_POINTS = 16,
  DAQ_SIM_GSPEC_SUBS = 2,
  DAQ_SIM_GSPEC_GROUPS = 4,
  DAQ_SIM_GSPEC_GROUP_SIZE = 8,
  DAQ_SIM_IMG_W = 32,
  DAQ_SIM_IMG_H = 24,
  DAQ_SIM_NAMVAL_PAIRS = 3,
};

// The values the generator writes, so that a test can check what arrives.
// All are exact in single precision. `ev` is the event number.
inline float daq_sim_bpm_x(uint32_t ev) { return (ev % 1000) * 0.25f - 10.0f; }
inline float daq_sim_bpm_y(uint32_t ev) { return 5.0f - (ev % 1000) * 0.125f; }
inline float daq_sim_wf(uint32_t ev, int k) { return (ev % 1000) + k * 0.5f; }
inline int daq_sim_trig(uint32_t ev, int k) { return static_cast<int>(ev) * 8 + k; }
inline int daq_sim_mps(uint32_t ev) { return static_cast<int>(ev & 0xF); }
inline float daq_sim_spec(uint32_t ev, int sub, int p) {
  return sub * 100.0f + p + (ev % 1000) * 0.5f;
}
inline float daq_sim_roi(uint32_t ev, int sub, int p) {
  return (ev % 100) + sub * 10.0f + p * 0.25f;
}
inline float daq_sim_gspec(uint32_t ev, int sub, int i) {
  return sub * 1000.0f + i + (ev % 1000) * 0.5f;
}
inline unsigned char daq_sim_pixel(uint32_t ev, int x, int y) {
  return static_cast<unsigned char>((x * 3 + y * 5 + ev) & 0xFF);
}
inline float daq_sim_namval(uint32_t ev, int k) { return 1.5f + k + (ev % 1000) * 0.25f; }
inline float daq_sim_upd(uint32_t ev, int k) {
  return k == 0 ? (ev % 1000) * 0.5f : 100.0f + (ev % 1000) * 0.25f;
}
inline float daq_sim_slow(uint32_t ev, int k) { return 20.0f + 10.0f * k + (ev % 1000) * 0.125f; }
// Names of the name/value pairs of DAQ_SIM_NAMVAL.
extern const char* const daq_sim_namval_names[DAQ_SIM_NAMVAL_PAIRS];

// What to generate.
struct DaqSimGenOptions {
  std::vector<std::string> exps{"linac"};
  int runs = 3;
  int events_per_run = 100;
  uint32_t start_sec = DAQ_SIM_DEFAULT_START;
  int period_us = 100000;  // 10 Hz
  int run_gap_s = 10;      // quiet time between runs
};

// Event numbers of run r (from 1) are r*1000 + 0 ... r*1000 + events - 1,
// so they rise across runs; the event i of run r is at
// start + (r-1)*(events*period + gap) + i*period.
uint32_t daq_sim_event_number(int run, int i);
time_stamp daq_sim_event_time(const DaqSimGenOptions& o, int run, int i);

// Writes the data set under `dir` (created when missing). 0 on success,
// -1 on failure (a message names the file).
int daq_sim_generate(const char* dir, const DaqSimGenOptions& opt);

// ----------------------------------------------------------------- catalog

struct DaqSimRun {
  int run = 0;
  std::string file;  // below DIR/data/<exp>/
  uint32_t first_event = 0, last_event = 0;
  time_stamp first_time{0, 0}, last_time{0, 0};
  int events = 0;
  int slow_blocks = 0;
};

struct DaqSimBit {
  int bit = 0;
  std::string name, descr;
};

struct DaqSimChannel {
  std::string name;
  int block_type = 0;
  int length = 0;
  float rate = 0;
  std::string units, type_name, descr;
  std::vector<std::string> subchannels;
  std::vector<DaqSimBit> bits;
};

struct DaqSimCatalog {
  std::string exp;
  std::vector<DaqSimRun> runs;
  std::vector<DaqSimChannel> chans;
  std::vector<DaqSimChannel> slow;                       // slow values (block_type 0)
  std::vector<std::pair<std::string, std::string>> upd;  // value, block
};

// Reads or writes a catalog file. 0 on success; -1 when the file cannot be
// opened; -2 with the line number in *bad_line for a malformed line.
int daq_sim_read_catalog(const char* file, DaqSimCatalog* cat, int* bad_line = nullptr);
int daq_sim_write_catalog(const char* file, const DaqSimCatalog& cat);

// Writes experiment cat.exp of channels of one's own under `dir` (its
// directories made when missing): `events` events in runs of
// opt.events_per_run (at most 1000), numbered and timed as the generated
// ones, and its catalog: `cat` with those runs. `fill` adds the blocks of
// each event to the builder, which has begun it, given the event's number
// and its index in the experiment. 0 on success, -1 on failure (a message
// names the file).
int daq_sim_write_experiment(
    const char* dir, DaqSimCatalog cat, const DaqSimGenOptions& opt, int events,
    const std::function<void(Kor5EventBuilder* b, uint32_t ev, int index)>& fill);

// ------------------------------------------------------------ frame files

// Reads the frames of one data file in order. Every length is checked
// against the file: a truncated or lying frame ends the walk with an error.
class DaqSimFrameReader {
 public:
  DaqSimFrameReader() = default;
  ~DaqSimFrameReader();
  DaqSimFrameReader(const DaqSimFrameReader&) = delete;
  DaqSimFrameReader& operator=(const DaqSimFrameReader&) = delete;

  // False on success.
  bool open(const char* path);
  void close();
  // 1: a frame is in `out` (its offset in *off); 0: end of file; -1: a bad
  // frame (too short, over the bound, unknown pattern, truncated).
  int next(std::vector<char>* out, long* off);
  // Reads `len` bytes at `off` into `out`. False on success.
  bool read_at(long off, size_t len, std::vector<char>* out);
  // The open file's descriptor, -1 when none is open.
  int fd() const;

 private:
  void* f_ = nullptr;  // FILE*
  long size_ = 0;
  std::vector<char> win_;  // read_at's window of the file, at win_off_
  long win_off_ = -1;
  long win_len_ = 0;
};

// Walks the channel blocks of one event frame, checking each length
// against the frame. Calls fn(subheader, payload, payload_len) per block
// and stops early when fn returns false. Returns the number of blocks
// walked, or -1 when the frame is malformed.
template <typename Fn>
int daq_sim_walk_blocks(const char* ev, size_t n, Fn fn);

// ------------------------------------------------------------------ server

struct DaqSimConfig {
  std::string dir;                 // data set root (DIR of daq_sim_generate)
  std::string host = "127.0.0.1";  // control and stream endpoints
  int port = 0;                    // control port (0: any free one)
  std::string facility = "KOR5.DAQ";
  std::vector<std::string> devices{"DAQ.SERVER1"};
  std::string location = "DAQ.DATA.SVR";
  int max_jobs = 4;               // requests in work before "BUSY"
  int accept_timeout_ms = 30000;  // how long a stream waits for its client
  int ready_timeout_ms = 30000;   // handshake: how long to wait for READY;
                                  // paused: how long to wait for the next
                                  // wait or resume before dropping the stream
  int keep_jobs = 64;             // finished jobs kept for late reads
  bool verbose = false;           // print each request and reply
  // Misbehaviour, for tests (all may be changed while running, below).
  bool busy = false;    // answer every request "BUSY"
  bool error = false;   // answer every request with an ERROR reply
  int processing = 0;   // extra "Processing" answers per request
  int slow_us = 0;      // delay before each event
  int stop_after = -1;  // drop the stream after this many events
  int lie_after = -1;   // after this many events send a lying frame
  // Stream as a peer of the other byte order: the hello word and the
  // header words of every frame go out byte-reversed (payloads as they
  // are). Read when a stream starts.
  bool other_order = false;
  int hold_after = -1;  // after this many events send nothing more, until stop()
};

// Counters since start().
struct DaqSimCounters {
  long requests;        // DAQ.REQ sets
  long busy;            // answered "BUSY"
  long errors;          // answered with ERROR
  long reply_reads;     // DAQ.REP gets
  long streams;         // streams a client connected to
  long events_sent;     // events sent on all streams
  long slow_sent;       // slow blocks sent
  long ready_received;  // READY messages
  long pauses;          // pause/wait messages
  long resumes;         // resume messages
  long ends;            // end markers sent
};

class DaqSimImpl;

class DaqSim {
 public:
  DaqSim();
  ~DaqSim();  // stop()
  DaqSim(const DaqSim&) = delete;
  DaqSim& operator=(const DaqSim&) = delete;

  // Binds the control endpoint and starts serving. False on success; on
  // failure a message says why (no catalog, port taken). While serving it
  // holds the process's XML platform up (kor5_xml_platform_hold), so that
  // no document brings it up and down, its own or the process's others.
  bool start(const DaqSimConfig& cfg);
  // Ends every job and stream and joins their threads, and gives the XML
  // platform hold back. Safe twice.
  void stop();

  int port() const;  // control port, 0 before start()
  // The name table entries for EQ_NAMES ("FAC/DEV=HOST:PORT;...") and the
  // server list for KOR5_DAQ_SERVERS / EqDAQconnect::connect
  // ("FAC/DEV/LOC/:...").
  std::string eq_names() const;
  std::string server_list() const;

  void set_busy(bool on);
  void set_error(bool on);
  void set_processing(int n);
  void set_slow_us(int us);
  void set_stop_after(int n);
  void set_lie_after(int n);

  DaqSimCounters counters() const;
  // Jobs whose thread still runs (selecting or streaming).
  int jobs_in_work() const;

 private:
  DaqSimImpl* d_;
};

// ------------------------------------------------------- template bodies

#include <string.h>

template <typename Fn>
int daq_sim_walk_blocks(const char* ev, size_t n, Fn fn) {
  if (n < KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE) return -1;
  kor5_serv_block_head_2010 sbh;
  memcpy(&sbh, ev + KOR5_EVHEAD_SIZE, sizeof sbh);
  size_t pos = KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE;
  int walked = 0;
  for (int i = 0; i < sbh.nchan; i++) {
    if (n - pos < KOR5_SUBHEAD_SIZE) return -1;
    const kor5_serv_block_subhead_2010* sub =
        reinterpret_cast<const kor5_serv_block_subhead_2010*>(ev + pos);
    int32_t ldata;
    memcpy(&ldata, ev + pos + offsetof(kor5_serv_block_subhead_2010, ldata), sizeof ldata);
    if (ldata < KOR5_SUBHEAD_SIZE || static_cast<size_t>(ldata) > n - pos) return -1;
    walked++;
    if (!fn(sub, ev + pos + KOR5_SUBHEAD_SIZE, static_cast<size_t>(ldata) - KOR5_SUBHEAD_SIZE))
      break;
    pos += static_cast<size_t>(ldata);
  }
  return walked;
}

#endif

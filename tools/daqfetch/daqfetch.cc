// daqfetch: runs one archive request from the command line: builds it,
// negotiates it with a DAQ server, receives the stream and writes every
// record as a table, CSV or JSON lines.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archivefeed_version.h"
#include "daq_server_util.h"
#include "daq_sim.h"
#include "daqfetch_args.h"
#include "daqfetch_hdf5.h"
#include "daqfetch_output.h"
#include "daqfetch_parallel.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "eq_data_cache.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "stream_port.h"
#include "tool_args.h"

namespace {

// Exit statuses.
enum {
  EXIT_OK = 0,
  EXIT_INTERNAL = 1,   // output could not be written, demo set-up failed
  EXIT_USAGE = 2,      // wrong options
  EXIT_CHECK = 3,      // the request failed the check before sending
  EXIT_NEGOTIATE = 4,  // no server accepted the request
  EXIT_STREAM = 5,     // the stream could not be opened or ended badly
  EXIT_UNKNOWN = 6,    // --strict: the server knows a requested channel not
  EXIT_BUSY = 7,       // every server was busy (after the retries asked for)
  // The reader of the output went away: the process ends by SIGPIPE after
  // cleaning up, quietly, as filters do (a shell shows 141).
  EXIT_PIPE = 128 + SIGPIPE,
};

// Longest wait between two tries when every server is busy.
const double kMaxBusyWait = 300.0;

// The signal that asked the fetch to stop (SIGINT or SIGTERM), or 0. Set by
// the signal thread only; everything else reads it.
std::atomic<int> g_stop_signal{0};

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

// Wakes a wait that a stop signal should cut short. Never destroyed: the
// detached signal thread may still be notifying while the process exits
// and runs the destructors of globals.
std::mutex& g_stop_mu = *new std::mutex;
std::condition_variable& g_stop_cv = *new std::condition_variable;

// Waits `seconds` or until a stop signal came; false when one came.
bool wait_unless_stopped(double seconds) {
  std::unique_lock<std::mutex> l(g_stop_mu);
  g_stop_cv.wait_for(l, std::chrono::duration<double>(seconds), [] { return stop_signal() != 0; });
  return stop_signal() == 0;
}

// SIGINT and SIGTERM go to one thread of their own (every other thread,
// the libraries' and the demo simulator's included, blocks them), so that
// no call anywhere is cut short by EINTR and the fetch stops where it can
// keep its output whole. The first asks it to stop; the second ends the
// process at once. Must run before any other thread starts. A signal that
// the parent left ignored (a background job) stays ignored.
void take_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      int none = 0;
      if (!g_stop_signal.compare_exchange_strong(none, sig)) _exit(128 + sig);
      std::lock_guard<std::mutex> l(g_stop_mu);
      g_stop_cv.notify_all();
    }
  }).detach();
}

// Every line for standard error goes through here: texts of servers and
// peers are part of them, and none of their bytes may act on a terminal.
void say(const std::string& line) {
  fflush(stdout);
  fprintf(stderr, "daqfetch: %s\n", df_printable(line).c_str());
}

const char* const kValidateFailed = "Validate request failed, check the request parameters";

struct CheckText {
  int code;
  const char* text;
};

// Texts of the request check's codes (the check itself prints none).
const CheckText kCheckTexts[] = {
    {-1, "the request or its configuration file could not be read"},
    {-2, "no start time, run range or file given"},
    {-3, "no experiment given"},
    {-5, "bad request type"},
    {-6, "bad communication mode"},
    {-7, "the start time is not of the form YYYY-MM-DDTHH:MM:SS"},
    {-8, "the stop time is not of the form YYYY-MM-DDTHH:MM:SS"},
    {-9, "the first run is after the last run (or the request has no id)"},
    {-10, "the start time is not before the stop time"},
};

const char* check_text(int code) {
  for (const CheckText& c : kCheckTexts)
    if (c.code == code) return c.text;
  return code > 0 ? "the configuration file has XML errors" : "unknown check failure";
}

// Texts of the codes that end a stream that broke: the stream transport's,
// and the one the receiver sets itself.
const CheckText kTransportTexts[] = {
    {SP_ERR_CONNECT, "cannot connect"},
    {SP_ERR_NOT_CONN, "no link"},
    {SP_ERR_LOST, "connection lost"},
    {SP_ERR_FRAME, "bad frame length"},
    {SP_ERR_PATTERN, "unknown frame kind"},
    {SP_ERR_NOMEM, "no memory for a frame"},
    {SP_ERR_IO, "socket failure"},
    {DAQ_END_BYTE_ORDER, "the server sends in the other byte order"},
};

const char* transport_text(int code) {
  for (const CheckText& c : kTransportTexts)
    if (c.code == code) return c.text;
  return "transport failure";
}

struct Options {
  std::string start, stop, runs, exp, ddir, cdir, conf;
  std::vector<std::string> files, channels;
  std::string scan;
  bool handshake = false, chan_list = false, stats = false;
  std::string servers, facility = "KOR5";
  std::string format = "table", out, manifest;
  int depth = 200, grow = 0;
  bool depth_set = false;  // --depth given: the cache keeps that depth
  int timeout_ms = 0;
  int retries = 3;
  bool image_data = false, verbose = false, demo = false;
  bool force = false;
  std::string compression = "shuffle-gzip";
  int demo_hold_after = -1;  // the demo's simulator stalls the stream after N events
  bool quiet = false, no_progress = false, strict = false;
  bool bits = false, wide = false;
  int busy_retries = 0;
  int parallel = 0;  // --parallel: parts fetched at once (0, 1: one request)
  double busy_wait = 1.0;
  int table_values = 8;
};

char* cs(const std::string& s) { return const_cast<char*>(s.c_str()); }

std::string now_text() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return df_time_text(
      time_stamp{static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)});
}

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> v;
  size_t b = 0;
  while (b < s.size()) {
    size_t e = s.find(':', b);
    if (e == std::string::npos) e = s.size();
    if (e > b) v.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return v;
}

nlohmann::json reply_json(const daq_server_reply* r) {
  nlohmann::json j;
  j["port"] = r->port;
  j["host"] = r->host;
  j["reason"] = r->reason;
  j["statistics"] = df_statistics_json(r->stat);
  return j;
}

nlohmann::json stats_json(const DAQ_stream_stats& s) {
  return {{"events", s.events},
          {"slow_blocks", s.slow_blocks},
          {"bytes", s.bytes},
          {"ready_sent", s.ready_sent},
          {"pause_sent", s.pause_sent},
          {"wait_sent", s.wait_sent},
          {"resume_sent", s.resume_sent},
          {"depth_growths", s.depth_growths},
          {"evicted", s.evicted},
          {"refused", s.refused},
          {"max_records", s.max_records},
          {"rejected", s.rejected}};
}

// Containers of the records' payloads once written, kept to swap into the
// cache for the next records taken out of it (or to copy a view into): at
// stream rate that costs no allocation, and a large copy none of the fresh
// pages of a new buffer. Bounded; a container keeps its last payload until
// the cache refills it, or a copy overwrites it (nothing of it stays).
class DataSpares {
 public:
  ~DataSpares() {
    for (EqData* d : spares_) delete d;
  }
  EqData* take() {
    if (spares_.empty()) return new EqData();
    EqData* d = spares_.back();
    spares_.pop_back();
    return d;
  }
  void give(EqData* d) {
    if (d == nullptr) return;
    if (spares_.size() < kMax)
      spares_.push_back(d);
    else
      delete d;
  }

 private:
  // Containers out at once: those of the batches in work as well.
  static const size_t kMax = 1024;
  std::vector<EqData*> spares_;
};

// The whole run of one request.
class Fetch {
 public:
  // With `h5` the records go to that file instead of `out`.
  Fetch(const Options& o, FILE* out, H5Export* h5 = nullptr) : o_(o), out_(out), h5_(h5) {}
  int run(EqCall* call);
  // The statistics request of this fetch's range, saying nothing: what it
  // counts, or why it cannot.
  DfCount count(EqCall* call);
  // A later part of a split request: its rows follow the first part's,
  // under the header line that one wrote.
  void continue_output() { header_done_ = true; }
  nlohmann::json manifest;

 private:
  int fail(int status, const std::string& line);
  int interrupted();
  void warn(const std::string& line);
  int write_failure();
  int negotiate_waiting(EqDAQconnect* c, const std::string& whom);
  bool unknown_channels(const daq_server_reply* rep);
  bool refused(const char* what, const std::string& v);
  bool set_time(EqDAQconnect* c, const char* what, const std::string& v, bool stop, int64_t* exact);
  bool fill_range(EqDAQconnect* c);
  bool fill_sources(EqDAQconnect* c);
  bool fill_request(EqDAQconnect* c);
  int negotiate(EqDAQconnect* c, const std::string& whom);
  int negotiation_failed(EqDAQconnect* conn, int code);
  bool reply_only(EqDAQconnect* conn, int* status);
  int stream_ended(int end);
  int ask_again(EqDAQconnect* conn, const std::string& whom, int end);
  int stream_all(EqDAQconnect* conn, const std::string& whom, int* failovers);
  void note_delivered(int failovers);
  // Streams the negotiated reply; returns the end status of the stream.
  int stream(EqDAQconnect* c, bool* broken);
  bool open_stream(EqDAQconnect* c, EqDAQdata* d, nlohmann::json* sj);
  bool pump(EqDAQdata* d);
  bool drain(EqDAQdata* d);
  void note_stream_end(EqDAQdata* d, nlohmann::json* sj, long records_before, long dropped_before);
  // One record as taken out of the cache.
  struct TakenRecord {
    uint32_t ev = 0;
    time_stamp t{0, 0};
    std::vector<DfEntry> e;
  };
  size_t take_records(DAQEqEventStore* cache, std::vector<TakenRecord>* batch);
  bool write_records(std::vector<TakenRecord>* batch, size_t n);
  void tune_depth(EqDAQdata* d);
  bool write_records_at_once(std::vector<TakenRecord>* batch, size_t n);
  bool write_at_once(const std::vector<DfRow>& rows) const;
  bool write_oldest();
  bool write_queued();
  bool write_ready();
  bool delivered(const DfBatch& b, bool ok);
  void count_rows(const std::vector<DfRow>& rows);
  void release_entries(std::vector<DfEntry>* e);
  void hold_entries(std::vector<DfEntry>* e, DfBatch* b);
  void release_held(DfBatch* b);
  bool admit(uint32_t ev, time_stamp t, const std::vector<DfEntry>& e);
  void add_rows(uint32_t ev, time_stamp t, const std::vector<DfEntry>& e, std::vector<DfRow>* rows,
                bool in_place = false);
  std::string rotate_servers(EqDAQconnect* c);
  void progress(EqDAQdata* d, bool final);

  void describe_channels(EqCall* call, const std::string& whom);
  void describe_rows(const DfEntry& d, std::vector<DfRow>* rows, size_t from);
  // --wide: an event's scalar rows by channel name.
  using WideRow = std::map<std::string, const DfRow*>;
  bool write_wide(const std::vector<DfRow>& rows);
  std::string wide_header(const std::vector<DfRow>& rows, const WideRow& by_name);
  std::string wide_json_line(const WideRow& by_name);
  std::string wide_text_line(const WideRow& by_name);

  // What the channel list says of one channel.
  struct ChanInfo {
    std::string units;
    std::vector<std::string> subchannels;
    std::vector<std::pair<int, std::string>> bits;  // bit number, name
  };
  // Looked up for every row, and per_channel_ counted for every row: hashed,
  // as a list of thousands of channels made an ordered lookup a dozen name
  // comparisons a row. The manifest sorts the counts itself.
  std::unordered_map<std::string, ChanInfo> info_;
  std::vector<std::string> wide_columns_;  // --wide: the scalar channels, in order
  std::set<std::string> wide_left_out_;    // --wide: channels said to be left out

  const Options& o_;
  FILE* out_;
  H5Export* h5_;
  DfFormat fmt_ = DF_TABLE;
  bool header_done_ = false;
  bool silent_ = false;  // count(): failures are the caller's to say
  bool dedupe_ = false;
  bool by_time_ = false;
  int64_t start_us_ = -1, stop_us_ = -1;  // exact bounds finer than the request's seconds
  long outside_ = 0;                      // records left out by those bounds
  bool pipe_closed_ = false;              // the reader of the output went away
  int64_t last_event_ = -1;               // highest event number written
  int64_t last_slow_ = -1;                // highest slow block event id written
  uint32_t last_time_ = 0;                // time (s) of the last event written
  long records_ = 0, events_ = 0, slow_ = 0, rows_ = 0, dropped_ = 0;
  long announced_ = 0;
  std::unordered_map<std::string, long> per_channel_;
  std::vector<DfRow> batch_rows_;        // the rows of the records being written
  DfValuePool value_pool_;               // the value buffers of rows written
  std::unique_ptr<DfBatchQueue> queue_;  // batches being formatted, made on first use
  DataSpares spares_;
  // Payload per record of the last batch taken; a first batch is one record.
  size_t last_record_bytes_ = size_t{1} << 20;
  size_t last_record_entries_ = 1;
  bool depth_tuned_ = false;  // the depth of this stream's cache is chosen
  bool tty_ = false;
  int progress_len_ = 0;  // width of the progress line on the terminal
  std::chrono::steady_clock::time_point t_begin_, last_progress_;
};

// The fetch was asked to stop by a signal: the exit status says which, as a
// shell's would, and the manifest marks the run as cut short.
int Fetch::interrupted() {
  const int sig = stop_signal();
  const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  manifest["interrupted"] = {{"signal", name}};
  return fail(128 + sig, std::string("interrupted by ") + name + "; " + std::to_string(events_) +
                             " events written");
}

void Fetch::warn(const std::string& line) {
  if (!o_.quiet) say(line);
}

// The output could not be written. A reader that went away (| head) is no
// failure to report: the end is quiet.
int Fetch::write_failure() {
  if (pipe_closed_ || errno == EPIPE) {
    pipe_closed_ = true;
    manifest["output_closed"] = true;
    manifest["exit_status"] = EXIT_PIPE;
    return EXIT_PIPE;
  }
  return fail(EXIT_INTERNAL, h5_ && h5_->failed() ? h5_->error() : "cannot write the output");
}

// Negotiates; while every server answers "BUSY" and --busy-retries allows,
// waits (--busy-wait doubled each time, with jitter, so that clients turned
// away together do not come back together) and asks again.
int Fetch::negotiate_waiting(EqDAQconnect* c, const std::string& whom) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  for (int k = 0;; k++) {
    const int code = negotiate(c, whom);
    if (code != CON_ERR_BUSY || k >= o_.busy_retries || stop_signal() != 0) return code;
    const double wait = std::min(o_.busy_wait * std::ldexp(1.0, k), kMaxBusyWait) * jitter(rng);
    char b[160];
    snprintf(b, sizeof b, "every server is busy; asking again in %.1f s (%d of %d)", wait, k + 1,
             o_.busy_retries);
    warn(b);
    if (!wait_unless_stopped(wait)) return code;
  }
}

// One warning line per requested channel that the server does not know;
// with --strict that ends the fetch. True when it does.
bool Fetch::unknown_channels(const daq_server_reply* rep) {
  std::vector<std::string> nf;
  for (const char* n : rep->stat.nf_chan_list)
    if (n != nullptr) nf.push_back(n);
  manifest["not_found_channels"] = nf;
  for (const std::string& n : nf) {
    if (o_.strict) {
      fail(EXIT_UNKNOWN, "channel '" + n + "' is not found on the server (--strict)");
      return true;
    }
    warn("warning: channel '" + n + "' is not found on the server; it has no rows");
  }
  return false;
}

int Fetch::fail(int status, const std::string& line) {
  if (!silent_) say(line);
  manifest["error"] = line;
  manifest["exit_status"] = status;
  return status;
}

// Says that the request refused value `v` of `what`; false, for the caller
// to return.
bool Fetch::refused(const char* what, const std::string& v) {
  char buf[160];
  snprintf(buf, sizeof buf, "%s '%s' is refused", what, v.c_str());
  fail(EXIT_USAGE, buf);
  return false;
}

// A time finer than a second goes out as its second (the stop as the next
// one); the records outside the exact range are left out here.
bool Fetch::set_time(EqDAQconnect* c, const char* what, const std::string& v, bool stop,
                     int64_t* exact) {
  DfTime t;
  const std::string why = df_parse_time(v, stop, &t);
  if (!why.empty()) {
    fail(EXIT_USAGE, std::string(what) + " '" + v + "' is refused: " + why);
    return false;
  }
  if ((stop ? c->set_stop_time(cs(t.text)) : c->set_start_time(cs(t.text))) != 0)
    return refused(what, v);
  *exact = t.exact_us;
  return true;
}

// The time range and the run range.
bool Fetch::fill_range(EqDAQconnect* c) {
  if (!o_.start.empty()) {
    if (!set_time(c, "start time", o_.start, false, &start_us_)) return false;
    by_time_ = true;
  }
  if (!o_.stop.empty() && !set_time(c, "stop time", o_.stop, true, &stop_us_)) return false;
  if (o_.runs.empty()) return true;
  // FIRST or FIRST-LAST, each a run number that fits the request's field.
  const size_t dash = o_.runs.find('-');
  long long first = 0, last = 0;
  if (!toolargs::parse_decimal(o_.runs.substr(0, dash), 1, INT_MAX, &first)) first = 0;
  if (dash == std::string::npos)
    last = first;
  else if (!toolargs::parse_decimal(o_.runs.substr(dash + 1), 1, INT_MAX, &last))
    first = 0;
  if (first == 0 || c->set_run_first(static_cast<int>(first)) != 0 ||
      c->set_run_last(static_cast<int>(last)) != 0)
    return refused("run range", o_.runs);
  return true;
}

// Where the server reads: experiment, directories, configuration, files;
// and the channels.
bool Fetch::fill_sources(EqDAQconnect* c) {
  if (!o_.exp.empty() && c->set_experiment(cs(o_.exp)) != 0) return refused("experiment", o_.exp);
  if (!o_.ddir.empty() && c->set_data_dir(cs(o_.ddir)) != 0)
    return refused("data directory", o_.ddir);
  if (!o_.cdir.empty() && c->set_ctl_dir(cs(o_.cdir)) != 0)
    return refused("catalog directory", o_.cdir);
  if (!o_.conf.empty() && c->set_conf_file(cs(o_.conf)) != 0)
    return refused("configuration file", o_.conf);
  for (const std::string& f : o_.files)
    if (c->add_file(cs(f)) != 0) return refused("file", f);
  for (const std::string& ch : o_.channels) {
    const std::string why = df_check_channel(ch);
    if (!why.empty()) {
      fail(EXIT_USAGE, "channel '" + ch + "' is refused: " + why);
      return false;
    }
    if (c->add_channel(cs(ch)) != 0) return refused("channel", ch);
  }
  return true;
}

bool Fetch::fill_request(EqDAQconnect* c) {
  if (!fill_range(c) || !fill_sources(c)) return false;
  if (!o_.scan.empty()) {
    long long m = 0;
    if (!toolargs::parse_integer(o_.scan, 0, INT_MAX, &m)) return refused("scan mode", o_.scan);
    c->set_scan_mode(static_cast<int>(m));
  }
  if (o_.handshake) c->set_comm_mode(KOR5_DAQ_COMM_HNDS);
  if (o_.chan_list) c->set_request_type(KOR5_DAQ_REQ_CHAN_LIST);
  if (o_.stats) c->set_request_type(KOR5_DAQ_REQ_STAT);
  return true;
}

int Fetch::negotiate(EqDAQconnect* c, const std::string& whom) {
  int code = c->connect(whom.empty() ? nullptr : cs(whom));
  nlohmann::json n;
  n["servers"] = c->get_server_names() ? c->get_server_names() : "";
  n["result"] = code;
  n["result_text"] = c->get_error(code);
  nlohmann::json at = nlohmann::json::array();
  for (const daq_connect_attempt& a : c->get_attempts())
    at.push_back({{"server", a.server}, {"code", a.code}, {"reason", a.reason}});
  n["attempts"] = at;
  n["reply"] = reply_json(c->get_server_reply());
  std::string xml;
  create_xml_daq_request(c->get_server_request(), xml, 1);
  n["request_xml"] = xml;
  manifest["negotiations"].push_back(n);
  if (!manifest.contains("request")) manifest["request"] = xml;
  return code;
}

// The server list with the one that served last moved to the end, so that a
// new negotiation asks the next server first.
std::string Fetch::rotate_servers(EqDAQconnect* c) {
  std::vector<std::string> list = split_list(c->get_server_names() ? c->get_server_names() : "");
  std::string served;
  for (const daq_connect_attempt& a : c->get_attempts())
    if (a.code == 0) served = a.server;
  size_t at = list.size();
  for (size_t i = 0; i < list.size(); i++)
    if (list[i] == served || list[i] + "/" == served || list[i] == served + "/") at = i;
  if (at == list.size()) return std::string();
  std::string s;
  for (size_t k = 1; k <= list.size(); k++) {
    if (!s.empty()) s += ":";
    s += list[(at + k) % list.size()];
  }
  return s;
}

// Takes the entries of `rec`, a record about to be removed, with their
// channel names (the copies that get_monitor hands out carry none) into
// `e`; returns the bytes of payload taken, about. A container is handed
// over rather than copied: it swaps places with a spare of ours, which the
// cache then keeps (or frees) as it would its own, and refills before use;
// so no pass over the payload is made under the cache lock.
size_t take_entries(eq_data_cache_record* rec, DataSpares* spares, std::vector<DfEntry>* e) {
  size_t bytes = 0;
  for (const eq_data_cache_entry* en : rec->entry) {
    if (en == nullptr || en->data == nullptr) continue;
    DfEntry d;
    d.name.assign(en->name, strnlen(en->name, sizeof en->name));
    d.dtype = en->data->dtype;
    d.devtype = en->data->devtype;
    if (en->data->data) {
      d.data = spares->take();
      if (en->data->data->is_view())
        d.data->copy_from(en->data->data);
      else
        std::swap(d.data, en->data->data);
      bytes += d.data->payload_bytes();
    } else if (en->data->slblock) {
      int len = kor5_slow_block_get_length(en->data->slblock);
      if (len > 0) {
        const char* p = reinterpret_cast<const char*>(en->data->slblock);
        d.slow.assign(p, p + len);
        bytes += static_cast<size_t>(len);
      }
    }
    e->push_back(std::move(d));
  }
  return bytes;
}

// Takes the oldest records by time out of the cache, in that order, into
// the first slots of `batch` (which keeps its slots from call to call);
// returns how many, 0 when the cache is empty. The records leave the cache
// under one hold of its lock, and their entries are taken without it:
// the receiver, which meets the lock held far less often that way, can
// file the next events meanwhile. They go back as the cache's spares under
// a second, short hold. A batch holds fewer records once they hold large
// payloads or many channels, so that a batch of them never holds much more
// than kMaxBytes, nor many more than kMaxEntries rows: each row costs a few
// hundred bytes beside its values, and a dozen batches can be in work.
size_t Fetch::take_records(DAQEqEventStore* cache, std::vector<TakenRecord>* batch) {
  const size_t kMaxRecords = 64;
  const size_t kMaxBytes = size_t{1} << 20;
  const size_t kMaxEntries = 4096;
  if (cache->PeekNRecords() == 0) return 0;
  const size_t want =
      std::clamp<size_t>(std::min(kMaxBytes / std::max<size_t>(last_record_bytes_, 1),
                                  kMaxEntries / std::max<size_t>(last_record_entries_, 1)),
                         1, kMaxRecords);
  eq_data_cache_record* taken[kMaxRecords];
  size_t n = 0;
  {
    EqEventStore::Guard guard(cache);
    for (; n < want; n++) {
      taken[n] = cache->FindFirstRecord(EQCACHE_FIND_TIME);
      if (cache->TakeRecord(taken[n])) break;
    }
  }
  // Given back however this ends: a record left out would be lost.
  struct GiveBack {
    DAQEqEventStore* cache;
    eq_data_cache_record** recs;
    const size_t& n;
    ~GiveBack() {
      EqEventStore::Guard guard(cache);
      cache->KeepSpares(recs, n);
    }
  } give_back{cache, taken, n};
  EqEventStore::PrefetchRecords(taken, n);
  size_t bytes = 0, entries = 0;
  for (size_t i = 0; i < n; i++) {
    if (batch->size() <= i) batch->emplace_back();
    TakenRecord& r = (*batch)[i];
    r.ev = taken[i]->event_number;
    r.t = taken[i]->time;
    r.e.clear();
    bytes += take_entries(taken[i], &spares_, &r.e);
    entries += r.e.size();
  }
  if (n > 0) {
    last_record_bytes_ = bytes / n;
    last_record_entries_ = entries / n;
  }
  return n;
}

void Fetch::release_entries(std::vector<DfEntry>* e) {
  for (DfEntry& d : *e) spares_.give(d.data);
  e->clear();
}

// The containers of `e` go with batch `b`, whose rows may read their values
// in place, until its text is made (release_held).
void Fetch::hold_entries(std::vector<DfEntry>* e, DfBatch* b) {
  for (DfEntry& d : *e)
    if (d.data != nullptr) b->held.emplace_back(d.data);
  e->clear();
}

void Fetch::release_held(DfBatch* b) {
  for (std::unique_ptr<EqData>& d : b->held) spares_.give(d.release());
  b->held.clear();
}

// Writes the first `n` records of `batch`; false when the output could not
// be written (the rest are dropped). A batch of small rows is formatted on
// a format thread while the next batches are gathered, and written once its
// text and those of the batches before it are made (at the latest when the
// queue is full, or the stream idle); a batch with a long row, or a small
// one after an idle queue, is written at once (write_at_once). A batch counts as delivered
// only once the output has taken its text: when it refuses it, the counts
// go back to what was delivered before, and the batches after it are
// dropped.
bool Fetch::write_records(std::vector<TakenRecord>* batch, size_t n) {
  if (h5_ || o_.wide) return write_records_at_once(batch, n);
  if (!queue_) queue_ = std::make_unique<DfBatchQueue>(fmt_, o_.table_values);
  DfBatch* b = queue_->fresh();
  b->before[0] = records_;
  b->before[1] = events_;
  b->before[2] = slow_;
  b->before[3] = rows_;
  for (size_t i = 0; i < n; i++) {
    TakenRecord& r = (*batch)[i];
    if (admit(r.ev, r.t, r.e)) add_rows(r.ev, r.t, r.e, &b->rows, true);
    hold_entries(&r.e, b);
  }
  if (!write_at_once(b->rows)) {
    queue_->start(b, &header_done_);
    return queue_->in_work() < DfBatchQueue::depth() || write_oldest();
  }
  if (!write_queued()) return false;
  const bool ok =
      (b->rows.empty() || df_write_rows(out_, fmt_, b->rows, &header_done_, o_.table_values)) &&
      fflush(out_) == 0;
  const bool kept = delivered(*b, ok);
  value_pool_.refill(&b->rows);
  release_held(b);
  return kept;
}

// True for the rows of a batch better written at once: a row long enough
// to be formatted on several cores; or, with no batch in work before them,
// rows too few and small to be worth handing to a thread (a batch of
// scalars), which then waits for a wake-up.
bool Fetch::write_at_once(const std::vector<DfRow>& rows) const {
  const size_t kLong = 32768, kWorthAThread = 4096;
  size_t total = 0;
  for (const DfRow& r : rows) {
    if (r.count() >= kLong) return true;
    total += r.count() + 8;  // a row's fields count too
  }
  return total < kWorthAThread && queue_->in_work() == 0;
}

// Writes the text of the oldest batch in work (waiting for it); false when
// the output refused it, and then the other batches in work are dropped.
bool Fetch::write_oldest() {
  DfBatch* b = queue_->oldest();
  if (b == nullptr) return true;
  const bool ok =
      fwrite(b->text.data(), 1, b->text.size(), out_) == b->text.size() && fflush(out_) == 0;
  const bool kept = delivered(*b, ok);
  value_pool_.refill(&b->rows);
  release_held(b);
  queue_->pop();
  if (!kept)
    while (queue_->oldest() != nullptr) queue_->pop();
  return kept;
}

// Writes the batches in work whose texts are made, in order, up to the
// first one still in work; false when the output refused one.
bool Fetch::write_ready() {
  while (queue_ && queue_->oldest_ready())
    if (!write_oldest()) return false;
  return true;
}

// Writes every batch in work, in order; false when the output refused one.
bool Fetch::write_queued() {
  while (queue_ && queue_->in_work() > 0)
    if (!write_oldest()) return false;
  return true;
}

// Counts the rows of batch `b` per channel when the output took it (`ok`);
// else takes the counts back to what they were before it.
bool Fetch::delivered(const DfBatch& b, bool ok) {
  if (!ok) {
    if (errno == EPIPE) pipe_closed_ = true;
    records_ = b.before[0];
    events_ = b.before[1];
    slow_ = b.before[2];
    rows_ = b.before[3];
    return false;
  }
  count_rows(b.rows);
  return true;
}

// Counts `rows` per channel. Rows of one channel often come in runs (a
// scalar channel's, a record's subchannels): a run is looked up once.
void Fetch::count_rows(const std::vector<DfRow>& rows) {
  const std::string* name = nullptr;
  long* count = nullptr;
  for (const DfRow& row : rows) {
    if (name == nullptr || row.channel != *name) {
      name = &row.channel;
      count = &per_channel_[row.channel];
    }
    ++*count;
  }
}

// write_records for HDF5 and --wide: each record written as it comes.
bool Fetch::write_records_at_once(std::vector<TakenRecord>* batch, size_t n) {
  bool ok = true;
  const long records = records_, events = events_, slow = slow_, rows = rows_;
  value_pool_.refill(&batch_rows_);
  batch_rows_.clear();
  for (size_t i = 0; i < n; i++) {
    TakenRecord& r = (*batch)[i];
    if (ok && admit(r.ev, r.t, r.e)) {
      if (h5_) {
        const uint64_t before = h5_->stats().rows;
        ok = df_h5_write(h5_, r.ev, r.t, r.e);
        rows_ += static_cast<long>(h5_->stats().rows - before);
      } else {
        std::vector<DfRow> line;
        add_rows(r.ev, r.t, r.e, &line);
        ok = write_wide(line);
        std::move(line.begin(), line.end(), std::back_inserter(batch_rows_));
      }
    }
    release_entries(&r.e);
  }
  if (h5_) return ok;
  if (ok) ok = fflush(out_) == 0;
  if (!ok) {
    if (errno == EPIPE) pipe_closed_ = true;
    records_ = records;
    events_ = events;
    slow_ = slow;
    rows_ = rows;
    return false;
  }
  count_rows(batch_rows_);
  return true;
}

// Whether the record of event `ev` at `t` is written: not a duplicate of
// one written before a new negotiation, nor outside the exact range (each
// counted as such). A record to write is counted here.
bool Fetch::admit(uint32_t ev, time_stamp t, const std::vector<DfEntry>& e) {
  bool slow = !e.empty();
  for (const DfEntry& d : e)
    if (d.slow.empty()) slow = false;
  int64_t& mark = slow ? last_slow_ : last_event_;
  if (dedupe_ && mark >= 0 && static_cast<int64_t>(ev) <= mark) {
    dropped_++;
    return false;
  }
  const int64_t us = static_cast<int64_t>(t.timeup) * 1000000 + t.timelow % 1000000u;
  if ((start_us_ >= 0 && us < start_us_) || (stop_us_ >= 0 && us >= stop_us_)) {
    outside_++;
    return false;
  }
  records_++;
  if (slow) {
    slow_++;
  } else {
    events_++;
    last_time_ = t.timeup;
  }
  if (static_cast<int64_t>(ev) > mark) mark = ev;
  return true;
}

// The rows of the record of event `ev` at `t`, appended to `rows`, with
// what the channel list says of them.
void Fetch::add_rows(uint32_t ev, time_stamp t, const std::vector<DfEntry>& e,
                     std::vector<DfRow>* rows, bool in_place) {
  const size_t first = rows->size();
  for (const DfEntry& d : e) {
    const size_t from = rows->size();
    df_entry_rows(ev, t, d, o_.image_data, rows, &value_pool_, in_place);
    if (!info_.empty()) describe_rows(d, rows, from);
  }
  rows_ += static_cast<long>(rows->size() - first);
}

// The progress line, on a terminal only, rewritten in place; at the end
// it is blanked out, so that the terminal is left as it was.
// Units, subchannel names and decoded bits of the rows made from entry `d`
// (rows from `from` on), as the channel list gives them.
void Fetch::describe_rows(const DfEntry& d, std::vector<DfRow>* rows, size_t from) {
  auto entry = info_.find(d.name);
  const size_t n = rows->size() - from;
  for (size_t k = from; k < rows->size(); k++) {
    DfRow& r = (*rows)[k];
    // A row named apart from its block (a slow or update value) may have a
    // description of its own.
    auto own = info_.find(r.channel);
    const ChanInfo* ci = own != info_.end()     ? &own->second
                         : entry != info_.end() ? &entry->second
                                                : nullptr;
    if (ci == nullptr) continue;
    r.units = ci->units;
    if (entry != info_.end() && entry->second.subchannels.size() == n && n > 0)
      r.subchannel = entry->second.subchannels[k - from];
    if (o_.bits && !ci->bits.empty() && r.count() > 0) {
      const long long v = static_cast<long long>(r.value(0));
      r.has_bits = true;
      for (const auto& b : ci->bits)
        if (v & (1LL << b.first)) r.bits.push_back(b.second);
    }
  }
}

// --wide: one line per event with a column per scalar channel; the columns
// are the scalar channels of the first event that has any. Other channels
// are left out, each said once.
bool Fetch::write_wide(const std::vector<DfRow>& rows) {
  WideRow by_name;
  for (const DfRow& r : rows) {
    if (r.kind == "scalar" && r.values.size() == 1) {
      by_name[r.channel] = &r;
    } else if (wide_left_out_.insert(r.channel).second) {
      warn("--wide: '" + r.channel + "' is not a scalar channel; it is left out");
    }
  }
  if (by_name.empty()) return true;
  std::string out;
  if (wide_columns_.empty()) out = wide_header(rows, by_name);
  for (const auto& p : by_name)
    if (std::find(wide_columns_.begin(), wide_columns_.end(), p.first) == wide_columns_.end() &&
        wide_left_out_.insert(p.first).second)
      warn("--wide: '" + p.first + "' came after the columns were set; it is left out");
  out += fmt_ == DF_JSON ? wide_json_line(by_name) : wide_text_line(by_name);
  return fwrite(out.data(), 1, out.size(), out_) == out.size();
}

// Sets the columns from the first event with scalars; the header line of
// the table and CSV forms.
std::string Fetch::wide_header(const std::vector<DfRow>& rows, const WideRow& by_name) {
  for (const DfRow& r : rows)
    if (by_name.count(r.channel) &&
        std::find(wide_columns_.begin(), wide_columns_.end(), r.channel) == wide_columns_.end())
      wide_columns_.push_back(r.channel);
  if (fmt_ == DF_JSON) return std::string();
  std::string out = fmt_ == DF_CSV ? "event,time" : "EVENT    TIME (UTC)                 ";
  for (const std::string& c : wide_columns_) {
    if (fmt_ == DF_CSV) {
      nlohmann::json q = c;  // quoted only when it must be
      out += "," + (c.find_first_of(",\"\n\r") == std::string::npos ? c : q.dump());
    } else {
      char b[64];
      snprintf(b, sizeof b, " %14s", df_printable(c).c_str());
      out += b;
    }
  }
  return out + "\n";
}

std::string Fetch::wide_json_line(const WideRow& by_name) {
  const DfRow& first = *by_name.begin()->second;
  nlohmann::json j;
  j["event"] = first.event;
  j["time"] = df_time_text(first.time);
  for (const std::string& c : wide_columns_) {
    auto it = by_name.find(c);
    if (it == by_name.end())
      j[c] = nullptr;
    else if (it->second->ints)
      j[c] = static_cast<long long>(it->second->values[0]);
    else
      j[c] = it->second->values[0];
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string Fetch::wide_text_line(const WideRow& by_name) {
  const DfRow& first = *by_name.begin()->second;
  auto number = [](const DfRow& r) {
    char b[64];
    char* end = r.ints     ? std::to_chars(b, b + sizeof b, static_cast<long long>(r.values[0])).ptr
                : r.single ? std::to_chars(b, b + sizeof b, static_cast<float>(r.values[0])).ptr
                           : std::to_chars(b, b + sizeof b, r.values[0]).ptr;
    return std::string(b, end);
  };
  std::string out;
  char b[64];
  snprintf(b, sizeof b, fmt_ == DF_CSV ? "%u,%s" : "%-8u %-27s", first.event,
           df_time_text(first.time).c_str());
  out += b;
  for (const std::string& c : wide_columns_) {
    auto it = by_name.find(c);
    const std::string v = it == by_name.end() ? "" : number(*it->second);
    if (fmt_ == DF_CSV) {
      out += "," + v;
    } else {
      snprintf(b, sizeof b, " %14s", v.empty() ? "-" : v.c_str());
      out += b;
    }
  }
  return out + "\n";
}

void Fetch::progress(EqDAQdata* d, bool final) {
  if (!tty_) return;
  if (final) {
    if (progress_len_ > 0) fprintf(stderr, "\r%*s\r", progress_len_, "");
    progress_len_ = 0;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (now - last_progress_ < std::chrono::milliseconds(250)) return;
  last_progress_ = now;
  double secs = std::chrono::duration<double>(now - t_begin_).count();
  DAQ_stream_stats s = d->get_stream_stats();
  char b[160];
  int n = snprintf(b, sizeof b, "daqfetch: %ld/%ld events, %.1f MiB, %.0f events/s", events_,
                   announced_, static_cast<double>(s.bytes) / 1048576.0,
                   secs > 0 ? events_ / secs : 0.0);
  if (n < 0) return;
  n = std::min(n, static_cast<int>(sizeof b) - 1);
  fprintf(stderr, "\r%s%*s", b, progress_len_ > n ? progress_len_ - n : 0, "");
  progress_len_ = std::max(progress_len_, n);
}

// Connects the stream of the negotiated reply and starts its receiver;
// false, with the failure noted in `sj`, when that fails.
bool Fetch::open_stream(EqDAQconnect* c, EqDAQdata* d, nlohmann::json* sj) {
  daq_server_reply* rep = c->get_server_reply();
  (*sj)["host"] = rep->host;
  (*sj)["port"] = rep->port;
  announced_ = events_ + rep->stat.events;
  if (d->set_reply(rep) || d->connect()) {
    (*sj)["error"] = "cannot connect to the stream";
    return false;
  }
  if (d->start_receiver(false)) {
    (*sj)["error"] = "cannot start the receiver";
    return false;
  }
  return true;
}

// Writes records as they come until the stream is over and its records are
// written, or a stop signal; false when the output could not be written.
bool Fetch::pump(EqDAQdata* d) {
  std::vector<TakenRecord> batch;
  int idle_us = 50;
  bool over = false;
  for (;;) {
    if (stop_signal() != 0) return write_queued();
    if (const size_t n = take_records(d->get_cache(), &batch)) {
      tune_depth(d);
      if (!write_records(&batch, n)) return false;
      idle_us = 50;
      progress(d, false);
      continue;
    }
    // Each batch is flushed as it is written, and what is formatted is
    // written while the cache is empty, so that a reader of a slow stream
    // sees each record when it comes (at the latest a back-off later);
    // waiting here for what is in work would let the cache fill.
    if (!write_ready()) return false;
    // Empty: done once the receiver has ended and the cache is empty after
    // that, since a record may have come in between the look and the end.
    if (over) return write_queued();
    over = d->if_thread_is_over();
    if (over) continue;
    // The library offers no wake-up for the application thread; back off,
    // but not past a short wait while a batch is still being formatted.
    std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
    if (idle_us < 5000 && (queue_ == nullptr || queue_->in_work() == 0)) idle_us *= 2;
    progress(d, false);
  }
}

// Without --depth, raises the cache's depth once the first records show
// their size: to as many as fit in about 64 MiB with what a record and each
// of its channels cost beside the payload (a channel's entry and container
// take about 850 bytes), at most 1024. At 200 a stream of small events fills
// the cache at every hiccup of the output, and each time the server is
// paused and resumed, which costs the stream more than the hiccup; much
// deeper, a stream the output cannot keep up with fills a cache whose
// records the receiver must first allocate and fault in, and whose working
// set no longer fits the processor's caches. Records of 256 KiB and more
// keep the 200.
void Fetch::tune_depth(EqDAQdata* d) {
  if (o_.depth_set || depth_tuned_) return;
  depth_tuned_ = true;
  const size_t kBudget = size_t{64} << 20, kPerRecord = 1024, kPerEntry = 1024, kMost = 1024;
  const size_t fit = kBudget / (last_record_bytes_ + kPerRecord + last_record_entries_ * kPerEntry);
  if (fit > static_cast<size_t>(o_.depth))
    d->set_cache_depth(static_cast<int>(std::min(fit, kMost)));
}

// Writes what is left in the cache; false when the output could not be
// written.
bool Fetch::drain(EqDAQdata* d) {
  std::vector<TakenRecord> batch;
  while (const size_t n = take_records(d->get_cache(), &batch))
    if (!write_records(&batch, n)) return false;
  return write_queued();
}

// The stream's end status and counters, in the manifest and (--verbose) on
// standard error.
void Fetch::note_stream_end(EqDAQdata* d, nlohmann::json* sj, long records_before,
                            long dropped_before) {
  const DAQ_stream_stats st = d->get_stream_stats();
  (*sj)["end_status"] = d->get_end_data_status();
  (*sj)["end_status_text"] = d->get_end_data_status_string();
  (*sj)["counters"] = stats_json(st);
  (*sj)["cache_depth"] = d->get_cache()->GetDepth();
  (*sj)["records"] = records_ - records_before;
  (*sj)["dropped_duplicates"] = dropped_ - dropped_before;
  manifest["streams"].push_back(*sj);
  if (!o_.verbose) return;
  fprintf(stderr,
          "daqfetch: stream counters: events %llu, slow blocks %llu, bytes %llu, READY %llu, "
          "pause %llu, wait %llu, resume %llu, depth growths %llu, evicted %llu, refused %llu, "
          "most records held %llu\n",
          (unsigned long long)st.events, (unsigned long long)st.slow_blocks,
          (unsigned long long)st.bytes, (unsigned long long)st.ready_sent,
          (unsigned long long)st.pause_sent, (unsigned long long)st.wait_sent,
          (unsigned long long)st.resume_sent, (unsigned long long)st.depth_growths,
          (unsigned long long)st.evicted, (unsigned long long)st.refused,
          (unsigned long long)st.max_records);
}

int Fetch::stream(EqDAQconnect* c, bool* broken) {
  *broken = false;
  std::unique_ptr<EqDAQdata> d(new EqDAQdata(o_.depth, o_.grow));
  depth_tuned_ = false;
  nlohmann::json sj;
  if (!open_stream(c, d.get(), &sj)) {
    *broken = true;
    manifest["streams"].push_back(sj);
    return 0;
  }
  const long dropped_before = dropped_, records_before = records_;
  bool write_failed = !pump(d.get());
  d->stop_receiver();
  // Asked to stop: what was received is still written, each row whole.
  if (stop_signal() != 0 && !write_failed) write_failed = !drain(d.get());
  progress(d.get(), true);
  const int end = d->get_end_data_status();
  note_stream_end(d.get(), &sj, records_before, dropped_before);
  if (write_failed) return INT32_MIN;
  if (stop_signal() != 0) return end;
  // The server marks the end with a negative event number; any other end
  // (a transport code) means the stream broke.
  if (end >= 0 && end != DAQ_END_OK) *broken = true;
  return end;
}

// Units, subchannel names and status bits of the channels, from a
// channel-list request of the same request (for CSV, JSON, HDF5 and
// --bits). The data do not depend on it: a failure is noted.
void Fetch::describe_channels(EqCall* call, const std::string& whom) {
  EqDAQconnect c(call, o_.facility.c_str());
  if (!fill_request(&c)) return;
  c.set_request_type(KOR5_DAQ_REQ_CHAN_LIST);
  const int code = c.connect(whom.empty() ? nullptr : cs(whom));
  std::vector<chan_descr_2010*>* vc = nullptr;
  if (code == 0) c.get_chan_list(&vc);
  if (vc && h5_) h5_->set_descriptions(df_h5_descriptions(*vc));
  for (const chan_descr_2010* d : vc ? *vc : std::vector<chan_descr_2010*>()) {
    if (d == nullptr) continue;
    ChanInfo ci;
    ci.units.assign(d->units, strnlen(d->units, sizeof d->units));
    ci.subchannels = d->subchannels;
    for (const bit_descr* b : d->bits)
      if (b != nullptr && b->bit >= 0 && b->bit < 63)
        ci.bits.push_back({b->bit, std::string(b->name, strnlen(b->name, sizeof b->name))});
    info_[std::string(d->name, strnlen(d->name, sizeof d->name))] = ci;
  }
  manifest["descriptions"] = {
      {"result", code}, {"result_text", c.get_error(code)}, {"channels", vc ? vc->size() : 0}};
}

// Says why the negotiation that ended with `code` (not 0) failed; the exit
// status.
int Fetch::negotiation_failed(EqDAQconnect* conn, int code) {
  char line[2048];
  if (code == CON_ERR_BUSY) {
    snprintf(line, sizeof line, "every server is busy (result %d)%s", code,
             o_.busy_retries > 0 ? "" : "; --busy-retries N waits and asks again");
    return fail(EXIT_BUSY, line);
  }
  if (strcmp(conn->get_reply_error(), kValidateFailed) == 0) {
    snprintf(line, sizeof line, "request check failed: code %d (%s)", code, check_text(code));
    return fail(EXIT_CHECK, line);
  }
  const std::vector<daq_connect_attempt>& at = conn->get_attempts();
  snprintf(line, sizeof line, "negotiation failed: result %d (%s)%s%s%s%s", code,
           conn->get_error(code), at.empty() ? "" : "; last server ",
           at.empty() ? "" : at.back().server, conn->get_reply_error()[0] ? " said: " : "",
           conn->get_reply_error());
  return fail(EXIT_NEGOTIATE, line);
}

// A channel-list or statistics request is answered by the reply itself:
// true, with the exit status in `status`, when it was one and is written.
bool Fetch::reply_only(EqDAQconnect* conn, int* status) {
  daq_server_reply* rep = conn->get_server_reply();
  if (conn->if_just_get_chan_list()) {
    std::vector<chan_descr_2010*>* vc = nullptr;
    conn->get_chan_list(&vc);
    if (!df_write_descriptions(out_, fmt_, vc ? *vc : std::vector<chan_descr_2010*>())) {
      *status = write_failure();
      return true;
    }
    manifest["delivered"] = {{"descriptions", vc ? vc->size() : 0}};
  } else if (rep->request.req_type == KOR5_DAQ_REQ_STAT) {
    if (!df_write_statistics(out_, fmt_, *rep)) {
      *status = write_failure();
      return true;
    }
  } else {
    return false;
  }
  manifest["exit_status"] = *status = EXIT_OK;
  return true;
}

DfCount Fetch::count(EqCall* call) {
  silent_ = true;
  DfCount c;
  EqDAQconnect conn(call, o_.facility.c_str());
  if (!fill_request(&conn)) {
    c.status = EXIT_USAGE;
    c.why = manifest.value("error", "");
    return c;
  }
  conn.set_request_type(KOR5_DAQ_REQ_STAT);
  const int code = negotiate_waiting(&conn, o_.servers);
  if (code == 0) {
    const daq_server_stat& st = conn.get_server_reply()->stat;
    c.result = DfCount::COUNTED;
    c.events = st.events;
    c.first_sec = st.t_start_sec;
    c.last_sec = st.t_stop_sec;
    c.files = st.files;
    return c;
  }
  // The server's "ERROR" is also its answer for a range without data.
  if (code == CON_ERR_BAD_RR && strcmp(conn.get_reply_error(), kValidateFailed) != 0) {
    c.result = DfCount::EMPTY;
    return c;
  }
  c.status = negotiation_failed(&conn, code);
  c.why = manifest.value("error", "");
  return c;
}

// A stream that was not broken ended with `end`: the exit status.
int Fetch::stream_ended(int end) {
  if (end == DAQ_END_OF_DATA || end == DAQ_END_OK) return EXIT_OK;
  EqDAQdata tmp(1, 0);
  tmp.set_end_data_status(end);
  char line[2048];
  snprintf(line, sizeof line, "the server ended the data with status %d (%s)", end,
           tmp.get_end_data_status_string());
  return fail(EXIT_STREAM, line);
}

// After a stream broke with `end`: negotiates the rest of the request,
// asking the next server first; the negotiation's result.
int Fetch::ask_again(EqDAQconnect* conn, const std::string& whom, int end) {
  fflush(out_);
  char line[2048];
  snprintf(line, sizeof line, "the stream broke (status %d: %s) after event %lld; asking again",
           end, transport_text(end), static_cast<long long>(last_event_));
  warn(line);
  // The rest of the range: from the second of the last event written when
  // the request is by time; records already written are dropped.
  dedupe_ = true;
  if (by_time_ && events_ > 0) {
    std::string t = df_exp_time_text(static_cast<time_t>(last_time_));
    if (!t.empty()) conn->set_start_time(cs(t));
  }
  std::string next = rotate_servers(conn);
  return negotiate_waiting(conn, next.empty() ? whom : next);
}

// Streams the negotiated request to its end, negotiating again (up to
// --retries times) when a stream breaks; the exit status.
int Fetch::stream_all(EqDAQconnect* conn, const std::string& whom, int* failovers) {
  char line[2048];
  for (;;) {
    bool broken = false;
    const int end = stream(conn, &broken);
    if (end == INT32_MIN) return write_failure();
    if (stop_signal() != 0) return interrupted();
    if (!broken) return stream_ended(end);
    if (*failovers >= o_.retries) {
      snprintf(line, sizeof line,
               "the stream broke (status %d: %s) after %d new negotiation(s); %ld events written",
               end, transport_text(end), *failovers, events_);
      return fail(EXIT_STREAM, line);
    }
    ++*failovers;
    const int code = ask_again(conn, whom, end);
    if (stop_signal() != 0) return interrupted();
    if (code != 0) {
      snprintf(line, sizeof line, "negotiation after a broken stream failed: result %d (%s)", code,
               conn->get_error(code));
      return fail(EXIT_NEGOTIATE, line);
    }
  }
}

// What was delivered, in the manifest.
void Fetch::note_delivered(int failovers) {
  nlohmann::json per = nlohmann::json::object();
  for (const auto& p : per_channel_) per[p.first] = p.second;
  manifest["delivered"] = {
      {"records", records_},    {"events", events_},         {"slow_blocks", slow_},
      {"rows", rows_},          {"last_event", last_event_}, {"dropped_duplicates", dropped_},
      {"failovers", failovers}, {"rows_per_channel", per},   {"outside_exact_range", outside_}};
}

int Fetch::run(EqCall* call) {
  fmt_ = o_.format == "csv" ? DF_CSV : o_.format == "json" ? DF_JSON : DF_TABLE;
  tty_ = isatty(2) && !o_.verbose && !o_.quiet && !o_.no_progress;
  t_begin_ = last_progress_ = std::chrono::steady_clock::now();
  manifest["tool"] = "daqfetch";
  manifest["started_utc"] = now_text();
  manifest["negotiations"] = nlohmann::json::array();
  manifest["streams"] = nlohmann::json::array();

  EqDAQconnect conn(call, o_.facility.c_str());
  if (!fill_request(&conn)) return EXIT_USAGE;
  std::string whom = o_.servers;
  // Without a name table every call fails only after its timeouts.
  const std::string no_names = df_name_table_problem(getenv("EQ_NAMES"));
  if (!no_names.empty()) return fail(EXIT_NEGOTIATE, no_names);
  const bool by_request = !o_.chan_list && !o_.stats;
  if (by_request && (h5_ || fmt_ != DF_TABLE || o_.bits)) describe_channels(call, whom);
  if (stop_signal() != 0) return interrupted();
  const int code = negotiate_waiting(&conn, whom);
  if (stop_signal() != 0) return interrupted();
  if (code != 0) return negotiation_failed(&conn, code);
  if (unknown_channels(conn.get_server_reply())) return EXIT_UNKNOWN;
  int status = EXIT_OK;
  if (reply_only(&conn, &status)) return status;

  int failovers = 0;
  status = stream_all(&conn, whom, &failovers);
  if (fflush(out_) != 0 && status == EXIT_OK) status = write_failure();
  note_delivered(failovers);
  if (!manifest.contains("exit_status")) manifest["exit_status"] = status;
  return status;
}

bool write_manifest(const std::string& path, nlohmann::json& m) {
  m["finished_utc"] = now_text();
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::string s = m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  bool ok = fputs(s.c_str(), f) >= 0 && fputc('\n', f) != EOF;
  return fclose(f) == 0 && ok;
}

// Removes the data set that daq_sim_generate wrote under `dir` with `g`:
// DIR/data/<exp>/ for each experiment, DIR/catalog/, then DIR itself.
void remove_tree(const std::string& dir, const DaqSimGenOptions& g) {
  std::vector<std::string> subs;
  for (const std::string& exp : g.exps) subs.push_back(dir + "/data/" + exp);
  subs.push_back(dir + "/data");
  subs.push_back(dir + "/catalog");
  for (const std::string& d : subs) {
    if (DIR* dp = opendir(d.c_str())) {
      while (struct dirent* de = readdir(dp)) {
        if (de->d_name[0] == '.') continue;
        unlink((d + "/" + de->d_name).c_str());
      }
      closedir(dp);
    }
  }
  for (const std::string& d : subs) rmdir(d.c_str());
  rmdir(dir.c_str());
}

// An integer option held to a range, its default shown in the help.
CLI::Option* add_bounded(CLI::App& app, const char* name, int& value, const char* what, int lo,
                         int hi) {
  return app.add_option(name, value, what)
      ->check(toolargs::integer_in(lo, hi))
      ->capture_default_str();
}

const char* const kAbout =
    "daqfetch: fetches archived data from a DAQ server: builds the request, negotiates\n"
    "it with the first server of the list that takes it, receives the event stream\n"
    "and writes every record (event number, time, channel, values).\n\n"
    "  daqfetch --runs 1-2 -c BPM.X -c WF.CAV1@0@16@4\n"
    "  daqfetch --start 2026-1-15T10:0:0 --stop 2026-1-15T10:0:5 -c CAM.IMG --format json\n"
    "  daqfetch --channels --runs 1         (what is recorded)\n"
    "  daqfetch --stats --start 1768467600  (what a request would deliver)\n"
    "  daqfetch --demo                      (everything on a simulator of its own)";

const char* const kFooter =
    "Channels: NAME[@start[@length[@inc[@func]]]]; a field that begins with T is a time\n"
    "  (tstart, tlength, tinc): NAME@T0.5@T2.0. Repeat -c for several channels; no -c\n"
    "  asks for every channel.\n"
    "Times: ISO 8601 YYYY-MM-DDTHH:MM:SS with a fraction and a zone (Z, +01:00) or not\n"
    "  (then the experiment's zone); the request's form YYYY-M-DTH:M:S in the\n"
    "  experiment's zone; or seconds since the epoch. Records outside a time finer than\n"
    "  a second are left out. Output times are UTC, in a form --start accepts back.\n\n"
    "Environment:\n"
    "  KOR5_DAQ_SERVERS        server list FACILITY/DEVICE/LOCATION/:... (else --facility)\n"
    "  EQ_NAMES                control-system name table FACILITY/DEVICE=HOST:PORT;...\n"
    "                          ('*' as device: any device; @FILE: entries from a file)\n"
    "  EQ_TIMEOUT_MS           timeout of one control-system call (default 3000)\n"
    "  KOR5_EXP_TIMEZONE       zone of request time texts (default CET)\n"
    "  KOR5_RUN_CATALOG_DIR    default catalog directory (default /daq/kor5/adm/)\n"
    "  KOR5_DAQ_DATA_PATH_LIST data path list shown by the request dump\n"
    "  STREAMPORT_MAX_FRAME    largest stream frame accepted (default 256 MiB)\n\n"
    "Exit status: 0 done; 1 output or set-up failure; 2 wrong options; 3 the request\n"
    "  failed the check; 4 no server accepted it (or none could be asked: no name\n"
    "  table); 5 the stream failed or ended with an error status; 6 --strict and a\n"
    "  channel the server does not know; 7 every server busy; 130/143 stopped by\n"
    "  SIGINT/SIGTERM (what came is written, the manifest says so); ended by SIGPIPE\n"
    "  when the reader of the output goes away (| head).\n"
    "  With --format hdf5 an existing FILE is kept (status 1) unless\n"
    "  --force; a fetch that fails leaves FILE marked incomplete (docs/HDF5.md).";

// The options, in the order the help lists them. What is asked for: the
// range, the sources, the channels, the request's kind.
void add_request_options(CLI::App& app, Options& o) {
  app.add_option("--start", o.start, "Start time (ISO 8601, request form or seconds)")
      ->type_name("TIME");
  app.add_option("--stop", o.stop, "Stop time (as --start; default: now)")->type_name("TIME");
  app.add_option("--runs", o.runs, "Run range FIRST[-LAST] (runs from 1)")->type_name("RANGE");
  app.add_option("--exp", o.exp, "Experiment (default linac)")->type_name("NAME");
  app.add_option("--data-dir", o.ddir, "Data directory on the server")->type_name("DIR");
  app.add_option("--catalog-dir", o.cdir, "Run catalog directory on the server")->type_name("DIR");
  app.add_option("--config", o.conf, "Request configuration file (merged before sending)")
      ->type_name("FILE");
  app.add_option("--file", o.files, "Data file to read (repeatable)")->type_name("NAME");
  app.add_option("-c,--channel", o.channels, "Channel with parameters (repeatable)")
      ->type_name("CHAN");
  app.add_option("--scan-mode", o.scan,
                 "Scan mode: 0 none, 1-10 one scan, 15 all; bits above the low four: event "
                 "jump (hex with 0x)")
      ->type_name("MODE");
  app.add_flag("--handshake", o.handshake, "Handshake mode: answer every event with READY");
  app.add_flag("--channels", o.chan_list, "Channel-list request: print the descriptions");
  app.add_flag("--stats", o.stats, "Statistics request: print what the request would deliver");
}

// Whom to ask, and where the records and the run's record go.
void add_endpoint_options(CLI::App& app, Options& o) {
  app.add_option("--servers", o.servers, "Server list FACILITY/DEVICE/LOCATION/:...")
      ->type_name("LIST");
  app.add_option("--facility", o.facility, "Compiled server list: KOR5 or QORA")
      ->check(CLI::IsMember({"KOR5", "QORA"}))
      ->capture_default_str();
  app.add_option("--format", o.format, "Output form (hdf5 needs -o FILE)")
      ->check(CLI::IsMember({"table", "csv", "json", "hdf5"}))
      ->capture_default_str();
  app.add_flag("--force", o.force, "Replace an existing HDF5 output file");
  app.add_option("--compression", o.compression, "HDF5 dataset compression")
      ->check(CLI::IsMember({"none", "gzip", "shuffle-gzip"}))
      ->capture_default_str();
  app.add_option("-o,--out", o.out,
                 "Write the records to FILE instead of standard output ('-': standard output)")
      ->type_name("FILE");
  app.add_option("--manifest", o.manifest, "Write a JSON record of the run to FILE")
      ->type_name("FILE");
}

// The cache that receives, the control-system calls, and the new tries.
void add_receive_options(CLI::App& app, Options& o) {
  add_bounded(app, "--depth", o.depth,
              "Cache depth in records (default: 200, raised to as many small records as fit "
              "in about 64 MiB, at most 1024, once the first ones show their size)",
              1, 10000000)
      ->each([&o](const std::string&) { o.depth_set = true; });
  add_bounded(app, "--grow", o.grow, "Records the cache grows by while the reader lags", 0,
              10000000);
  // No default to show: unset leaves EQ_TIMEOUT_MS (or its default) in force.
  app.add_option("--timeout-ms", o.timeout_ms,
                 "Timeout of each control-system call (EQ_TIMEOUT_MS); a negotiation makes "
                 "several calls per server, over up to 30 passes of the list")
      ->check(toolargs::integer_in(1, 600000));
  app.add_option("--busy-retries", o.busy_retries,
                 "When every server is busy: ask again up to N times")
      ->check(toolargs::integer_in(0, 1000))
      ->capture_default_str();
  app.add_option("--busy-wait", o.busy_wait,
                 "Seconds before the first new try; doubled each time (at most 300), with "
                 "jitter of +-50%")
      ->check(toolargs::real_in(0, 3600))
      ->capture_default_str();
  app.add_flag("--strict", o.strict,
               "A requested channel the server does not know is an error (status 6), not a "
               "warning");
  add_bounded(app, "--retries", o.retries, "New negotiations after a broken stream", 0, 100);
  add_bounded(app, "--parallel", o.parallel,
              "Fetch a run range one run per part, a time range in 2N slices, N parts at "
              "once (each spooled in TMPDIR), written in order",
              0, 64);
}

// What a row holds and how rows are laid out.
void add_row_options(CLI::App& app, Options& o) {
  add_bounded(app, "--table-values", o.table_values, "Values shown per table row (0: all)", 0,
              100000000);
  app.add_flag("--image-data", o.image_data, "Write image pixels as values");
  app.add_flag("--wide", o.wide,
               "One line per event, a column per scalar channel (other channels left out)");
  app.add_flag("--bits", o.bits,
               "Name the status bits set, where the channel list names a channel's bits");
}

// What is said on standard error, the version, and the demo.
void add_run_options(CLI::App& app, Options& o) {
  app.add_flag("-v,--verbose", o.verbose,
               "Library diagnostics on standard error; stream counters at the end");
  app.add_flag("-q,--quiet", o.quiet, "No progress line, no warnings (errors still)");
  app.add_flag("--no-progress", o.no_progress, "No progress line on a terminal");
  app.set_version_flag("--version", std::string("daqfetch (ArchiveFeed) ") + archivefeed_version());
  app.add_flag("--demo", o.demo,
               "Generate data in a temporary directory, serve it in-process on loopback "
               "and fetch from it");
  // For tests that need a fetch caught mid-stream: not in the help.
  app.add_option("--demo-hold-after", o.demo_hold_after)
      ->check(toolargs::integer_in(0, INT_MAX))
      ->group("");
}

// Reads the command line into `o`; -1 to go on, else the exit status (help,
// version, or wrong options, which it has said).
int parse_options(CLI::App& app, int argc, char** argv) {
  // Nothing asked: how to ask, rather than a request that cannot pass.
  if (argc <= 1) {
    fprintf(stderr, "%s", app.help().c_str());
    return EXIT_USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    fprintf(stderr, "daqfetch: %s (see --help)\n", e.what());
    return EXIT_USAGE;
  }
  return -1;
}

// --parallel splits a run or time range of records written as text rows:
// true when `o` is such a request, else false, having said why not.
bool splittable(const Options& o) {
  const char* why = nullptr;
  if (o.chan_list || o.stats)
    why = "--channels and --stats are answered by one reply";
  else if (o.format == "hdf5")
    why = "--format hdf5 has one writer";
  else if (o.wide)
    why = "--wide takes its columns from the first event of each part";
  else if (o.runs.empty() && o.start.empty() && !o.demo)
    why = "it needs a run range or a time range";
  else if (!o.files.empty())
    why = "--file names the files of one request";
  else if (!o.scan.empty() && (strtoll(o.scan.c_str(), nullptr, 0) >> 4) > 1)
    why = "an event jump in the scan mode counts across the whole request";
  if (why == nullptr) return true;
  fprintf(stderr, "daqfetch: --parallel: %s (see --help)\n", why);
  return false;
}

// Options that exclude each other: true (having said so) when `o` has such a
// pair.
bool conflicting_modes(const Options& o) {
  if (o.chan_list && o.stats) {
    fprintf(stderr, "daqfetch: --channels and --stats exclude each other (see --help)\n");
    return true;
  }
  if (o.format == "hdf5" && (o.out.empty() || o.chan_list || o.stats)) {
    fprintf(stderr,
            "daqfetch: --format hdf5 writes records into -o FILE; --channels and --stats "
            "print as table, csv or json (see --help)\n");
    return true;
  }
  return o.parallel > 1 && !splittable(o);
}

// --demo: a data set in a temporary directory and a simulator of our own
// serving it. Whatever way the process leaves main, the simulator is
// stopped and the data removed.
class Demo {
 public:
  ~Demo() { stop(); }
  // Makes the data, starts the simulator and points `o` at it; false (having
  // said why, and with nothing left behind) when that fails.
  bool start(Options* o);
  void stop() {
    if (!sim_) return;
    sim_->stop();
    sim_.reset();
    remove_tree(dir_, gen_);
  }

 private:
  static void default_request(Options* o);

  std::unique_ptr<DaqSim> sim_;
  std::string dir_;
  DaqSimGenOptions gen_;
};

bool Demo::start(Options* o) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/daqfetch-demo-XXXXXX";
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back('\0');
  if (mkdtemp(t.data()) == nullptr) {
    fprintf(stderr, "daqfetch: cannot make a temporary directory: %s\n", strerror(errno));
    return false;
  }
  dir_ = t.data();
  if (daq_sim_generate(dir_.c_str(), gen_) != 0) {
    fprintf(stderr, "daqfetch: cannot generate the demo data in %s\n", dir_.c_str());
    remove_tree(dir_, gen_);
    return false;
  }
  DaqSimConfig c;
  c.dir = dir_;
  c.hold_after = o->demo_hold_after;
  std::unique_ptr<DaqSim> sim(new DaqSim);
  if (sim->start(c)) {
    fprintf(stderr, "daqfetch: cannot start the simulator\n");
    remove_tree(dir_, gen_);
    return false;
  }
  sim_ = std::move(sim);
  setenv("EQ_NAMES", sim_->eq_names().c_str(), 1);
  o->servers = sim_->server_list();
  default_request(o);
  std::string what = !o->start.empty()  ? o->start + " .. " + (o->stop.empty() ? "now" : o->stop)
                     : !o->runs.empty() ? "runs " + o->runs
                                        : "files";
  if (!o->quiet)
    fprintf(stderr, "daqfetch: demo: data in %s, simulator on 127.0.0.1:%d, request %s\n",
            dir_.c_str(), sim_->port(), what.c_str());
  return true;
}

// Without a range of its own the demo fetches one second of the first run:
// ten events, every channel kind.
void Demo::default_request(Options* o) {
  const bool own_request = !o->start.empty() || !o->runs.empty() || !o->files.empty();
  if (own_request) return;
  o->start = df_exp_time_text(DAQ_SIM_DEFAULT_START);
  o->stop = df_exp_time_text(DAQ_SIM_DEFAULT_START + 1);
  if (o->channels.empty())
    o->channels = {DAQ_SIM_BPM_X, "WF.CAV1@0@6@50", DAQ_SIM_SPEC,   DAQ_SIM_ROI2,   DAQ_SIM_GSPEC,
                   DAQ_SIM_IMG,   DAQ_SIM_NAMVAL,   DAQ_SIM_UPD_P1, DAQ_SIM_SLOW_T1};
}

// Where the records go: standard output as the process got it, a file, or
// an HDF5 file. The libraries print their diagnostics on standard output:
// that is turned to standard error with --verbose, else dropped, so that
// they stay out of the records.
class Output {
 public:
  static const size_t kOutBuffer = size_t{1} << 16;

  // False (having said why) when the output cannot be set up.
  bool open(const Options& o);
  // Ends the output after a fetch that ended with `status`: completes an
  // HDF5 file, closes the stream; returns the status that stands, noting a
  // failure here in `manifest`.
  int close(int status, nlohmann::json* manifest);

  FILE* file() const { return out_; }
  H5Export* h5() { return hdf5_ ? &h5_ : nullptr; }

 private:
  bool hdf5_ = false;
  FILE* out_ = nullptr;
  H5Export h5_;
};

bool Output::open(const Options& o) {
  hdf5_ = o.format == "hdf5";
  fflush(stdout);
  int data_fd = dup(1);
  int diag = o.verbose ? dup(2) : ::open("/dev/null", O_WRONLY);
  if (data_fd < 0 || diag < 0 || dup2(diag, 1) < 0) {
    fprintf(stderr, "daqfetch: cannot set up the output: %s\n", strerror(errno));
    return false;
  }
  ::close(diag);
  if (hdf5_) {
    H5xOptions ho;
    df_h5_compression(o.compression, &ho.compression);
    if (!h5_.create(o.out, o.force, ho)) {
      fprintf(stderr, "daqfetch: %s\n", h5_.error().c_str());
      ::close(data_fd);
      return false;
    }
    out_ = fdopen(data_fd, "w");
  } else if (!o.out.empty() && o.out != "-") {
    out_ = fopen(o.out.c_str(), "w");
    ::close(data_fd);
  } else {
    out_ = fdopen(data_fd, "w");
  }
  if (out_ == nullptr) {
    fprintf(stderr, "daqfetch: cannot write %s: %s\n", o.out.empty() ? "the output" : o.out.c_str(),
            strerror(errno));
    return false;
  }
  // Small records go out in writes of many (the fetch flushes whenever it
  // waits for the stream), large ones straight from their text; a terminal
  // keeps its lines as they come.
  if (!hdf5_ && !isatty(fileno(out_))) setvbuf(out_, nullptr, _IOFBF, kOutBuffer);
  return true;
}

int Output::close(int status, nlohmann::json* manifest) {
  std::string h5_err;
  if (hdf5_ && !df_h5_finish(&h5_, *manifest, status, &h5_err)) {
    fprintf(stderr, "daqfetch: %s\n", h5_err.c_str());
    (*manifest)["error"] = h5_err;
    (*manifest)["exit_status"] = status = EXIT_INTERNAL;
  }
  if (fclose(out_) != 0 && status == EXIT_OK) {
    if (errno == EPIPE) {
      status = EXIT_PIPE;
      (*manifest)["output_closed"] = true;
      (*manifest)["exit_status"] = status;
    } else {
      fprintf(stderr, "daqfetch: cannot write the output\n");
      status = EXIT_INTERNAL;
    }
  }
  out_ = nullptr;
  return status;
}

// Runs the fetch into `out`; its exit status, with the run's record in
// `manifest`.
int fetch_one(const Options& o, Output* out, int argc, char** argv, nlohmann::json* manifest) {
  EqCall call;
  Fetch f(o, out->file(), out->h5());
  f.manifest["command"] = std::vector<std::string>(argv, argv + argc);
  const int status = f.run(&call);
  *manifest = f.manifest;
  return status;
}

// The request with a part's range in place of its own.
Options part_options(const Options& o, const DfRange& r) {
  Options p = o;
  p.runs = r.runs;
  p.start = r.start;
  p.stop = r.stop;
  p.no_progress = true;
  return p;
}

// What the written parts delivered, summed.
nlohmann::json delivered_by(const std::vector<nlohmann::json>& parts) {
  nlohmann::json sum = {{"records", 0}, {"events", 0},    {"slow_blocks", 0},
                        {"rows", 0},    {"failovers", 0}, {"outside_exact_range", 0}};
  for (const nlohmann::json& p : parts) {
    if (!p.value("written", false) || !p.contains("delivered")) continue;
    for (auto& kv : sum.items())
      kv.value() = kv.value().get<long>() + p["delivered"].value(kv.key(), 0L);
  }
  return sum;
}

// The exit status of a split fetch that df_run_parts ended with `r`.
int split_status(int r, nlohmann::json* m) {
  const auto failed = [m](int status, const std::string& line) {
    say(line);
    (*m)["error"] = line;
    return status;
  };
  if (r == DF_WRITE_FAILED && errno == EPIPE) {
    (*m)["output_closed"] = true;
    return EXIT_PIPE;
  }
  if (r == DF_WRITE_FAILED) return failed(EXIT_INTERNAL, "cannot write the output");
  if (r == DF_SPOOL_FAILED) return failed(EXIT_INTERNAL, "cannot spool a part in TMPDIR");
  // Stopped between parts, or a part stopped in its stream.
  const int sig = stop_signal();
  if (sig == 0 || r == EXIT_OK) return r;
  (*m)["interrupted"] = {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}};
  return r == DF_STOPPED ? 128 + sig : r;
}

// --parallel N: the parts of the request fetched by N threads, each into a
// spool of its own, written out in order; one exit status (the first
// failing part's) and one manifest with a record per part. A request that
// cannot be counted, or holds one part only, is fetched as one.
int fetch_split(const Options& o, Output* out, int argc, char** argv, nlohmann::json* manifest) {
  // The library sets TZ to the experiment's zone while it validates a
  // request, then gives back what was there. With no TZ in the environment
  // that means removing it, and the next request adds it again: the
  // environment is reshaped under the getenv calls of the other parts'
  // threads (the name table, ZeroMQ's own), which then read freed memory.
  // A TZ present from the start is only ever replaced in place.
  // ":/etc/localtime" is what an absent TZ means to the C library.
  if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 1);
  if (!df_name_table_problem(getenv("EQ_NAMES")).empty())
    return fetch_one(o, out, argc, argv, manifest);
  auto count = [&o](const DfRange& r) {
    const Options p = part_options(o, r);
    EqCall call;
    Fetch f(p, nullptr);
    return f.count(&call);
  };
  std::vector<DfRange> parts;
  std::string why;
  const DfRange whole{o.runs, o.start, o.stop};
  const int planned = df_plan_parts(whole, o.parallel, EXIT_NEGOTIATE, count, &parts, &why);
  if (planned == DF_PLAN_UNSPLIT) return fetch_one(o, out, argc, argv, manifest);
  nlohmann::json& m = *manifest;
  m["tool"] = "daqfetch";
  m["command"] = std::vector<std::string>(argv, argv + argc);
  m["started_utc"] = now_text();
  m["parallel"] = {
      {"threads", o.parallel}, {"split", o.runs.empty() ? "time" : "run"}, {"parts", parts.size()}};
  if (planned != 0) {
    say(why);
    m["error"] = why;
    m["exit_status"] = planned;
    return planned;
  }
  auto fetch_part = [&o](size_t, const DfRange& r, bool first, FILE* spool, nlohmann::json* pm) {
    const Options p = part_options(o, r);
    EqCall call;
    Fetch f(p, spool);
    if (!first) f.continue_output();
    const int status = f.run(&call);
    *pm = std::move(f.manifest);
    return status;
  };
  std::vector<nlohmann::json> done;
  const int r = df_run_parts(
      parts, o.parallel, fetch_part, [] { return stop_signal() != 0; }, out->file(), &done);
  const int status = split_status(r, &m);
  // A part that failed has said why; the record of the run says it too.
  for (const nlohmann::json& p : done)
    if (status != EXIT_OK && p.value("written", false) && p.contains("error"))
      m["error"] = p["error"];
  m["parts"] = done;
  m["delivered"] = delivered_by(done);
  m["exit_status"] = status;
  return status;
}

int fetch(const Options& o, Output* out, int argc, char** argv, nlohmann::json* manifest) {
  if (o.parallel > 1) return fetch_split(o, out, argc, argv, manifest);
  return fetch_one(o, out, argc, argv, manifest);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{kAbout};
  app.footer(kFooter);
  add_request_options(app, o);
  add_endpoint_options(app, o);
  add_receive_options(app, o);
  add_row_options(app, o);
  add_run_options(app, o);
  const int parsed = parse_options(app, argc, argv);
  if (parsed >= 0) return parsed;
  if (o.quiet && o.verbose) {
    fprintf(stderr, "daqfetch: --quiet and --verbose exclude each other (see --help)\n");
    return EXIT_USAGE;
  }
  // Each negotiation reads several XML documents: keep the platform up for
  // the rest of the process instead of bringing it up for each (taken once
  // the options are read, so that --help and a wrong option do not pay it).
  Kor5XmlPlatformHold xml_platform;
  // A reader that goes away (daqfetch ... | head) makes writes fail instead
  // of ending the process before it has cleaned up.
  signal(SIGPIPE, SIG_IGN);
  take_stop_signals();
  if (conflicting_modes(o)) return EXIT_USAGE;
  Demo demo;
  if (o.demo && !demo.start(&o)) return EXIT_INTERNAL;
  if (o.timeout_ms > 0) setenv("EQ_TIMEOUT_MS", std::to_string(o.timeout_ms).c_str(), 1);
  Output out;
  if (!out.open(o)) return EXIT_INTERNAL;

  nlohmann::json manifest;
  int status = fetch(o, &out, argc, argv, &manifest);
  status = out.close(status, &manifest);
  demo.stop();
  if (!o.manifest.empty() && !write_manifest(o.manifest, manifest)) {
    fprintf(stderr, "daqfetch: cannot write the manifest %s\n", o.manifest.c_str());
    if (status == EXIT_OK) status = EXIT_INTERNAL;
  }
  fflush(stdout);
  if (status == EXIT_PIPE) {
    // Everything is cleaned up: end as a filter whose reader went away.
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  return status;
}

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
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archivefeed_version.h"
#include "daq_server_util.h"
#include "daq_sim.h"
#include "daqfetch_args.h"
#include "daqfetch_hdf5.h"
#include "daqfetch_output.h"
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
  int timeout_ms = 0;
  int retries = 3;
  bool image_data = false, verbose = false, demo = false;
  bool force = false;
  std::string compression = "shuffle-gzip";
  int demo_hold_after = -1;  // the demo's simulator stalls the stream after N events
  bool quiet = false, no_progress = false, strict = false;
  bool bits = false, wide = false;
  int busy_retries = 0;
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

// The whole run of one request.
class Fetch {
 public:
  // With `h5` the records go to that file instead of `out`.
  Fetch(const Options& o, FILE* out, H5Export* h5 = nullptr) : o_(o), out_(out), h5_(h5) {}
  int run(EqCall* call);
  nlohmann::json manifest;

 private:
  int fail(int status, const std::string& line);
  int interrupted();
  void warn(const std::string& line);
  int write_failure();
  int negotiate_waiting(EqDAQconnect* c, const std::string& whom);
  bool unknown_channels(const daq_server_reply* rep);
  bool fill_request(EqDAQconnect* c);
  int negotiate(EqDAQconnect* c, const std::string& whom);
  // Streams the negotiated reply; returns the end status of the stream.
  int stream(EqDAQconnect* c, bool* broken);
  bool take_record(DAQEqEventStore* cache, uint32_t* ev, time_stamp* t, std::vector<DfEntry>* e);
  bool write_record(uint32_t ev, time_stamp t, std::vector<DfEntry>* e);
  std::string rotate_servers(EqDAQconnect* c);
  void progress(EqDAQdata* d, bool final);

  void describe_channels(EqCall* call, const std::string& whom);
  void describe_rows(const DfEntry& d, std::vector<DfRow>* rows, size_t from);
  bool write_wide(const std::vector<DfRow>& rows);

  // What the channel list says of one channel.
  struct ChanInfo {
    std::string units;
    std::vector<std::string> subchannels;
    std::vector<std::pair<int, std::string>> bits;  // bit number, name
  };
  std::map<std::string, ChanInfo> info_;
  std::vector<std::string> wide_columns_;  // --wide: the scalar channels, in order
  std::set<std::string> wide_left_out_;    // --wide: channels said to be left out

  const Options& o_;
  FILE* out_;
  H5Export* h5_;
  DfFormat fmt_ = DF_TABLE;
  bool header_done_ = false;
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
  std::map<std::string, long> per_channel_;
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
  say(line);
  manifest["error"] = line;
  manifest["exit_status"] = status;
  return status;
}

bool Fetch::fill_request(EqDAQconnect* c) {
  char buf[160];
  auto bad = [&](const char* what, const std::string& v) {
    snprintf(buf, sizeof buf, "%s '%s' is refused", what, v.c_str());
    fail(EXIT_USAGE, buf);
    return false;
  };
  // A time finer than a second goes out as its second (the stop as the
  // next one); the records outside the exact range are left out here.
  auto time_opt = [&](const char* what, const std::string& v, bool stop, int64_t* exact) {
    DfTime t;
    const std::string why = df_parse_time(v, stop, &t);
    if (!why.empty()) {
      fail(EXIT_USAGE, std::string(what) + " '" + v + "' is refused: " + why);
      return false;
    }
    if ((stop ? c->set_stop_time(cs(t.text)) : c->set_start_time(cs(t.text))) != 0)
      return bad(what, v);
    *exact = t.exact_us;
    return true;
  };
  if (!o_.start.empty()) {
    if (!time_opt("start time", o_.start, false, &start_us_)) return false;
    by_time_ = true;
  }
  if (!o_.stop.empty() && !time_opt("stop time", o_.stop, true, &stop_us_)) return false;
  if (!o_.runs.empty()) {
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
      return bad("run range", o_.runs);
  }
  if (!o_.exp.empty() && c->set_experiment(cs(o_.exp)) != 0) return bad("experiment", o_.exp);
  if (!o_.ddir.empty() && c->set_data_dir(cs(o_.ddir)) != 0) return bad("data directory", o_.ddir);
  if (!o_.cdir.empty() && c->set_ctl_dir(cs(o_.cdir)) != 0)
    return bad("catalog directory", o_.cdir);
  if (!o_.conf.empty() && c->set_conf_file(cs(o_.conf)) != 0)
    return bad("configuration file", o_.conf);
  for (const std::string& f : o_.files)
    if (c->add_file(cs(f)) != 0) return bad("file", f);
  for (const std::string& ch : o_.channels) {
    const std::string why = df_check_channel(ch);
    if (!why.empty()) {
      fail(EXIT_USAGE, "channel '" + ch + "' is refused: " + why);
      return false;
    }
    if (c->add_channel(cs(ch)) != 0) return bad("channel", ch);
  }
  if (!o_.scan.empty()) {
    long long m = 0;
    if (!toolargs::parse_integer(o_.scan, 0, INT_MAX, &m)) return bad("scan mode", o_.scan);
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

// Takes the oldest record by time out of the cache with its channel names
// (the copies that get_monitor hands out carry none). False when empty.
bool Fetch::take_record(DAQEqEventStore* cache, uint32_t* ev, time_stamp* t,
                        std::vector<DfEntry>* e) {
  e->clear();
  cache->lock();
  eq_data_cache_record* rec = cache->FindFirstRecord(EQCACHE_FIND_TIME);
  if (rec == nullptr) {
    cache->unlock();
    return false;
  }
  *ev = rec->event_number;
  *t = rec->time;
  for (const eq_data_cache_entry* en : rec->entry) {
    if (en == nullptr || en->data == nullptr) continue;
    DfEntry d;
    d.name.assign(en->name, strnlen(en->name, sizeof en->name));
    d.dtype = en->data->dtype;
    d.devtype = en->data->devtype;
    if (en->data->data) {
      d.data = new EqData();
      d.data->copy_from(en->data->data);
    } else if (en->data->slblock) {
      int len = kor5_slow_block_get_length(en->data->slblock);
      if (len > 0) {
        const char* p = reinterpret_cast<const char*>(en->data->slblock);
        d.slow.assign(p, p + len);
      }
    }
    e->push_back(std::move(d));
  }
  cache->RemRecord(rec, false);
  cache->unlock();
  return true;
}

bool Fetch::write_record(uint32_t ev, time_stamp t, std::vector<DfEntry>* e) {
  bool slow = !e->empty();
  for (const DfEntry& d : *e)
    if (d.slow.empty()) slow = false;
  int64_t& mark = slow ? last_slow_ : last_event_;
  bool keep = !(dedupe_ && mark >= 0 && static_cast<int64_t>(ev) <= mark);
  bool ok = true;
  const int64_t us = static_cast<int64_t>(t.timeup) * 1000000 + t.timelow % 1000000u;
  if (keep && ((start_us_ >= 0 && us < start_us_) || (stop_us_ >= 0 && us >= stop_us_))) {
    outside_++;
    for (DfEntry& d : *e) delete d.data;
    e->clear();
    return true;
  }
  if (keep && h5_) {
    const uint64_t before = h5_->stats().rows;
    ok = df_h5_write(h5_, ev, t, *e);
    rows_ += static_cast<long>(h5_->stats().rows - before);
  }
  if (keep) {
    if (!h5_) {
      std::vector<DfRow> rows;
      for (const DfEntry& d : *e) {
        const size_t from = rows.size();
        df_entry_rows(ev, t, d, o_.image_data, &rows);
        if (!info_.empty()) describe_rows(d, &rows, from);
      }
      for (const DfRow& r : rows) per_channel_[r.channel]++;
      ok = o_.wide ? write_wide(rows)
                   : df_write_rows(out_, fmt_, rows, &header_done_, o_.table_values);
      if (!ok && errno == EPIPE) pipe_closed_ = true;
      rows_ += static_cast<long>(rows.size());
    }
    records_++;
    if (slow) {
      slow_++;
    } else {
      events_++;
      last_time_ = t.timeup;
    }
    if (static_cast<int64_t>(ev) > mark) mark = ev;
  } else {
    dropped_++;
  }
  for (DfEntry& d : *e) delete d.data;
  e->clear();
  return ok;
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
    if (o_.bits && !ci->bits.empty() && !r.values.empty()) {
      const long long v = static_cast<long long>(r.values[0]);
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
  std::map<std::string, const DfRow*> by_name;
  for (const DfRow& r : rows) {
    if (r.kind == "scalar" && r.values.size() == 1) {
      by_name[r.channel] = &r;
    } else if (wide_left_out_.insert(r.channel).second) {
      warn("--wide: '" + r.channel + "' is not a scalar channel; it is left out");
    }
  }
  if (by_name.empty()) return true;
  std::string out;
  if (wide_columns_.empty()) {
    for (const DfRow& r : rows)
      if (by_name.count(r.channel) &&
          std::find(wide_columns_.begin(), wide_columns_.end(), r.channel) == wide_columns_.end())
        wide_columns_.push_back(r.channel);
    if (fmt_ != DF_JSON) {
      out = fmt_ == DF_CSV ? "event,time" : "EVENT    TIME (UTC)                 ";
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
      out += "\n";
    }
  }
  for (const auto& p : by_name)
    if (std::find(wide_columns_.begin(), wide_columns_.end(), p.first) == wide_columns_.end() &&
        wide_left_out_.insert(p.first).second)
      warn("--wide: '" + p.first + "' came after the columns were set; it is left out");
  const DfRow& first = *by_name.begin()->second;
  const std::string when = df_time_text(first.time);
  auto number = [](const DfRow& r) {
    char b[64];
    char* end = r.ints     ? std::to_chars(b, b + sizeof b, static_cast<long long>(r.values[0])).ptr
                : r.single ? std::to_chars(b, b + sizeof b, static_cast<float>(r.values[0])).ptr
                           : std::to_chars(b, b + sizeof b, r.values[0]).ptr;
    return std::string(b, end);
  };
  if (fmt_ == DF_JSON) {
    nlohmann::json j;
    j["event"] = first.event;
    j["time"] = when;
    for (const std::string& c : wide_columns_) {
      auto it = by_name.find(c);
      if (it == by_name.end())
        j[c] = nullptr;
      else if (it->second->ints)
        j[c] = static_cast<long long>(it->second->values[0]);
      else
        j[c] = it->second->values[0];
    }
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    char b[64];
    snprintf(b, sizeof b, fmt_ == DF_CSV ? "%u,%s" : "%-8u %-27s", first.event, when.c_str());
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
    out += "\n";
  }
  return fwrite(out.data(), 1, out.size(), out_) == out.size();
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

int Fetch::stream(EqDAQconnect* c, bool* broken) {
  *broken = false;
  std::unique_ptr<EqDAQdata> d(new EqDAQdata(o_.depth, o_.grow));
  nlohmann::json sj;
  daq_server_reply* rep = c->get_server_reply();
  sj["host"] = rep->host;
  sj["port"] = rep->port;
  announced_ = events_ + rep->stat.events;
  if (d->set_reply(rep) || d->connect()) {
    *broken = true;
    sj["error"] = "cannot connect to the stream";
    manifest["streams"].push_back(sj);
    return 0;
  }
  if (d->start_receiver(false)) {
    sj["error"] = "cannot start the receiver";
    manifest["streams"].push_back(sj);
    *broken = true;
    return 0;
  }
  const long dropped_before = dropped_, records_before = records_;
  std::vector<DfEntry> e;
  uint32_t ev = 0;
  time_stamp t{0, 0};
  int idle_us = 50;
  bool write_failed = false;
  bool over = false;
  for (;;) {
    if (stop_signal() != 0) break;
    if (take_record(d->get_cache(), &ev, &t, &e)) {
      if (!write_record(ev, t, &e)) {
        write_failed = true;
        break;
      }
      idle_us = 50;
      progress(d.get(), false);
      continue;
    }
    // Empty: done once the receiver has ended and the cache is empty after
    // that, since a record may have come in between the look and the end.
    if (over) break;
    over = d->if_thread_is_over();
    if (over) continue;
    // The library offers no wake-up for the application thread; back off.
    std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
    if (idle_us < 5000) idle_us *= 2;
    progress(d.get(), false);
  }
  d->stop_receiver();
  // Asked to stop: what was received is still written, each row whole.
  if (stop_signal() != 0 && !write_failed)
    while (take_record(d->get_cache(), &ev, &t, &e))
      if (!write_record(ev, t, &e)) {
        write_failed = true;
        break;
      }
  progress(d.get(), true);
  const int end = d->get_end_data_status();
  DAQ_stream_stats st = d->get_stream_stats();
  sj["end_status"] = end;
  sj["end_status_text"] = d->get_end_data_status_string();
  sj["counters"] = stats_json(st);
  sj["records"] = records_ - records_before;
  sj["dropped_duplicates"] = dropped_ - dropped_before;
  manifest["streams"].push_back(sj);
  if (o_.verbose) {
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
  int code = negotiate_waiting(&conn, whom);
  char line[2048];
  if (stop_signal() != 0) return interrupted();
  if (code == CON_ERR_BUSY) {
    snprintf(line, sizeof line, "every server is busy (result %d)%s", code,
             o_.busy_retries > 0 ? "" : "; --busy-retries N waits and asks again");
    return fail(EXIT_BUSY, line);
  }
  if (code != 0) {
    if (strcmp(conn.get_reply_error(), kValidateFailed) == 0) {
      snprintf(line, sizeof line, "request check failed: code %d (%s)", code, check_text(code));
      return fail(EXIT_CHECK, line);
    }
    const std::vector<daq_connect_attempt>& at = conn.get_attempts();
    snprintf(line, sizeof line, "negotiation failed: result %d (%s)%s%s%s%s", code,
             conn.get_error(code), at.empty() ? "" : "; last server ",
             at.empty() ? "" : at.back().server, conn.get_reply_error()[0] ? " said: " : "",
             conn.get_reply_error());
    return fail(EXIT_NEGOTIATE, line);
  }
  daq_server_reply* rep = conn.get_server_reply();
  if (unknown_channels(rep)) return EXIT_UNKNOWN;
  if (conn.if_just_get_chan_list()) {
    std::vector<chan_descr_2010*>* vc = nullptr;
    conn.get_chan_list(&vc);
    if (!df_write_descriptions(out_, fmt_, vc ? *vc : std::vector<chan_descr_2010*>()))
      return write_failure();
    manifest["delivered"] = {{"descriptions", vc ? vc->size() : 0}};
    manifest["exit_status"] = EXIT_OK;
    return EXIT_OK;
  }
  if (rep->request.req_type == KOR5_DAQ_REQ_STAT) {
    if (!df_write_statistics(out_, fmt_, *rep)) return write_failure();
    manifest["exit_status"] = EXIT_OK;
    return EXIT_OK;
  }

  int failovers = 0;
  int status = EXIT_OK;
  for (;;) {
    bool broken = false;
    int end = stream(&conn, &broken);
    if (end == INT32_MIN) {
      status = write_failure();
      break;
    }
    if (stop_signal() != 0) {
      status = interrupted();
      break;
    }
    if (!broken) {
      if (end != DAQ_END_OF_DATA && end != DAQ_END_OK) {
        EqDAQdata tmp(1, 0);
        tmp.set_end_data_status(end);
        snprintf(line, sizeof line, "the server ended the data with status %d (%s)", end,
                 tmp.get_end_data_status_string());
        status = fail(EXIT_STREAM, line);
      }
      break;
    }
    if (failovers >= o_.retries) {
      snprintf(line, sizeof line,
               "the stream broke (status %d: %s) after %d new negotiation(s); %ld events written",
               end, transport_text(end), failovers, events_);
      status = fail(EXIT_STREAM, line);
      break;
    }
    failovers++;
    fflush(out_);
    snprintf(line, sizeof line, "the stream broke (status %d: %s) after event %lld; asking again",
             end, transport_text(end), static_cast<long long>(last_event_));
    warn(line);
    // The rest of the range: from the second of the last event written when
    // the request is by time; records already written are dropped.
    dedupe_ = true;
    if (by_time_ && events_ > 0) {
      std::string t = df_exp_time_text(static_cast<time_t>(last_time_));
      if (!t.empty()) conn.set_start_time(cs(t));
    }
    std::string next = rotate_servers(&conn);
    code = negotiate_waiting(&conn, next.empty() ? whom : next);
    if (stop_signal() != 0) {
      status = interrupted();
      break;
    }
    if (code != 0) {
      snprintf(line, sizeof line, "negotiation after a broken stream failed: result %d (%s)", code,
               conn.get_error(code));
      status = fail(EXIT_NEGOTIATE, line);
      break;
    }
  }
  if (fflush(out_) != 0 && status == EXIT_OK) status = write_failure();
  nlohmann::json per = nlohmann::json::object();
  for (const auto& p : per_channel_) per[p.first] = p.second;
  manifest["delivered"] = {
      {"records", records_},    {"events", events_},         {"slow_blocks", slow_},
      {"rows", rows_},          {"last_event", last_event_}, {"dropped_duplicates", dropped_},
      {"failovers", failovers}, {"rows_per_channel", per},   {"outside_exact_range", outside_}};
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "daqfetch: fetches archived data from a DAQ server: builds the request, negotiates\n"
      "it with the first server of the list that takes it, receives the event stream\n"
      "and writes every record (event number, time, channel, values).\n\n"
      "  daqfetch --runs 1-2 -c BPM.X -c WF.CAV1@0@16@4\n"
      "  daqfetch --start 2026-1-15T10:0:0 --stop 2026-1-15T10:0:5 -c CAM.IMG --format json\n"
      "  daqfetch --channels --runs 1         (what is recorded)\n"
      "  daqfetch --stats --start 1768467600  (what a request would deliver)\n"
      "  daqfetch --demo                      (everything on a simulator of its own)"};
  app.footer(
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
      "  --force; a fetch that fails leaves FILE marked incomplete (docs/HDF5.md).");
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
  add_bounded(app, "--depth", o.depth, "Cache depth in records", 1, 10000000);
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
  add_bounded(app, "--table-values", o.table_values, "Values shown per table row (0: all)", 0,
              100000000);
  app.add_flag("--image-data", o.image_data, "Write image pixels as values");
  app.add_flag("--wide", o.wide,
               "One line per event, a column per scalar channel (other channels left out)");
  app.add_flag("--bits", o.bits,
               "Name the status bits set, where the channel list names a channel's bits");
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
  if (o.chan_list && o.stats) {
    fprintf(stderr, "daqfetch: --channels and --stats exclude each other (see --help)\n");
    return EXIT_USAGE;
  }
  const bool hdf5 = o.format == "hdf5";
  if (hdf5 && (o.out.empty() || o.chan_list || o.stats)) {
    fprintf(stderr,
            "daqfetch: --format hdf5 writes records into -o FILE; --channels and --stats "
            "print as table, csv or json (see --help)\n");
    return EXIT_USAGE;
  }

  // Demo: a data set and a simulator of our own.
  std::unique_ptr<DaqSim> sim;
  std::string demo_dir;
  DaqSimGenOptions gen;
  if (o.demo) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/daqfetch-demo-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (mkdtemp(t.data()) == nullptr) {
      fprintf(stderr, "daqfetch: cannot make a temporary directory: %s\n", strerror(errno));
      return EXIT_INTERNAL;
    }
    demo_dir = t.data();
    if (daq_sim_generate(demo_dir.c_str(), gen) != 0) {
      fprintf(stderr, "daqfetch: cannot generate the demo data in %s\n", demo_dir.c_str());
      remove_tree(demo_dir, gen);
      return EXIT_INTERNAL;
    }
    DaqSimConfig c;
    c.dir = demo_dir;
    c.hold_after = o.demo_hold_after;
    sim.reset(new DaqSim);
    if (sim->start(c)) {
      fprintf(stderr, "daqfetch: cannot start the simulator\n");
      remove_tree(demo_dir, gen);
      return EXIT_INTERNAL;
    }
    setenv("EQ_NAMES", sim->eq_names().c_str(), 1);
    o.servers = sim->server_list();
    const bool own_request = !o.start.empty() || !o.runs.empty() || !o.files.empty();
    if (!own_request) {
      // One second of the first run: ten events, every channel kind.
      o.start = df_exp_time_text(DAQ_SIM_DEFAULT_START);
      o.stop = df_exp_time_text(DAQ_SIM_DEFAULT_START + 1);
      if (o.channels.empty())
        o.channels = {DAQ_SIM_BPM_X,  "WF.CAV1@0@6@50", DAQ_SIM_SPEC,
                      DAQ_SIM_ROI2,   DAQ_SIM_GSPEC,    DAQ_SIM_IMG,
                      DAQ_SIM_NAMVAL, DAQ_SIM_UPD_P1,   DAQ_SIM_SLOW_T1};
    }
    std::string what = !o.start.empty()  ? o.start + " .. " + (o.stop.empty() ? "now" : o.stop)
                       : !o.runs.empty() ? "runs " + o.runs
                                         : "files";
    if (!o.quiet)
      fprintf(stderr, "daqfetch: demo: data in %s, simulator on 127.0.0.1:%d, request %s\n",
              demo_dir.c_str(), sim->port(), what.c_str());
  }
  // Every way out from here on stops the demo's simulator and removes its data.
  auto end_demo = [&] {
    if (sim) {
      sim->stop();
      sim.reset();
      remove_tree(demo_dir, gen);
    }
  };
  if (o.timeout_ms > 0) setenv("EQ_TIMEOUT_MS", std::to_string(o.timeout_ms).c_str(), 1);

  // The libraries print their diagnostics on standard output: keep them out
  // of the records (on standard error with --verbose, else dropped).
  fflush(stdout);
  int data_fd = dup(1);
  int diag = o.verbose ? dup(2) : open("/dev/null", O_WRONLY);
  if (data_fd < 0 || diag < 0 || dup2(diag, 1) < 0) {
    fprintf(stderr, "daqfetch: cannot set up the output: %s\n", strerror(errno));
    end_demo();
    return EXIT_INTERNAL;
  }
  close(diag);
  FILE* out = nullptr;
  H5Export h5;
  if (hdf5) {
    H5xOptions ho;
    df_h5_compression(o.compression, &ho.compression);
    if (!h5.create(o.out, o.force, ho)) {
      fprintf(stderr, "daqfetch: %s\n", h5.error().c_str());
      close(data_fd);
      end_demo();
      return EXIT_INTERNAL;
    }
    out = fdopen(data_fd, "w");
  } else if (!o.out.empty() && o.out != "-") {
    out = fopen(o.out.c_str(), "w");
    close(data_fd);
  } else {
    out = fdopen(data_fd, "w");
  }
  if (out == nullptr) {
    fprintf(stderr, "daqfetch: cannot write %s: %s\n", o.out.empty() ? "the output" : o.out.c_str(),
            strerror(errno));
    end_demo();
    return EXIT_INTERNAL;
  }

  int status;
  nlohmann::json manifest;
  {
    EqCall call;
    Fetch f(o, out, hdf5 ? &h5 : nullptr);
    f.manifest["command"] = std::vector<std::string>(argv, argv + argc);
    status = f.run(&call);
    manifest = f.manifest;
  }
  std::string h5_err;
  if (hdf5 && !df_h5_finish(&h5, manifest, status, &h5_err)) {
    fprintf(stderr, "daqfetch: %s\n", h5_err.c_str());
    manifest["error"] = h5_err;
    manifest["exit_status"] = status = EXIT_INTERNAL;
  }
  if (fclose(out) != 0 && status == EXIT_OK) {
    if (errno == EPIPE) {
      status = EXIT_PIPE;
      manifest["output_closed"] = true;
      manifest["exit_status"] = status;
    } else {
      fprintf(stderr, "daqfetch: cannot write the output\n");
      status = EXIT_INTERNAL;
    }
  }
  end_demo();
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

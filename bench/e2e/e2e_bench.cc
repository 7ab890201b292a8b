// The whole road as a user runs it, each figure next to the machine's best
// for the same work in the same run:
//
//  - e2e/daqfetch_{csv,json}/<shape>: `daqfetch --format csv|json` as a
//    process, standard output to /dev/null, default options, against the
//    simulator (DaqSim, in this process, on loopback), from spawn to exit;
//    the limit is a raw reader of the same request's stream: the same
//    negotiation, then plain TCP reading every frame to the end marker.
//  - e2e/simulator_stream/scalar: that raw reader's stream alone (connect to
//    end marker) against raw loopback TCP of the same frames from a batched
//    sender: what the simulator costs any client.
//  - e2e/first_event/in_process: connect to the first record in the cache
//    of a 1-event fetch, in a process that is already running, against its
//    5 ms budget; e2e/first_event/daqfetch: the same fetch with daqfetch as a
//    process, against the start of the smallest program linked to the same
//    outside libraries.
//  - e2e/start/daqfetch: `daqfetch --help` from spawn to exit against that
//    smallest program.
//  - e2e/connect/servers:16: connect() through 15 servers that answer BUSY
//    to the 16th, against connect() to that one server alone.
//
// Shapes: one scalar (592-byte frames), one 1 KiB waveform, one 256 KiB
// waveform, one 4 MiB waveform per event. Rounds of ours and the limit
// alternate; medians, with the spread of the ratio over the rounds.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "eq_data_cache.h"
#include "host_probe.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "raw_tcp.h"

extern char** environ;

namespace {

struct Shape {
  const char* name;  // case name and experiment
  int floats;        // samples per event; 1: a scalar
  int events;
};

const Shape kShapes[] = {
    {"scalar", 1, 200000},
    {"waveform_1KiB", 256, 50000},
    {"waveform_256KiB", 65536, 800},
    {"waveform_4MiB", 1 << 20, 60},
};
const Shape kOne = {"one", 1, 1};
const int kRounds = 3;

// ------------------------------------------------------------ the data set

std::string g_root;

int rm_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_root() {
  if (!g_root.empty()) nftw(g_root.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Writes the experiment of `s`: runs of at most 1000 events, one channel.
bool write_set(const std::string& root, const Shape& s) {
  DaqSimGenOptions o;
  o.events_per_run = std::min(1000, s.events);
  DaqSimCatalog cat;
  cat.exp = s.name;
  DaqSimChannel ch;
  ch.name = "CH";
  ch.block_type = s.floats == 1 ? KOR5_BLOCK_SCALAR : KOR5_BLOCK_FLOAT_WF;
  ch.length = s.floats;
  ch.rate = 10;
  ch.units = "V";
  ch.type_name = s.floats == 1 ? "scalar" : "float waveform";
  ch.descr = "benchmark channel";
  cat.chans.push_back(ch);
  std::vector<float> v(static_cast<size_t>(s.floats));
  return daq_sim_write_experiment(root.c_str(), cat, o, s.events,
                                  [&](Kor5EventBuilder* b, uint32_t ev, int) {
                                    for (int k = 0; k < s.floats; k++)
                                      v[k] = static_cast<float>((ev + k) % 4096) * 0.37f;
                                    if (s.floats == 1)
                                      b->add_scalar("CH", v[0]);
                                    else
                                      b->add_float_waveform("CH", v.data(), s.floats);
                                  }) == 0;
}

int runs_of(const Shape& s) { return (s.events + 999) / 1000; }

// The simulator of every case, over a data set made once.
DaqSim* simulator() {
  static DaqSim* sim = [] {
    char tmpl[] = "/tmp/afbench-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return static_cast<DaqSim*>(nullptr);
    g_root = tmpl;
    atexit(remove_root);
    for (const Shape& s : kShapes)
      if (!write_set(g_root, s)) return static_cast<DaqSim*>(nullptr);
    if (!write_set(g_root, kOne)) return static_cast<DaqSim*>(nullptr);
    auto* d = new DaqSim;
    DaqSimConfig c;
    c.dir = g_root;
    c.max_jobs = 16;
    if (d->start(c)) return static_cast<DaqSim*>(nullptr);
    setenv("EQ_NAMES", d->eq_names().c_str(), 1);
    setenv("KOR5_DAQ_SERVERS", d->server_list().c_str(), 1);
    return d;
  }();
  return sim;
}

// ------------------------------------------------------------ processes

// Seconds from spawn to exit of `args`, standard output and error to
// /dev/null; negative when it could not run or did not exit with 0.
double run_seconds(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double t0 = afbench::now_s();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int nul = open("/dev/null", O_WRONLY);
    if (nul >= 0) {
      dup2(nul, 1);
      dup2(nul, 2);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  const double t1 = afbench::now_s();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t1 - t0 : -1.0;
}

std::vector<std::string> daqfetch_args(const Shape& s, const char* format) {
  return {DAQFETCH_PATH, "--runs", "1-" + std::to_string(runs_of(s)), "--exp", s.name,
          "--format",    format};
}

// ------------------------------------------------------------ raw reader

// Negotiates the request of `s` in this process, as daqfetch does; the
// stream's port, or 0.
int negotiate(const Shape& s, EqCall* call) {
  EqDAQconnect c(call, "KOR5");
  std::string exp = s.name;
  c.set_run_first(1);
  c.set_run_last(runs_of(s));
  c.set_experiment(&exp[0]);
  if (c.connect(nullptr) != 0) return 0;
  return c.get_server_reply()->port;
}

struct RawResult {
  double total_s = -1;   // negotiation to end marker
  double stream_s = -1;  // connect to end marker
  long events = 0;
};

// The best simple client of the stream: plain TCP, one large read serving
// many frames, every frame's header looked at, nothing kept.
RawResult raw_read(const Shape& s) {
  RawResult r;
  EqCall call;
  const double t0 = afbench::now_s();
  const int port = negotiate(s, &call);
  if (port <= 0) return r;
  const double t1 = afbench::now_s();
  const int fd = rawtcp::connect_loopback(port);
  if (fd < 0) return r;
  uint32_t hello = 0;
  bool ended = false;
  if (rawtcp::recv_exact(fd, &hello, sizeof hello)) {
    rawtcp::FrameReader rd(fd, 1 << 20);
    for (;;) {
      size_t len = 0;
      const char* f = rd.next(&len);
      if (f == nullptr) break;
      kor5_eventheader h;
      if (len < sizeof h) continue;
      memcpy(&h, f, sizeof h);
      if (h.pattern != KOR5_EVENT_PATTERN) continue;
      if (static_cast<int32_t>(h.event_number) < 0) {
        ended = true;
        break;
      }
      r.events++;
    }
  }
  const double t2 = afbench::now_s();
  close(fd);
  if (ended) {
    r.total_s = t2 - t0;
    r.stream_s = t2 - t1;
  }
  return r;
}

// ------------------------------------------------------------ cases

struct Spread {
  std::vector<double> ours, limit, ratio;
  void add(double o, double l) {
    ours.push_back(o);
    limit.push_back(l);
    ratio.push_back(l > 0 ? o / l : 0);
  }
  void report(benchmark::State& st, bool rate, double goal, const char* unit) {
    if (rate)
      afbench::report_rate(st, afbench::median(ours), afbench::median(limit), goal, unit);
    else
      afbench::report_cost(st, afbench::median(ours), afbench::median(limit), goal, unit);
    st.counters["spread_min"] = *std::min_element(ratio.begin(), ratio.end());
    st.counters["spread_max"] = *std::max_element(ratio.begin(), ratio.end());
  }
};

// daqfetch in `format` against the raw reader of the same stream: events/s
// for small events (goal: 0.5 of the raw reader), payload bytes/s for large
// ones, whose goal is a rate of its own (100 MB/s: text output is bound by
// formatting, not by the stream), counter goal_abs_min.
void BM_Daqfetch(benchmark::State& st, const Shape* s, const char* format) {
  if (simulator() == nullptr) {
    st.SkipWithError("cannot make the data set or start the simulator");
    return;
  }
  const bool large = s->floats * 4 >= 256 * 1024;
  const double per_event = large ? s->floats * 4.0 : 1.0;
  Spread sp;
  for (auto _ : st) {
    for (int round = 0; round < kRounds; round++) {
      const double ours = run_seconds(daqfetch_args(*s, format));
      const RawResult raw = raw_read(*s);
      if (ours < 0 || raw.total_s < 0 || raw.events != s->events) {
        st.SkipWithError("a fetch failed");
        return;
      }
      sp.add(s->events * per_event / ours, raw.events * per_event / raw.total_s);
    }
  }
  if (large) {
    sp.report(st, true, 0.0, "payload B/s");
    st.counters["goal_abs_min"] = 100e6;
  } else {
    sp.report(st, true, 0.5, "events/s");
  }
}

// The simulator's stream of scalar events, read raw, against raw TCP of
// the same frames from a sender that batches.
void BM_SimulatorStream(benchmark::State& st) {
  if (simulator() == nullptr) {
    st.SkipWithError("cannot make the data set or start the simulator");
    return;
  }
  const Shape& s = kShapes[0];
  Kor5EventBuilder b;
  b.begin(1000, time_stamp{1, 0});
  b.add_scalar("CH", 1.0f);
  const std::vector<char> frame = b.finish();
  Spread sp;
  for (auto _ : st) {
    for (int round = 0; round < kRounds; round++) {
      const RawResult raw = raw_read(s);
      const double lim = rawtcp::push_seconds(frame, static_cast<size_t>(s.events));
      if (raw.stream_s < 0 || lim < 0 || raw.events != s.events) {
        st.SkipWithError("a stream failed");
        return;
      }
      sp.add(s.events / raw.stream_s, s.events / lim);
    }
  }
  sp.report(st, true, 0.5, "events/s");
}

// Connect to the first record of a 1-event fetch in a running process;
// *negotiation the part that connect() took.
double first_event_seconds(double* negotiation) {
  EqCall call;
  const double t0 = afbench::now_s();
  EqDAQconnect c(&call, "KOR5");
  std::string exp = kOne.name;
  c.set_run_first(1);
  c.set_run_last(1);
  c.set_experiment(&exp[0]);
  if (c.connect(nullptr) != 0) return -1;
  *negotiation = afbench::now_s() - t0;
  EqDAQdata d(200, 0);
  if (d.set_reply(c.get_server_reply()) || d.connect() || d.start_receiver(false)) return -1;
  const double deadline = t0 + 30.0;
  for (;;) {
    std::vector<EqData_dtype*>* out = nullptr;
    const int rc = d.get_monitor(&out, nullptr, nullptr);
    const bool got = out != nullptr && !out->empty();
    EqDAQdata::free_monitor_data(out);
    if (got) break;
    if (afbench::now_s() > deadline || (d.if_thread_is_over() && rc == 0)) return -1;
    sched_yield();
  }
  const double t1 = afbench::now_s();
  d.stop_receiver();
  return t1 - t0;
}

void BM_FirstEventInProcess(benchmark::State& st) {
  if (simulator() == nullptr) {
    st.SkipWithError("cannot start the simulator");
    return;
  }
  Spread sp;
  std::vector<double> neg;
  for (auto _ : st) {
    for (int round = 0; round < 9; round++) {
      double n = 0;
      const double s = first_event_seconds(&n);
      if (s < 0) {
        st.SkipWithError("the 1-event fetch failed");
        return;
      }
      sp.add(s * 1e3, 5.0);
      neg.push_back(n * 1e3);
    }
  }
  sp.report(st, false, 1.0, "ms (limit: the 5 ms budget)");
  st.counters["connect_ms"] = afbench::median(neg);
}

// daqfetch against the smallest program linked to the same outside
// libraries: `args` is what daqfetch runs.
void process_against_minimal(benchmark::State& st, const std::vector<std::string>& args,
                             double goal, int rounds) {
  Spread sp;
  for (auto _ : st) {
    for (int round = 0; round < rounds; round++) {
      const double ours = run_seconds(args);
      const double lim = run_seconds({MINIMAL_START_PATH});
      if (ours < 0 || lim < 0) {
        st.SkipWithError("a program failed");
        return;
      }
      sp.add(ours * 1e3, lim * 1e3);
    }
  }
  sp.report(st, false, goal, "ms");
}

void BM_FirstEventDaqfetch(benchmark::State& st) {
  if (simulator() == nullptr) {
    st.SkipWithError("cannot start the simulator");
    return;
  }
  process_against_minimal(st, daqfetch_args(kOne, "csv"), 0.0, 9);
}

void BM_Start(benchmark::State& st) {
  process_against_minimal(st, {DAQFETCH_PATH, "--help"}, 1.3, 51);
}

// connect() through 15 BUSY servers to a 16th that serves, against
// connect() to that one alone.
void BM_ConnectServers(benchmark::State& st) {
  if (simulator() == nullptr) {
    st.SkipWithError("cannot start the simulator");
    return;
  }
  const int n = 16;
  std::vector<std::unique_ptr<DaqSim>> busy;
  std::string names = simulator()->eq_names(), list;
  for (int i = 0; i < n - 1; i++) {
    busy.emplace_back(new DaqSim);
    DaqSimConfig c;
    c.dir = g_root;
    c.devices = {"DAQ.BUSY" + std::to_string(i)};
    c.busy = true;
    if (busy.back()->start(c)) {
      st.SkipWithError("cannot start a busy server");
      return;
    }
    names += ";" + busy.back()->eq_names();
    list += busy.back()->server_list() + ":";
  }
  const std::string one = simulator()->server_list();
  list += one;
  const std::string old_names = getenv("EQ_NAMES") ? getenv("EQ_NAMES") : "";
  setenv("EQ_NAMES", names.c_str(), 1);
  auto connect_s = [](const std::string& servers) {
    EqCall call;
    EqDAQconnect c(&call, "KOR5");
    std::string exp = kOne.name, l = servers;
    c.set_run_first(1);
    c.set_run_last(1);
    c.set_experiment(&exp[0]);
    c.set_request_type(KOR5_DAQ_REQ_STAT);
    const double t0 = afbench::now_s();
    const int rc = c.connect(&l[0]);
    const double t1 = afbench::now_s();
    return rc == 0 ? t1 - t0 : -1.0;
  };
  Spread sp;
  for (auto _ : st) {
    for (int round = 0; round < 9; round++) {
      const double many = connect_s(list);
      const double single = connect_s(one);
      if (many < 0 || single < 0) {
        st.SkipWithError("a negotiation failed");
        break;
      }
      sp.add(many * 1e3, single * 1e3);
    }
  }
  setenv("EQ_NAMES", old_names.c_str(), 1);
  if (!sp.ratio.empty()) sp.report(st, false, 10.0, "ms (limit: 1 server)");
}

void register_cases() {
  afbench::register_core_round_trip();
  for (const char* fmt : {"csv", "json"})
    for (const Shape& s : kShapes)
      benchmark::RegisterBenchmark((std::string("e2e/daqfetch_") + fmt + "/" + s.name).c_str(),
                                   [&s, fmt](benchmark::State& st) { BM_Daqfetch(st, &s, fmt); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("e2e/simulator_stream/scalar", BM_SimulatorStream)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("e2e/first_event/in_process", BM_FirstEventInProcess)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("e2e/first_event/daqfetch", BM_FirstEventDaqfetch)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("e2e/start/daqfetch", BM_Start)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("e2e/connect/servers:16", BM_ConnectServers)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // An application that is already running holds the XML platform for its
  // life, as daqfetch and daq-sim-server do (AFBENCH_XML_COLD=1 measures an
  // application that does not, as an embedding one may not).
  std::unique_ptr<Kor5XmlPlatformHold> xml_platform;
  if (getenv("AFBENCH_XML_COLD") == nullptr) xml_platform.reset(new Kor5XmlPlatformHold);
  return afbench::run(argc, argv, register_cases);
}

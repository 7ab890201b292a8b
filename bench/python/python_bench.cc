// The Python package end to end: a fetch into numpy from an in-process
// simulator, next to the C++ application loop over get_monitor of the same
// stream from the same data (its own in-process simulator), in the same run.
// Also the peak memory of a fetch against the arrays it returns, and the
// cache of a stream against its depth.
//
// The Python side runs in a child interpreter (fetch_worker.py), so that its
// resident set is its own; its memory rounds fetch from a daq-sim-server
// process, so that the simulator's buffers are not counted as the fetch's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "event_shapes.h"

namespace {

using afbench::Shape;

struct Case {
  Shape shape;
  int events;
  int depth;
  double goal;  // Python events/s over C++ events/s
};

const Case kCases[] = {
    {afbench::kScalar, 100000, 1000, 0.5},
    {afbench::kWaveform, 400, 64, 0.8},
    {afbench::kImage, 60, 8, 0.8},
};
const int kRounds = 7;

// A data set of one run of `events` events of the shape, 10 kHz apart.
bool write_dataset(const std::string& dir, const Case& c) {
  if (mkdir(dir.c_str(), 0700) != 0) return false;
  mkdir((dir + "/data").c_str(), 0700);
  mkdir((dir + "/data/linac").c_str(), 0700);
  mkdir((dir + "/catalog").c_str(), 0700);
  size_t payload = 0;
  std::vector<char> ev = afbench::build_event(c.shape, &payload);
  FILE* f = fopen((dir + "/data/linac/run00001.kev").c_str(), "wb");
  if (f == nullptr) return false;
  const uint32_t t0 = DAQ_SIM_DEFAULT_START;
  bool ok = true;
  for (int i = 0; i < c.events && ok; i++) {
    uint32_t num = static_cast<uint32_t>(i + 1);
    time_stamp t{t0 + static_cast<uint32_t>(i / 10000), static_cast<uint32_t>(i % 10000) * 100};
    memcpy(ev.data() + offsetof(kor5_eventheader, event_number), &num, sizeof num);
    memcpy(ev.data() + offsetof(kor5_eventheader, event_time), &t, sizeof t);
    char* sb = ev.data() + KOR5_EVHEAD_SIZE;
    int32_t mp = static_cast<int32_t>(num);
    memcpy(sb + offsetof(kor5_serv_block_head_2010, time), &t, sizeof t);
    memcpy(sb + offsetof(kor5_serv_block_head_2010, mpulse), &mp, sizeof mp);
    ok = fwrite(ev.data(), 1, ev.size(), f) == ev.size();
  }
  if (fclose(f) != 0) ok = false;
  DaqSimCatalog cat;
  cat.exp = "linac";
  DaqSimRun r;
  r.run = 1;
  r.file = "run00001.kev";
  r.first_event = 1;
  r.last_event = static_cast<uint32_t>(c.events);
  r.first_time = time_stamp{t0, 0};
  const int last = c.events - 1;
  r.last_time = time_stamp{t0 + static_cast<uint32_t>(last / 10000),
                           static_cast<uint32_t>(last % 10000) * 100};
  r.events = c.events;
  cat.runs.push_back(r);
  return ok && daq_sim_write_catalog((dir + "/catalog/linac.cat").c_str(), cat) == 0;
}

void remove_dataset(const std::string& dir) {
  unlink((dir + "/data/linac/run00001.kev").c_str());
  unlink((dir + "/catalog/linac.cat").c_str());
  rmdir((dir + "/data/linac").c_str());
  rmdir((dir + "/data").c_str());
  rmdir((dir + "/catalog").c_str());
  rmdir(dir.c_str());
}

// One request of run 1 through the C++ application loop: negotiate, open
// the stream, take every record out with get_monitor (touching its
// payload) until the stream has ended. Events per second, 0 on failure.
double cpp_round(const std::string& servers, int depth, long* events) {
  const double t0 = afbench::now_s();
  EqCall call;
  EqDAQconnect conn(&call, "KOR5");
  conn.set_run_first(1);
  conn.set_run_last(1);
  if (conn.connect(const_cast<char*>(servers.c_str())) != 0) return 0.0;
  EqDAQdata data(depth, 0);
  if (data.set_reply(conn.get_server_reply()) || data.connect() || data.start_receiver(false))
    return 0.0;
  long n = 0;
  volatile size_t touched = 0;
  int idle_us = 20;
  for (;;) {
    std::vector<EqData_dtype*>* entries = nullptr;
    int st = data.get_monitor(&entries, nullptr, nullptr);
    if (st & DAQ_MON_DATA) {
      for (EqData_dtype* e : *entries)
        if (e->data != nullptr) touched = touched + e->data->payload_bytes();
      EqDAQdata::free_monitor_data(entries);
      n++;
      idle_us = 20;
    } else if (st & DAQ_MON_NO_MORE) {
      break;
    } else {
      // The same back-off as the Python package's record loop.
      std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
      if (idle_us < 2000) idle_us *= 2;
    }
  }
  data.stop_receiver();
  const double dt = afbench::now_s() - t0;
  *events = n;
  return data.get_end_data_status() == DAQ_END_OF_DATA && dt > 0 ? n / dt : 0.0;
}

struct PyFigures {
  double rate = 0, peak = 0, arrays = 0, stream_peak = 0;
  long events = 0, stream_records = 0, stream_max = 0;
};

double field(const std::string& json, const char* key) {
  std::string k = std::string("\"") + key + "\": ";
  size_t p = json.find(k);
  return p == std::string::npos ? -1.0 : atof(json.c_str() + p + k.size());
}

// The Python worker: a child interpreter answering one line per command.
class Worker {
 public:
  bool start(const std::string& dir, int depth) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      unsetenv("EQ_NAMES");
      setenv("PYTHONPATH", AFBENCH_PYTHONPATH, 1);
      const std::string d = std::to_string(depth);
      execl(AFBENCH_PYTHON, AFBENCH_PYTHON, AFBENCH_WORKER, dir.c_str(), d.c_str(),
            AFBENCH_SIM_SERVER, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    return in_ != nullptr && out_ != nullptr;
  }
  // Sends `cmd`, returns the answer line ("" when the worker failed).
  std::string ask(const char* cmd) {
    if (fprintf(in_, "%s\n", cmd) < 0 || fflush(in_) != 0) return std::string();
    char line[4096];
    if (fgets(line, sizeof line, out_) == nullptr) return std::string();
    return line;
  }
  ~Worker() {
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// The figures of one case, measured once and shared by its three rows.
struct Measured {
  bool done = false;
  std::string error;
  double cpp_rate = 0;
  PyFigures py;
};

Measured measure(const Case& c) {
  Measured m;
  m.done = true;
  char tmpl[] = "/tmp/af-bench-python-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    m.error = "no temporary directory";
    return m;
  }
  std::string dir = std::string(tmpl) + "/set";
  if (!write_dataset(dir, c)) {
    m.error = "cannot write the data set";
    remove_dataset(dir);
    rmdir(tmpl);
    return m;
  }
  DaqSimConfig cfg;
  cfg.dir = dir;
  DaqSim sim;
  if (sim.start(cfg)) {
    m.error = "the simulator did not start";
  } else {
    setenv("EQ_NAMES", sim.eq_names().c_str(), 1);
    Worker py;
    if (!py.start(dir, c.depth)) m.error = "the Python worker did not start";
    long events = 0;
    cpp_round(sim.server_list(), c.depth, &events);  // warm-up
    // C++ and Python rounds alternate, so that both meet the same load.
    std::vector<double> cpp, pyr;
    for (int i = 0; i < kRounds && m.error.empty(); i++) {
      cpp.push_back(cpp_round(sim.server_list(), c.depth, &events));
      if (events != c.events || cpp.back() <= 0) m.error = "the C++ loop did not get every event";
      std::string a = py.ask("fetch");
      const double secs = field(a, "seconds");
      if (static_cast<long>(field(a, "events")) != c.events || secs <= 0)
        m.error = "the Python fetch did not get every event";
      else
        pyr.push_back(c.events / secs);
    }
    sim.stop();
    unsetenv("EQ_NAMES");
    m.cpp_rate = afbench::median(cpp);
    m.py.rate = afbench::median(pyr);
    if (m.error.empty()) {
      std::string a = py.ask("memory");
      m.py.peak = field(a, "peak_bytes");
      m.py.arrays = field(a, "array_bytes");
      m.py.stream_records = static_cast<long>(field(a, "stream_records"));
      m.py.stream_max = static_cast<long>(field(a, "stream_max_records"));
      m.py.stream_peak = field(a, "stream_peak_bytes");
      if (m.py.arrays <= 0) m.error = "the Python worker's memory rounds failed";
    }
    py.ask("quit");
  }
  remove_dataset(dir);
  rmdir(tmpl);
  return m;
}

Measured g_measured[3];

const Measured& measured(int i) {
  if (!g_measured[i].done) g_measured[i] = measure(kCases[i]);
  return g_measured[i];
}

void BM_FetchRate(benchmark::State& st, int i) {
  for (auto _ : st) {
    const Measured& m = measured(i);
    if (!m.error.empty()) {
      st.SkipWithError(m.error.c_str());
      return;
    }
    afbench::report_rate(st, m.py.rate, m.cpp_rate, kCases[i].goal, "events/s");
  }
}

void BM_FetchPeak(benchmark::State& st, int i) {
  for (auto _ : st) {
    const Measured& m = measured(i);
    if (!m.error.empty()) {
      st.SkipWithError(m.error.c_str());
      return;
    }
    afbench::report_cost(st, m.py.peak, m.py.arrays, 1.3, "B");
  }
}

void BM_StreamHeld(benchmark::State& st, int i) {
  for (auto _ : st) {
    const Measured& m = measured(i);
    if (!m.error.empty()) {
      st.SkipWithError(m.error.c_str());
      return;
    }
    if (m.py.stream_records != kCases[i].events) {
      st.SkipWithError("the stream missed records");
      return;
    }
    afbench::report_cost(st, static_cast<double>(m.py.stream_max), kCases[i].depth, 1.0,
                         "records");
    st.counters["peak_bytes"] = m.py.stream_peak;
  }
}

void register_all() {
  for (int i = 0; i < 3; i++) {
    const std::string shape = afbench::shape_name(kCases[i].shape);
    afbench::register_once("python/fetch/" + shape, BM_FetchRate, i);
    afbench::register_once("python/fetch_peak_memory/" + shape, BM_FetchPeak, i);
    afbench::register_once("python/stream_cache_held/" + shape, BM_StreamHeld, i);
  }
}

}  // namespace

int main(int argc, char** argv) { return afbench::run(argc, argv, register_all); }

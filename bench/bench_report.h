// What every benchmark program of the suite shares: a clock, medians, the
// counters that put our figure next to the machine's own limit, and a main
// that keeps the library's diagnostics out of the result tables.
//
// Counter convention (read by bench/run_benchmarks.sh):
//   ours      our figure
//   limit     the limit it is held against, measured in the same run
//   ratio     ours / limit
//   goal_min  the ratio must reach this (rates: higher is better), or
//   goal_max  the ratio must stay at or below this (times, bytes)
// The label names the unit of `ours` and `limit` ("events/s", "B/s", "ns").
#ifndef AF_BENCH_REPORT_H
#define AF_BENCH_REPORT_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace afbench {

// Registers fn(state, arg) under `name` for one iteration, shown in ms:
// such a case runs and times its own rounds inside that iteration.
template <typename Fn, typename Arg>
void register_once(const std::string& name, Fn fn, Arg arg) {
  benchmark::RegisterBenchmark(name.c_str(), fn, arg)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

inline double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A rate (events/s, bytes/s): the ratio ours / limit must reach `goal`
// (goal <= 0: shown without a goal).
inline void report_rate(benchmark::State& st, double ours, double limit, double goal,
                        const char* unit) {
  st.counters["ours"] = ours;
  st.counters["limit"] = limit;
  st.counters["ratio"] = limit > 0.0 ? ours / limit : 0.0;
  if (goal > 0.0) st.counters["goal_min"] = goal;
  st.SetLabel(unit);
}

// A cost (time, bytes): the ratio ours / limit must stay at or below `goal`.
inline void report_cost(benchmark::State& st, double ours, double limit, double goal,
                        const char* unit) {
  st.counters["ours"] = ours;
  st.counters["limit"] = limit;
  st.counters["ratio"] = limit > 0.0 ? ours / limit : 0.0;
  if (goal > 0.0) st.counters["goal_max"] = goal;
  st.SetLabel(unit);
}

// A stream buffer over a file descriptor, for the console reporter once
// descriptor 1 no longer leads to the terminal.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  ~FdStreamBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (flush_buf() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush_buf(); }

 private:
  int flush_buf() {
    const char* p = pbase();
    while (p < pptr()) {
      ssize_t n = write(fd_, p, static_cast<size_t>(pptr() - p));
      if (n <= 0) return -1;
      p += n;
    }
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }
  int fd_;
  char buf_[4096];
};

// The system prints its diagnostics (one line per READY in handshake mode,
// for instance) to standard output. Unless AFBENCH_SHOW_DIAG is set, they
// go to /dev/null and the benchmark tables to the original descriptor.
inline void keep_tables_readable() {
  if (getenv("AFBENCH_SHOW_DIAG") != nullptr) return;
  std::cout.flush();
  int keep = dup(1);
  int nul = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (keep < 0 || nul < 0) return;
  dup2(nul, 1);
  close(nul);
  // Never destroyed: std::cout flushes through it until the very end.
  std::cout.rdbuf(new FdStreamBuf(keep));
}

// The body of main() of every program of the suite; `reg`, when given,
// registers the cases built at run time.
inline int run(int argc, char** argv, void (*reg)() = nullptr) {
  if (reg != nullptr) reg();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  keep_tables_readable();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout.flush();
  return 0;
}

}  // namespace afbench

// main() of a benchmark program whose cases are all static.
#define AFBENCH_MAIN() \
  int main(int argc, char** argv) { return afbench::run(argc, argv); }

#endif

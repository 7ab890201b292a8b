// The host's cross-core latency at the time of a run, for the programs whose
// rows hand data from thread to thread (the receiver to the application,
// the simulator to daqfetch). On a virtual machine the host places the
// cores, and which pairs of them are near each other changes during a
// session; a stream of small events moves with it by a factor of two while
// the build stays the same. The row tells a slow placement from a slow build.
#ifndef AF_BENCH_HOST_PROBE_H
#define AF_BENCH_HOST_PROBE_H

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench_report.h"

namespace afbench {

// The cores this process may run on (its affinity, as BENCH_CPUS sets it).
inline std::vector<int> allowed_cores() {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// False when the thread now runs on `core` alone; true, the affinity
// unchanged, for a core the set cannot name.
inline bool pin_this_thread(int core) {
  if (core < 0 || core >= CPU_SETSIZE) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0;
}

// Nanoseconds a cache line takes to go from core `a` to core `b` and back:
// two threads pinned there hand a flag to each other `rounds` times; -1
// when they could not be pinned (two spinning threads sharing a core would
// take a time slice per hand-over). The threads are new, so the caller's
// affinity stays as it was.
inline double core_round_trip_ns(int a, int b, int rounds) {
  alignas(64) std::atomic<int> flag{0};
  std::atomic<int> ready{0};  // 1: pinned, -1: could not be
  std::thread answer([&] {
    const bool unpinned = pin_this_thread(b);
    ready.store(unpinned ? -1 : 1, std::memory_order_release);
    if (unpinned) return;
    for (int i = 0; i < rounds; i++) {
      int f = 0;
      while ((f = flag.load(std::memory_order_acquire)) == 0) {
      }
      if (f < 0) return;
      flag.store(0, std::memory_order_release);
    }
  });
  double spent = -1.0;
  std::thread ask([&] {
    const bool unpinned = pin_this_thread(a);
    int r = 0;
    while ((r = ready.load(std::memory_order_acquire)) == 0) {
    }
    if (r < 0) return;
    if (unpinned) {
      // The answering thread waits for rounds that will not come.
      flag.store(-1, std::memory_order_release);
      return;
    }
    const double t0 = now_s();
    for (int i = 0; i < rounds; i++) {
      flag.store(1, std::memory_order_release);
      while (flag.load(std::memory_order_acquire) != 0) {
      }
    }
    spent = now_s() - t0;
  });
  ask.join();
  answer.join();
  return spent < 0.0 ? -1.0 : spent * 1e9 / rounds;
}

// host/core_round_trip: the round trip over every pair of the allowed
// cores; ours is the median pair, the limit the fastest, and the slowest is
// shown as spread_max (no goal: this measures the host, not the project).
inline void BM_CoreRoundTrip(benchmark::State& st) {
  const std::vector<int> cores = allowed_cores();
  std::vector<double> pairs;
  for (auto _ : st) {
    pairs.clear();
    for (size_t i = 0; i < cores.size(); i++)
      for (size_t j = i + 1; j < cores.size(); j++) {
        const double ns = core_round_trip_ns(cores[i], cores[j], 20000);
        if (ns > 0.0) pairs.push_back(ns);
      }
  }
  if (pairs.empty()) {
    st.SkipWithError("no two cores to pin the probe's threads to");
    return;
  }
  const double fastest = *std::min_element(pairs.begin(), pairs.end());
  report_cost(st, median(pairs), fastest, 0.0, "ns round trip (median pair / fastest)");
  st.counters["spread_min"] = 1.0;
  st.counters["spread_max"] = *std::max_element(pairs.begin(), pairs.end()) / fastest;
}

// Registers host/core_round_trip when there are two cores to measure.
inline void register_core_round_trip() {
  if (allowed_cores().size() < 2) return;
  benchmark::RegisterBenchmark("host/core_round_trip", BM_CoreRoundTrip)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace afbench

#endif

// Helpers of the fault suites: what the process holds (memory, threads,
// descriptors), a stream client on loopback, and reading a cache empty.
#ifndef AF_FAULT_UTIL_H
#define AF_FAULT_UTIL_H

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "daq_server_util.h"
#include "eq_daq_data.h"
#include "test_support.h"

namespace faults {

// Resident memory of the process in KiB (VmRSS of /proc/self/status).
inline long rss_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

// Entries of a /proc/self directory (threads: task, descriptors: fd).
inline int count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - (strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // opendir's own
}
inline int thread_count() { return count_entries("/proc/self/task"); }
inline int fd_count() { return count_entries("/proc/self/fd"); }

// Memory growth that a sanitizer build may show without a leak: the address
// sanitizer keeps freed blocks in quarantine (the memory tests make it
// small) and the thread sanitizer keeps shadow memory and histories;
// neither is the client's.
#if defined(__SANITIZE_THREAD__)
const long kSanitizerSlackKib = 256 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
const long kSanitizerSlackKib = 32 * 1024;
#else
const long kSanitizerSlackKib = 0;
#endif

// A reply naming a stream on loopback, cleaned when dropped.
struct StreamReply {
  daq_server_reply r;
  StreamReply(int port, int comm_mode) {
    clean_reply(&r);
    strcpy(r.host, "127.0.0.1");
    r.port = port;
    r.request.comm_mode = comm_mode;
  }
  ~StreamReply() { clean_reply(&r); }
};

// Connects `d` to the stream on `port` and starts its receiver. False on
// success, as the client's own calls.
inline bool start_client(EqDAQdata* d, int port, int comm_mode) {
  StreamReply rep(port, comm_mode);
  if (d->set_reply(&rep.r)) return true;
  if (d->connect()) return true;
  return d->start_receiver(false);
}

// The event number a copied container carries, or -1.
inline long long evnum_of(const std::vector<EqData_dtype*>* v) {
  if (v == nullptr || v->empty() || (*v)[0] == nullptr || (*v)[0]->data == nullptr) return -1;
  return static_cast<long long>((*v)[0]->data->get_mpnum());
}

// Takes the oldest record by time out of the cache; its event number, or
// -1 when there was none. `bits` receives the result of get_monitor.
inline long long take_oldest(EqDAQdata* d, int* bits = nullptr) {
  std::vector<EqData_dtype*>* v = nullptr;
  int r = d->get_monitor(&v, nullptr, nullptr);
  if (bits != nullptr) *bits = r;
  long long ev = (r & DAQ_MON_DATA) != 0 ? evnum_of(v) : -1;
  EqDAQdata::free_monitor_data(v);
  return ev;
}

// Takes every record out of the cache, oldest first.
inline std::vector<long long> take_all(EqDAQdata* d) {
  std::vector<long long> evs;
  for (int guard = 0; guard < 10000000; guard++) {
    long long ev = take_oldest(d);
    if (ev < 0) break;
    evs.push_back(ev);
  }
  return evs;
}

// `first`, first + 1, ... `n` numbers.
inline std::vector<long long> run_of(long long first, long long n) {
  std::vector<long long> v;
  for (long long i = 0; i < n; i++) v.push_back(first + i);
  return v;
}

// Runs `fn` on a thread of its own and waits up to `ms` for it. True when it
// returned in time. A call that hangs is left running (the test fails; the
// process is then ended by its own exit).
inline bool returns_within(int ms, std::function<void()> fn) {
  auto task = std::make_shared<std::packaged_task<void()>>(fn);
  std::future<void> done = task->get_future();
  std::thread t([task] { (*task)(); });
  if (done.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

}  // namespace faults

#endif

// A thousand negotiations and streams, one after another in one process,
// each with new client objects: the process must not grow in memory,
// threads or file descriptors. The DAQ server runs in a child process, so
// that what is counted here is the client's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daq_sim.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "fault_util.h"
#include "test_support.h"

// Freed blocks stay in the address sanitizer's quarantine (256 MiB by
// default), which would hide a leak below that size; a small quarantine
// keeps the memory figures of this test meaningful in that build.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=8";
}

namespace {

const int kRounds = 1000;
const int kWarmup = 50;
const int kEvents = 10;

// The simulator in a child process. The child serves until the pipe to it
// closes; its addresses come back over a second pipe.
class SimProcess {
 public:
  bool start(const std::string& dir) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      DaqSimConfig c;
      c.dir = dir;
      DaqSim sim;
      std::string info;
      if (!sim.start(c)) info = sim.eq_names() + "\n" + sim.server_list() + "\n";
      if (write(from_child[1], info.data(), info.size()) < 0) _exit(1);
      close(from_child[1]);
      char b;
      while (read(to_child[0], &b, 1) > 0) {
      }
      sim.stop();
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    ctl_ = to_child[1];
    std::string info;
    char buf[512];
    ssize_t n;
    while ((n = read(from_child[0], buf, sizeof buf)) > 0) info.append(buf, static_cast<size_t>(n));
    close(from_child[0]);
    size_t nl = info.find('\n');
    if (nl == std::string::npos) return false;
    names_ = info.substr(0, nl);
    servers_ = info.substr(nl + 1, info.find('\n', nl + 1) - nl - 1);
    return !names_.empty() && !servers_.empty();
  }
  ~SimProcess() {
    if (ctl_ >= 0) close(ctl_);
    if (pid_ > 0) {
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  const std::string& names() const { return names_; }
  const std::string& servers() const { return servers_; }

 private:
  pid_t pid_ = -1;
  int ctl_ = -1;
  std::string names_, servers_;
};

struct Usage {
  long rss;
  int threads;
  int fds;
};

Usage usage() { return Usage{faults::rss_kib(), faults::thread_count(), faults::fd_count()}; }

// One negotiation and one whole stream with new objects; the number of
// records read, or -1 with a failure added.
int one_round(const std::string& servers) {
  EqCall call;
  EqDAQconnect con(&call, "KOR5");
  char exp[] = "linac", chan[] = DAQ_SIM_BPM_X;
  con.set_experiment(exp);
  con.set_run_first(1);
  con.set_run_last(1);
  con.set_comm_mode(KOR5_DAQ_COMM_PUSH);
  con.set_request_type(KOR5_DAQ_REQ_DATA);
  con.add_channel(chan);
  std::string list = servers;
  int code = con.connect(&list[0]);
  if (code != 0) {
    ADD_FAILURE() << "connect: " << code << " " << con.get_reply_error();
    return -1;
  }
  EqDAQdata d(100, 0);
  if (d.set_reply(con.get_server_reply()) || d.connect() || d.start_receiver(false)) {
    ADD_FAILURE() << "no stream";
    return -1;
  }
  if (!aftest::wait_for([&] { return d.if_thread_is_over(); })) {
    ADD_FAILURE() << "the stream did not end";
    return -1;
  }
  return static_cast<int>(faults::take_all(&d).size());
}

TEST(Repeated, AThousandNegotiationsAndStreamsLeaveNothingBehind) {
  aftest::TempDir data;
  DaqSimGenOptions g;
  g.runs = 1;
  g.events_per_run = kEvents;
  ASSERT_EQ(0, daq_sim_generate(data.path().c_str(), g));
  SimProcess sim;
  ASSERT_TRUE(sim.start(data.path()));
  aftest::ScopedEnv names("EQ_NAMES", sim.names().c_str());
  // Every call is answered: the bound only has to hold on a loaded machine.
  aftest::ScopedEnv timeout("EQ_TIMEOUT_MS", "60000");

  Usage first = usage(), warm{0, 0, 0};
  for (int i = 1; i <= kRounds; i++) {
    int n = one_round(sim.servers());
    ASSERT_EQ(kEvents, n) << "round " << i;
    if (i == kWarmup) warm = usage();
  }
  // A joined thread can still be on its way out of the process's task list
  // for a moment, longer on a busy machine: give it that moment.
  const int thread_bound = std::min(first.threads + 1, warm.threads);
  aftest::wait_for([&] { return faults::thread_count() <= thread_bound; });
  Usage end = usage();
  printf(
      "%d rounds: VmRSS %ld / %ld / %ld KiB, threads %d / %d / %d, fds %d / %d / %d "
      "(start / after %d / end)\n",
      kRounds, first.rss, warm.rss, end.rss, first.threads, warm.threads, end.threads, first.fds,
      warm.fds, end.fds, kWarmup);
  ::testing::Test::RecordProperty("rss_warm_kib", static_cast<int>(warm.rss));
  ::testing::Test::RecordProperty("rss_end_kib", static_cast<int>(end.rss));
  // Every round's receiver thread, control-system context and stream
  // socket is gone; memory stays within what allocators keep around. The
  // warm-up point leaves out what a process starts once (the thread
  // sanitizer's own thread, say).
  EXPECT_LE(end.threads, first.threads + 1);
  EXPECT_LE(end.threads, warm.threads);
  EXPECT_LE(end.fds, warm.fds);
  EXPECT_LT(end.rss - warm.rss, 16 * 1024 + faults::kSanitizerSlackKib);
}

}  // namespace

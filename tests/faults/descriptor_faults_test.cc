// Descriptor exhaustion: a negotiation in a process with only a few file
// descriptors left ends in the documented connect error (or succeeds when
// there is room), never in an abort or a sanitizer report. Each case is a
// child process (fd_probe) with its own lowered limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daq_sim.h"
#include "test_support.h"

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Child {
  int left = 0;
  pid_t pid = -1;
  int status = -1;
  bool reaped = false;
  std::string err;
};

TEST(DescriptorExhaustion, NegotiationEndsInTheConnectErrorOrSucceeds) {
  aftest::TempDir data;
  DaqSimGenOptions g;
  g.events_per_run = 5;
  g.runs = 1;
  ASSERT_EQ(0, daq_sim_generate(data.path().c_str(), g));
  DaqSimConfig cfg;
  cfg.dir = data.path();
  cfg.max_jobs = 1000;          // every successful child leaves a job behind
  cfg.accept_timeout_ms = 100;  // and nobody comes for its stream
  DaqSim sim;
  ASSERT_FALSE(sim.start(cfg));
  aftest::ScopedEnv names("EQ_NAMES", sim.eq_names().c_str());
  aftest::ScopedEnv servers("KOR5_DAQ_SERVERS", sim.server_list().c_str());
  aftest::ScopedEnv zone("KOR5_EXP_TIMEZONE", "UTC");

  // 0 to 3 free made libzmq abort the process; 8 and 9 left the reply's
  // parse without the two descriptors the sanitizer's own check of the
  // parser's handler object needs; 64 is room enough.
  std::vector<Child> kids;
  for (int left : {0, 1, 2, 3, 5, 8, 9, 12, 64}) {
    kids.emplace_back();
    kids.back().left = left;
  }
  for (Child& k : kids) {
    std::string out = data.file("out" + std::to_string(k.left));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string n = std::to_string(k.left);
    char* argv[] = {const_cast<char*>(FD_PROBE_PATH), &n[0], nullptr};
    ASSERT_EQ(0, posix_spawn(&k.pid, FD_PROBE_PATH, &fa, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&fa);
  }
  // A refused negotiation runs all its passes with their pauses: seconds.
  bool all = aftest::wait_for(
      [&] {
        bool done = true;
        for (Child& k : kids) {
          if (!k.reaped && waitpid(k.pid, &k.status, WNOHANG) == k.pid) k.reaped = true;
          done = done && k.reaped;
        }
        return done;
      },
      120000);
  for (Child& k : kids) {
    if (!k.reaped) {
      kill(k.pid, SIGKILL);
      waitpid(k.pid, &k.status, 0);
    }
    k.err = slurp(data.file("out" + std::to_string(k.left)));
  }
  ASSERT_TRUE(all);
  for (const Child& k : kids) {
    SCOPED_TRACE("descriptors left: " + std::to_string(k.left) + "\n" + k.err);
    ASSERT_TRUE(WIFEXITED(k.status)) << "ended by signal " << WTERMSIG(k.status);
    EXPECT_EQ(0, WEXITSTATUS(k.status));
    EXPECT_EQ(std::string::npos, k.err.find("runtime error"));
    EXPECT_EQ(std::string::npos, k.err.find("Sanitizer"));
    if (k.left <= 9) {
      // CON_ERR_FSEND: the request could not be sent, and the call said why.
      EXPECT_NE(std::string::npos, k.err.find("connect 1\n"));
      EXPECT_NE(std::string::npos, k.err.find("too few file descriptors left"));
    } else if (k.left == 64) {
      EXPECT_NE(std::string::npos, k.err.find("connect 0\n"));
    } else {
      EXPECT_TRUE(k.err.find("connect 0\n") != std::string::npos ||
                  k.err.find("connect 1\n") != std::string::npos);
    }
  }
}

}  // namespace

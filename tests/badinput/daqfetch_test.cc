// daqfetch run as a process with wrong options and hostile values: each run
// ends within its bound with the documented exit status and one clear line
// on standard error naming the fault, and is never ended by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct ProcessRun {
  int status = -1;  // exit status, or -1
  int signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string err;
};

// Runs daqfetch with `args`, standard output to /dev/null, standard error
// captured, killed after `limit_ms` (a bound on a hang, which a whole run of a
// sanitizer build on a loaded machine stays well within).
ProcessRun run_daqfetch(const std::vector<std::string>& args, int limit_ms = 2 * aftest::kWaitMs) {
  ProcessRun r;
  aftest::TempDir dir;
  std::string errfile = dir.file("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open("/dev/null", O_WRONLY);
    int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DAQFETCH_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(DAQFETCH_PATH, argv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int st = 0;
  bool done = aftest::wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit_ms);
  if (!done) {
    r.timed_out = true;
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  FILE* f = fopen(errfile.c_str(), "r");
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.err.append(buf, n);
    fclose(f);
  }
  return r;
}

std::string last_line(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;        // documented exit status: 2 options, 3 request, 4 negotiation, 1 output
  std::string says;  // the error line names this
};

TEST(DaqfetchBadOptions, EachEndsWithItsStatusAndOneClearLine) {
  aftest::TempDir dir;
  std::string bad_conf = dir.write("bad.xml", "<DAQREQ><Exp name=");
  std::string not_xml = dir.write("binary.xml", std::string("\x00\x01\xff\xfe", 4));
  const std::string big(100000, 'E');  // below the kernel's bound on one argument
  const std::string digits30 = "123456789012345678901234567890";
  // Servers that cannot be reached, so that a negotiation fails at once.
  aftest::ScopedEnv names("EQ_NAMES", "KOR5.DAQ/ELSEWHERE=127.0.0.1:1");
  aftest::ScopedEnv servers("KOR5_DAQ_SERVERS", "KOR5.DAQ/NOWHERE/X/");
  const std::vector<Case> cases = {
      {"nothing_asked", {"-c", "BPM.X"}, 3, "request check failed"},
      {"unknown_option", {"--bogus"}, 2, "--bogus"},
      {"missing_value", {"--start"}, 2, "--start"},
      {"bad_time", {"--start", "notatime"}, 2, "start time 'notatime' is refused"},
      {"date_only", {"--start", "2026-1-15"}, 2, "start time '2026-1-15' is refused"},
      {"stop_before_start", {"--start", "2026-1-15T10:0:0", "--stop", "2026-1-15T9:0:0"}, 3, "-10"},
      {"runs_reversed", {"--runs", "5-3"}, 3, "-9"},
      {"start_seconds_overflow", {"--start", digits30}, 2, "start time '" + digits30 + "'"},
      {"stop_seconds_overflow",
       {"--start", "1768467601", "--stop", digits30},
       2,
       "stop time '" + digits30 + "'"},
      // Fits the seconds type, but its year does not fit the calendar's.
      {"start_seconds_no_date",
       {"--start", "9223372036854775807"},
       2,
       "start time '9223372036854775807'"},
      {"runs_not_a_number", {"--runs", "abc"}, 2, "abc"},
      {"runs_negative", {"--runs", "-1"}, 2, "-1"},
      {"runs_overflow", {"--runs", "99999999999999999999"}, 2, "99999999999999999999"},
      {"depth_zero", {"--depth", "0", "--runs", "1"}, 2, "--depth"},
      {"depth_text", {"--depth", "abc", "--runs", "1"}, 2, "--depth"},
      {"grow_negative", {"--grow", "-1", "--runs", "1"}, 2, "--grow"},
      {"timeout_negative", {"--timeout-ms", "-1", "--runs", "1"}, 2, "--timeout-ms"},
      {"retries_negative", {"--retries", "-3"}, 2, "--retries"},
      {"format_unknown", {"--format", "xml"}, 2, "--format"},
      {"facility_unknown", {"--facility", "MARS"}, 2, "--facility"},
      {"scan_mode_text", {"--scan-mode", "abc"}, 2, "abc"},
      {"experiment_too_long", {"--exp", big, "--runs", "1"}, 2, "experiment"},
      {"data_dir_too_long", {"--data-dir", big, "--runs", "1"}, 2, "data directory"},
      {"config_missing", {"--config", dir.file("none.xml"), "--runs", "1"}, 3, "could not be read"},
      {"config_broken", {"--config", bad_conf, "--runs", "1"}, 3, "request check failed"},
      {"config_binary", {"--config", not_xml, "--runs", "1"}, 3, "request check failed"},
      {"servers_only_colons", {"--servers", ":::", "--runs", "1"}, 4, "negotiation failed"},
      {"servers_unknown",
       {"--servers", "KOR5.DAQ/NOWHERE/X/", "--runs", "1"},
       4,
       "negotiation failed"},
      {"huge_channel", {"--channel", big, "--runs", "1"}, 4, "negotiation failed"},
      {"hostile_channel",
       {"--channel", "\"/><ReqId id=\"0\"/>@1@x@%n", "--runs", "1"},
       2,
       "its length field 'x' is not"},
      {"hostile_channel_name",
       {"--channel", "\"/><ReqId id=\"0\"/>@1@2@%n", "--runs", "1"},
       2,
       "its inc field '%n' is not"},
      {"hostile_channel_plain", {"--channel", "\"/><ReqId id=\"0\"/>", "--runs", "1"}, 4,
       "negotiation failed"},
      {"output_unwritable", {"--demo", "-o", dir.file("no/such/dir/out")}, 1, "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRun r = run_daqfetch(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.signal) << r.err;
    EXPECT_EQ(c.status, r.status) << r.err;
    std::string line = last_line(r.err);
    EXPECT_EQ(0u, line.find("daqfetch: ")) << r.err;
    EXPECT_NE(std::string::npos, line.find(c.says)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Sanitizer")) << r.err;
  }
}

}  // namespace

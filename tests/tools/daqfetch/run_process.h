// Runs a program as a child process with extra environment, its standard
// output and error captured, within a deadline.
#ifndef AF_RUN_PROCESS_H
#define AF_RUN_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace aftest {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed at the deadline, by a signal, or not run
  int signal = 0;   // the signal that ended it, or 0
  std::string out, err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child started by start_process, its output going to files.
struct Child {
  pid_t pid = -1;
  std::string out, err;  // the files of its standard output and error
};

inline std::vector<std::string> copy_environment() {
  std::vector<std::string> v;
  for (char** e = environ; *e; e++) v.push_back(*e);
  return v;
}

// This process's environment as it was at start-up, before any thread ran.
// A simulator in this process changes the environment while its jobs work
// (the zone of a request by time), so reading it later would race with
// them.
inline const std::vector<std::string> startup_environment = copy_environment();

// Starts `args` (args[0] is the program) with `env` ("NAME=VALUE") added to
// this process's environment at start-up ("NAME" alone: taken out of it),
// standard input from /dev/null. What the child needs beyond that start-up
// environment comes in `env`, not through setenv in this process.
inline Child start_process(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& tmpdir) {
  Child c;
  c.out = tmpdir + "/child.out";
  c.err = tmpdir + "/child.err";
  // Everything the child needs is made before fork(): between fork and exec
  // a threaded parent's child may only make async-signal-safe calls.
  std::vector<std::string> envs;
  for (const std::string& kv : startup_environment) {
    bool replaced = false;
    const std::string name = kv.substr(0, kv.find('='));
    for (const std::string& x : env)
      if (name == x.substr(0, x.find('='))) replaced = true;
    if (!replaced) envs.push_back(kv);
  }
  for (const std::string& x : env)
    if (x.find('=') != std::string::npos) envs.push_back(x);
  std::vector<char*> envp, argv;
  for (const std::string& kv : envs) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = c.out, err = c.err;
  // A caller that waits for output must never see an earlier child's.
  unlink(out.c_str());
  unlink(err.c_str());
  c.pid = fork();
  if (c.pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return c;
}

// Waits at most `timeout_ms` for the child to end (then kills it) and
// collects what it wrote. A whole run of a sanitizer build on a loaded
// machine fits the default.
inline ProcessResult wait_process(const Child& c, int timeout_ms = 2 * kWaitMs) {
  ProcessResult r;
  if (c.pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    pid_t w = waitpid(c.pid, &st, WNOHANG);
    if (w == c.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &st, 0);
      r.out = read_file(c.out);
      r.err = read_file(c.err);
      return r;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  r.out = read_file(c.out);
  r.err = read_file(c.err);
  return r;
}

inline ProcessResult run_process(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::string& tmpdir,
                                 int timeout_ms = 2 * kWaitMs) {
  return wait_process(start_process(args, env, tmpdir), timeout_ms);
}

}  // namespace aftest

#endif

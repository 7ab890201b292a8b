/*
 * Helpers that change process state and put it back: standard output is captured by redirecting
 * its descriptor to a temporary file, and the directory and environment objects undo their work on
 * destruction. Descriptor and environment are shared by all threads, so other threads see the
 * change too.
 */
#include "test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace aftest {

std::string capture_stdout(const std::function<void()>& fn) {
  // Text buffered earlier goes to the real output, not into the capture.
  fflush(stdout);
  char path[] = "/tmp/af_stdout_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    fn();
    return std::string();
  }
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  // Buffered text must reach the file before the descriptor is switched back.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(50);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(pause);
    // Doubling from 50 us ends at 6.4 ms, the first step not below 5 ms.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/af_test_XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The fallback directory is shared and must not be removed.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string full = file(name);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  // Tells a variable that was unset from one that was empty.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace aftest

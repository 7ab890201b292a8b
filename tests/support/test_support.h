// Helpers shared by the test suites.
#ifndef AF_TEST_SUPPORT_H
#define AF_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>

namespace aftest {

// Runs `fn` with standard output captured into the returned text (the
// system prints its diagnostics there).
std::string capture_stdout(const std::function<void()>& fn);

// The bound of a wait for something that an idle machine does at once (a
// thread waking, a message crossing loopback, a short stream ending). It is
// sized for a busy two-core machine running a sanitizer build; a wait that
// ends as it should costs nothing of it, so only a failing test pays it.
constexpr int kWaitMs = 60000;

// Waits until `cond` holds or `timeout_ms` passes; true when it held. Polls
// with a short backoff, so no test needs a fixed sleep to synchronise.
bool wait_for(const std::function<bool()>& cond, int timeout_ms = kWaitMs);

// A fresh temporary directory, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` into `name` below the directory; returns the full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace aftest

#endif

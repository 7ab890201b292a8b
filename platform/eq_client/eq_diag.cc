// The stand-in's diagnostics sink (see eq_set_diag_sink).
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "eq_server.h"
#include "eq_wire.h"

namespace {

// Guarded by sink_lock: current_sink, current_user (read as a pair).
std::mutex sink_lock;
EqDiagSink current_sink = nullptr;
void* current_user = nullptr;

}  // namespace

// A diag_printf already past its copy can still call the old sink after this returns, so its user
// must outlive such calls.
void eq_set_diag_sink(EqDiagSink sink, void* user) {
  std::lock_guard<std::mutex> g(sink_lock);
  current_sink = sink;
  current_user = sink != nullptr ? user : nullptr;
}

namespace eqwire {

int diag_printf(const char* fmt, ...) {
  EqDiagSink sink;
  void* user;
  {
    // The lock covers only the copy, so a sink may itself call diag_printf or eq_set_diag_sink
    // without deadlock.
    std::lock_guard<std::mutex> g(sink_lock);
    sink = current_sink;
    user = current_user;
  }
  va_list ap;
  va_start(ap, fmt);
  if (sink == nullptr) {
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
  }
  va_list again;
  // Measuring uses up ap, so the writing pass needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n >= 0) {
    // The count leaves out the terminator: "abc" gives 3 and needs 4 bytes.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, again);
    sink(user, text.c_str());
  }
  va_end(again);
  return n;
}

}  // namespace eqwire

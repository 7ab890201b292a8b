#include "af_diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Guarded by sink_lock: current_sink, current_user. The pair is read
// together so that a sink never receives another sink's user data.
std::mutex sink_lock;
af_diag_sink current_sink = nullptr;
void* current_user = nullptr;

}  // namespace

extern "C" {

void af_set_diag_sink(af_diag_sink sink, void* user) {
  std::lock_guard<std::mutex> g(sink_lock);
  current_sink = sink;
  current_user = sink != nullptr ? user : nullptr;
}

int af_diag_printf(const char* fmt, ...) {
  af_diag_sink sink;
  void* user;
  {
    std::lock_guard<std::mutex> g(sink_lock);
    sink = current_sink;
    user = current_user;
  }
  va_list ap;
  va_start(ap, fmt);
  int n;
  if (sink == nullptr) {
    n = vprintf(fmt, ap);
    va_end(ap);
    return n;
  }
  // Most diagnostics are one short line: format on the stack, and only a
  // long text (a channel name list, say) costs an allocation.
  char small[512];
  va_list again;
  va_copy(again, ap);
  n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return n;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    sink(user, small);
    return n;
  }
  // Out of memory, the sink gets the text cut to the stack buffer.
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (big != nullptr) vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
  va_end(again);
  sink(user, big != nullptr ? big : small);
  free(big);
  return n;
}

}  // extern "C"

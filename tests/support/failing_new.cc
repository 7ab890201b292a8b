#include "failing_new.h"

#include <stdlib.h>

#include <new>

// The replacements pair malloc with free, which the compiler cannot tell
// from a mismatch once they are inlined into their callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
long g_fail_after = -1;  // allocations still to pass before one fails
bool g_failed = false;
bool should_fail() {
  if (g_fail_after < 0 || g_fail_after-- != 0) return false;
  g_failed = true;
  return true;
}
}  // namespace

namespace aftest {
void fail_allocation(long k) {
  if (k >= 0) g_failed = false;
  g_fail_after = k;
}
bool allocation_failed() { return g_failed; }
}  // namespace aftest

void* operator new(size_t n) {
  void* p = should_fail() ? nullptr : malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return should_fail() ? nullptr : malloc(n != 0 ? n : 1);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }

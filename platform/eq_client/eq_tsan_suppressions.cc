// ThreadSanitizer suppressions for programs whose threads talk through
// ZeroMQ. libzmq is not instrumented: the lock-free pipes that hand a
// message from the caller's thread to libzmq's I/O thread are invisible to
// the sanitizer, which then reports the buffers of every message as raced.
// Our own code never shares a buffer with libzmq beyond a send or receive
// call, so only frames inside libzmq are suppressed.
//
// The sanitizer looks this hook up in the executable's dynamic symbols, so
// each test or tool executable that wants it compiles this file in and links
// with -Wl,--export-dynamic-symbol=__tsan_default_suppressions; other builds
// get nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n";
}
#endif

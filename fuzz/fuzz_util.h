// Helpers shared by the fuzz targets: a check that aborts (so that libFuzzer
// and the replay tests both report it as a finding) and small readers of the
// input bytes.
#ifndef AF_FUZZ_UTIL_H
#define AF_FUZZ_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// A property the code under test promises; a violation is a finding.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

namespace fuzz {

// True when `s` holds a NUL within its `n` bytes: every fixed-size text of
// the records must stay terminated whatever the input was.
inline bool terminated(const char* s, size_t n) { return memchr(s, '\0', n) != nullptr; }

// Consumes the input from the front, byte by byte; 0 once it is used up.
class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint8_t byte() {
    if (n_ == 0) return 0;
    n_--;
    return *p_++;
  }
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) w = (w << 8) | byte();
    return w;
  }
  // The rest of the input.
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  std::string rest_text() const { return std::string(reinterpret_cast<const char*>(p_), n_); }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Writes `n` bytes into `path` (replacing it). False on success.
inline bool write_file(const char* path, const void* p, size_t n) {
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return true;
  bool bad = n > 0 && fwrite(p, 1, n, f) != n;
  return fclose(f) != 0 || bad;
}

// A per-process temporary file name below TMPDIR (or /tmp), removed at
// exit. One name per target: each target asks once, with its own tag.
inline const char* temp_path(const char* tag) {
  static std::string path;
  if (path.empty()) {
    const char* dir = getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/af_fuzz_" + tag + "_" +
           std::to_string(static_cast<long>(getpid()));
    atexit([] { unlink(path.c_str()); });
  }
  return path.c_str();
}

}  // namespace fuzz

#endif

// Every one of the 2^32 float bit patterns through the float formatter and
// through the standard library's shortest form, on as many threads as
// asked: too long for the test suite (about two and a half CPU minutes),
// run by hand after a change to the formatter:
//   taskset -c 0-3 build/default/tests/tools/daqfetch/daqfetch_number_sweep 4
// Exit status 0 when every text is the same.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "daqfetch_number.h"

namespace {

// Bit patterns t, t + step, ... ; counts the differences in `bad`.
void sweep(uint64_t t, uint64_t step, std::atomic<uint64_t>* bad) {
  char a[64], b[64];
  for (uint64_t i = t; i <= 0xffffffffu; i += step) {
    const uint32_t u = static_cast<uint32_t>(i);
    float f;
    memcpy(&f, &u, sizeof f);
    char* ea = std::to_chars(a, a + sizeof a, f).ptr;
    char* eb = df_float_chars(b, f);
    if (ea - a == eb - b && memcmp(a, b, static_cast<size_t>(ea - a)) == 0) continue;
    if ((*bad)++ < 20)
      printf("%08x: '%.*s' vs '%.*s'\n", u, static_cast<int>(ea - a), a, static_cast<int>(eb - b),
             b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? atoi(argv[1]) : 1;
  if (threads < 1) return 2;
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back(sweep, static_cast<uint64_t>(t), static_cast<uint64_t>(threads), &bad);
  for (std::thread& th : pool) th.join();
  printf("%llu of 4294967296 bit patterns differ\n", static_cast<unsigned long long>(bad.load()));
  return bad.load() == 0 ? 0 : 1;
}

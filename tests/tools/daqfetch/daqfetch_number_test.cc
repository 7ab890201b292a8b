// The float formatter against the standard library's shortest form: a
// table of the cases where the choice is hardest, and a sweep over bit
// patterns spread across every exponent and both signs.
#include "daqfetch_number.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <charconv>
#include <limits>
#include <string>

namespace {

// The text of `v`, checked to stay in its bounds: at most kDfFloatMax
// bytes of text, nothing changed past kDfFloatRoom.
std::string ours(float v) {
  char b[kDfFloatRoom + 8];
  memset(b, 'x', sizeof b);
  char* end = df_float_chars(b, v);
  EXPECT_LE(end - b, kDfFloatMax);
  EXPECT_EQ(std::string(8, 'x'), std::string(b + kDfFloatRoom, 8));
  return std::string(b, static_cast<size_t>(end - b));
}

std::string standard(float v) {
  char b[64];
  return std::string(b, std::to_chars(b, b + sizeof b, v).ptr);
}

float from_bits(uint32_t u) {
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

uint32_t bits_of(float v) {
  uint32_t u;
  memcpy(&u, &v, sizeof u);
  return u;
}

TEST(DaqfetchNumber, HardCasesMatchTheStandardShortestForm) {
  const float lim_max = std::numeric_limits<float>::max();
  const float cases[] = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.37f, 370.37f, 371.11002f, 1e-5f, 1e-4f, 1e-3f,
      // Powers of ten, where the notation changes and a bound can be a
      // whole candidate.
      1e1f, 1e3f, 1e4f, 1e5f, 1e7f, 1e8f, 1e10f, 1e15f, 1e16f, 1e20f, 1e38f, 1e-7f, 1e-38f,
      // A whole number in fixed notation shows its exact value.
      123456790528.0f, 16777216.0f, 16777218.0f, 33554430.0f, 8589934592.0f,
      // Limits: largest, smallest normal, smallest and largest subnormal.
      lim_max, -lim_max, std::numeric_limits<float>::min(), from_bits(0x00000001u),
      from_bits(0x007fffffu), from_bits(0x80000001u),
      // Powers of two, whose lower neighbour is nearer than the upper.
      0.5f, 2.0f, 1024.0f, 8388608.0f, from_bits(0x01000000u), from_bits(0x7f000000u),
      // Halves, and the last floats with a fraction.
      2.5f, 9.5f, 1048576.5f, 4194303.5f, 8388607.5f, 8388609.0f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      from_bits(0x7f800001u)};
  for (float v : cases) EXPECT_EQ(standard(v), ours(v)) << std::hex << bits_of(v);
  EXPECT_EQ("123456790528", ours(123456790528.0f));
  EXPECT_EQ("1e+20", ours(1e20f));
  EXPECT_EQ("1e-45", ours(from_bits(1u)));
  EXPECT_EQ("-0", ours(-0.0f));
  EXPECT_EQ("-nan", ours(-std::numeric_limits<float>::quiet_NaN()));
}

// Every 997th bit pattern (a prime stride, so that the sample walks through
// every exponent, sign and low mantissa bit), plus the neighbours of every
// power of two.
TEST(DaqfetchNumber, SampledBitPatternsMatchTheStandardShortestForm) {
  uint64_t mismatches = 0;
  for (uint64_t u = 0; u <= 0xffffffffu; u += 997) {
    const float v = from_bits(static_cast<uint32_t>(u));
    if (standard(v) != ours(v) && mismatches++ < 10)
      ADD_FAILURE() << std::hex << u << ": " << standard(v) << " vs " << ours(v);
  }
  for (uint32_t e = 0; e < 256; e++)
    for (uint32_t sign : {0u, 0x80000000u})
      for (int d = -2; d <= 2; d++) {
        const uint32_t u = sign | ((e << 23) + static_cast<uint32_t>(d));
        const float v = from_bits(u);
        if (standard(v) != ours(v) && mismatches++ < 10)
          ADD_FAILURE() << std::hex << u << ": " << standard(v) << " vs " << ours(v);
      }
  EXPECT_EQ(0u, mismatches);
}

}  // namespace

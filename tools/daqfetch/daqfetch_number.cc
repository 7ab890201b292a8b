// The shortest decimal of a float, found the way an interval search does
// it: the float owns the reals that round to it, an interval of width
// 2^q around it. Scaled by a power of ten 10^-k that makes that width at
// least 1 and below 10, the interval holds at least one integer and at most
// one multiple of ten. That multiple, when there is one, has the fewest
// digits; else the integer nearest the float's scaled value is the answer.
// The scaled bounds are computed with 64-bit powers of ten, exact for
// -27 <= k <= 0 and rounded up elsewhere, as fixed-point numbers with 32
// bits of fraction: enough to tell, for every float, whether a bound falls
// on, below or above an integer (the formatter's whole-range sweep against
// the standard library shows it; a 128-bit table did the same at a third
// more cost per number). A power of two has
// a lower neighbour twice as near, so its interval is three quarters as
// wide, and k is chosen for that width.
#include "daqfetch_number.h"

#include <stdint.h>
#include <string.h>

namespace {

using u128 = unsigned __int128;

// 10^-k for k in [-45, 31] (every k a float needs), as g in [2^63, 2^64)
// with 10^-k = g 2^-E, rounded up: ceil(10^-k 2^E) in exact rational
// arithmetic; exact for -27 <= k <= 0, where it is 5^-k shifted.
const uint64_t kPow10[] = {
    0xb35dbf821ae4f38cu,  // -45
    0x8f7e32ce7bea5c70u,  // -44
    0xe596b7b0c643c71au,  // -43
    0xb7abc627050305aeu,  // -42
    0x92efd1b8d0cf37bfu,  // -41
    0xeb194f8e1ae525feu,  // -40
    0xbc143fa4e250eb32u,  // -39
    0x96769950b50d88f5u,  // -38
    0xf0bdc21abb48db21u,  // -37
    0xc097ce7bc90715b4u,  // -36
    0x9a130b963a6c115du,  // -35
    0xf684df56c3e01bc7u,  // -34
    0xc5371912364ce306u,  // -33
    0x9dc5ada82b70b59eu,  // -32
    0xfc6f7c4045812297u,  // -31
    0xc9f2c9cd04674edfu,  // -30
    0xa18f07d736b90be6u,  // -29
    0x813f3978f8940985u,  // -28
    0xcecb8f27f4200f3au,  // -27
    0xa56fa5b99019a5c8u,  // -26
    0x84595161401484a0u,  // -25
    0xd3c21bcecceda100u,  // -24
    0xa968163f0a57b400u,  // -23
    0x878678326eac9000u,  // -22
    0xd8d726b7177a8000u,  // -21
    0xad78ebc5ac620000u,  // -20
    0x8ac7230489e80000u,  // -19
    0xde0b6b3a76400000u,  // -18
    0xb1a2bc2ec5000000u,  // -17
    0x8e1bc9bf04000000u,  // -16
    0xe35fa931a0000000u,  // -15
    0xb5e620f480000000u,  // -14
    0x9184e72a00000000u,  // -13
    0xe8d4a51000000000u,  // -12
    0xba43b74000000000u,  // -11
    0x9502f90000000000u,  // -10
    0xee6b280000000000u,  // -9
    0xbebc200000000000u,  // -8
    0x9896800000000000u,  // -7
    0xf424000000000000u,  // -6
    0xc350000000000000u,  // -5
    0x9c40000000000000u,  // -4
    0xfa00000000000000u,  // -3
    0xc800000000000000u,  // -2
    0xa000000000000000u,  // -1
    0x8000000000000000u,  // 0
    0xcccccccccccccccdu,  // 1
    0xa3d70a3d70a3d70bu,  // 2
    0x83126e978d4fdf3cu,  // 3
    0xd1b71758e219652cu,  // 4
    0xa7c5ac471b478424u,  // 5
    0x8637bd05af6c69b6u,  // 6
    0xd6bf94d5e57a42bdu,  // 7
    0xabcc77118461cefdu,  // 8
    0x89705f4136b4a598u,  // 9
    0xdbe6fecebdedd5bfu,  // 10
    0xafebff0bcb24aaffu,  // 11
    0x8cbccc096f5088ccu,  // 12
    0xe12e13424bb40e14u,  // 13
    0xb424dc35095cd810u,  // 14
    0x901d7cf73ab0acdau,  // 15
    0xe69594bec44de15cu,  // 16
    0xb877aa3236a4b44au,  // 17
    0x9392ee8e921d5d08u,  // 18
    0xec1e4a7db69561a6u,  // 19
    0xbce5086492111aebu,  // 20
    0x971da05074da7befu,  // 21
    0xf1c90080baf72cb2u,  // 22
    0xc16d9a0095928a28u,  // 23
    0x9abe14cd44753b53u,  // 24
    0xf79687aed3eec552u,  // 25
    0xc612062576589ddbu,  // 26
    0x9e74d1b791e07e49u,  // 27
    0xfd87b5f28300ca0eu,  // 28
    0xcad2f7f5359a3b3fu,  // 29
    0xa2425ff75e14fc32u,  // 30
    0x81ceb32c4b43fcf5u,  // 31
};
constexpr int kMinK = -45;

// floor(log10(2^q)), floor(log10(3/4 2^q)) and floor(log2(10^-k)), exact
// over the exponents of a float.
int floor_log10_pow2(int q) { return (q * 315653) >> 20; }
int floor_log10_34_pow2(int q) { return (q * 315653 - 131237) >> 20; }
int floor_log2_pow10(int k) { return (-k * 1741647) >> 19; }

// Four times the scaled value of `x` (in quarters of the float's unit,
// shifted left by h + 32) as an integer, its lowest bit set when the value
// was not exactly that (round to odd): compared with four times an
// integer, the result orders as the exact value does. A float's scaled
// value is below 2^28, so the product's top word holds it with 32 bits of
// fraction; the power's rounding changes that word by less than a quarter,
// and over every float's scaled bounds it neither hides a fraction nor
// makes one (the whole-range sweep of the float formatter checks this).
uint64_t to_odd(uint64_t x, uint64_t g) {
  const uint64_t top = static_cast<uint64_t>((static_cast<u128>(x) * g) >> 64);
  return (top >> 32) | (static_cast<uint32_t>(top) != 0 ? 1 : 0);
}

// Takes the trailing zeros of `*d` (0 < *d < 10^8: a float's scaled value
// is below 10 2^24, and d is a tenth of it) into `*e10`, in steps of 4, 2
// and 1 zeros, since a loop per zero costs a mispredicted branch. A step tests 10^j | d without
// dividing: times the inverse of 5^j modulo 2^64, d becomes d / 5^j when 5^j divides it (and then
// at most (2^64 - 1) / 5^j), else something larger; rotated right by j, it is d / 10^j, at most
// (2^64 - 1) / 10^j, exactly when 10^j divides d.
template <int kZeros, uint64_t kInverse, uint64_t kLimit>
void strip(uint64_t* d, int* e10) {
  const uint64_t m = *d * kInverse;
  const uint64_t r = (m >> kZeros) | (m << (64 - kZeros));
  const bool zeros = r <= kLimit;
  *d = zeros ? r : *d;
  *e10 += zeros ? kZeros : 0;
}
void strip_zeros(uint64_t* d, int* e10) {
  strip<4, 0xd288ce703afb7e91u, 0x68db8bac710cbu>(d, e10);
  strip<2, 0x8f5c28f5c28f5c29u, 0x28f5c28f5c28f5cu>(d, e10);
  strip<1, 0xcccccccccccccccdu, 0x1999999999999999u>(d, e10);
}

// The shortest digits `*d` and exponent `*e10` of c 2^q (c > 0).
void shortest(uint64_t c, int q, bool irregular, uint64_t* d, int* e10) {
  const int k = irregular ? floor_log10_34_pow2(q) : floor_log10_pow2(q);
  const int h = q + 1 + floor_log2_pow10(k);  // 1 <= h <= 4: (4c + 2) << s fits
  const uint64_t g = kPow10[k - kMinK];
  const int s = h + 32;
  const bool incl = (c & 1) == 0;
  // The float, its lower bound and its upper bound, in quarters of the
  // float's unit: a power of two's lower neighbour is half as far.
  const uint64_t l4 = to_odd((4 * c - (irregular ? 1 : 2)) << s, g);
  const uint64_t v4 = to_odd((4 * c) << s, g), u4 = to_odd((4 * c + 2) << s, g);
  auto above_low = [&](uint64_t n) { return n * 4 > l4 || (incl && n * 4 == l4); };
  auto below_high = [&](uint64_t n) { return n * 4 < u4 || (incl && n * 4 == u4); };
  const uint64_t ten = (u4 >> 2) / 10 * 10;
  uint64_t n = v4 >> 2;
  const unsigned r = v4 & 3;
  n += r == 3 || (r == 2 && (n & 1));
  n += !above_low(n);
  n -= !below_high(n);
  // Both answers are made, and one chosen without a branch: which one it
  // is follows the data, and a mispredicted branch costs more than either.
  const bool by_ten = ten > 0 && above_low(ten) && below_high(ten);
  *d = by_ten ? ten / 10 : n;
  *e10 = by_ten ? k + 1 : k;
  if (by_ten) strip_zeros(d, e10);
}

const uint64_t kPowers[] = {1,
                            10,
                            100,
                            1000,
                            10000,
                            100000,
                            1000000,
                            10000000,
                            100000000,
                            1000000000,
                            10000000000,
                            100000000000,
                            1000000000000,
                            10000000000000,
                            100000000000000,
                            1000000000000000};

// Digits of d (0 < d < 10^15): from its bit length, then one look.
int digit_count(uint64_t d) {
  const int bits = 64 - __builtin_clzll(d);
  const int n = (bits * 1233) >> 12;
  return n + (d >= kPowers[n]);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digits are packed first byte lowest");

// The eight digits of d < 10^8 in ASCII, the first in the lowest byte,
// without a branch: split into halves of four digits in two 32-bit lanes,
// each into two-digit quarters in 16-bit lanes, each into single digits in
// bytes, by multiplying with reciprocals that are exact for the lane's
// range (x / 100 = x * 5243 >> 19 for x < 10^4; x / 10 = x * 103 >> 10 for
// x < 100) and masking off what spilled over from the neighbour lane.
uint64_t eight_digits(uint64_t d) {
  const uint64_t y = d / 10000 | (d % 10000) << 32;
  const uint64_t hundreds = ((y * 5243) >> 19) & 0x0000007f0000007fu;
  const uint64_t z = (y << 16) - hundreds * ((100 << 16) - 1);
  const uint64_t tens = ((z * 103) >> 10) & 0x000f000f000f000fu;
  return (z << 8) - tens * ((10 << 8) - 1) + 0x3030303030303030u;
}

// Writes `d` at `p` as `n` digits (1 <= n <= 16; leading zeros where it has
// fewer). Stores whole 8-byte words: up to 8 bytes past the digits change.
void put_digits(char* p, uint64_t d, int n) {
  if (n > 8) {
    const uint64_t head = eight_digits(d / 100000000) >> (8 * (16 - n));
    memcpy(p, &head, sizeof head);
    p += n - 8;
    d %= 100000000;
    n = 8;
  }
  const uint64_t w = eight_digits(d) >> (8 * (8 - n));
  memcpy(p, &w, sizeof w);
}

// Writes the `n` digits of `d` (n <= 8) at `p` with a point after the
// first `whole` (0 < whole < n): the digits, then the ones after the point
// again a byte further on, in two word stores.
char* put_with_point(char* p, uint64_t d, int n, int whole) {
  const uint64_t w = eight_digits(d) >> (8 * (8 - n));
  const uint64_t tail = w >> (8 * whole);
  memcpy(p, &w, sizeof w);
  memcpy(p + whole + 1, &tail, sizeof tail);
  p[whole] = '.';
  return p + n + 1;
}

// d.ddde+XX, at least two digits of exponent.
char* put_scientific(char* p, uint64_t d, int n, int x) {
  if (n == 1) {
    *p++ = static_cast<char>('0' + d);
  } else if (n <= 8) {
    p = put_with_point(p, d, n, 1);
  } else {
    put_digits(p + 1, d, n);
    p[0] = p[1];
    p[1] = '.';
    p += n + 1;
  }
  *p++ = 'e';
  *p++ = x < 0 ? '-' : '+';
  const unsigned a = static_cast<unsigned>(x < 0 ? -x : x);
  p[0] = static_cast<char>('0' + a / 10);
  p[1] = static_cast<char>('0' + a % 10);
  return p + 2;
}

// d 10^e10 as a fixed-point number with digits after the point (e10 < 0).
char* put_fraction(char* p, uint64_t d, int n, int e10) {
  const int whole = n + e10;
  if (whole > 0 && n <= 8) return put_with_point(p, d, n, whole);
  if (whole > 0) {
    put_digits(p + 1, d, n);
    memmove(p, p + 1, static_cast<size_t>(whole));
    p[whole] = '.';
    return p + n + 1;
  }
  memcpy(p, "0.000000", 8);  // a float's fixed form has at most 3 zeros here
  put_digits(p + 2 - whole, d, n);
  return p + 2 - whole + n;
}

// c 2^q with shortest digits `d` (`n` of them) 10^e10, in whichever
// notation is shorter.
char* put_shortest(char* p, uint64_t c, int q, uint64_t d, int e10) {
  const int n = digit_count(d);
  const int x = n - 1 + e10;
  const int sci = n + (n > 1) + 4;
  if (e10 >= 0) {
    if (n + e10 > sci) return put_scientific(p, d, n, x);
    // A whole number in fixed notation shows every digit of its value.
    const uint64_t w = q >= 0 ? c << q : c >> -q;
    const int wn = digit_count(w);
    put_digits(p, w, wn);
    return p + wn;
  }
  const int whole = n + e10;
  const int fixed = whole > 0 ? n + 1 : n + 2 - whole;
  if (fixed > sci) return put_scientific(p, d, n, x);
  return put_fraction(p, d, n, e10);
}

}  // namespace

char* df_float_chars(char* p, float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  const uint32_t frac = bits & 0x7fffffu;
  const int exp = static_cast<int>((bits >> 23) & 0xffu);
  if (bits >> 31) *p++ = '-';
  if (exp == 0xff) {
    memcpy(p, frac ? "nan" : "inf", 3);
    return p + 3;
  }
  if (exp == 0 && frac == 0) {
    *p = '0';
    return p + 1;
  }
  const uint64_t c = exp == 0 ? frac : frac | 0x800000u;
  const int q = exp == 0 ? -149 : exp - 150;
  uint64_t d;
  int e10;
  shortest(c, q, exp > 1 && frac == 0, &d, &e10);
  return put_shortest(p, c, q, d, e10);
}

// The shortest decimal of a float, found the way an interval search does
// it: the float owns the reals that round to it, an interval of width
// 2^q around it. Scaled by a power of ten 10^-k that makes that width at
// least 1 and below 10, the interval holds at least one integer and at most
// one multiple of ten. That multiple, when there is one, has the fewest
// digits; else the integer nearest the float's scaled value is the answer.
// The scaled bounds are computed exactly enough with 128-bit powers of ten:
// for k <= 0 the power is exact; for k > 0 its rounding adds less than
// 2^34 to the product's fraction, which is either zero or at least 2^56
// (the scaled value is an integer over 5^k, k <= 31). A power of two has
// a lower neighbour twice as near, so its interval is three quarters as
// wide, and k is chosen for that width.
#include "daqfetch_number.h"

#include <stdint.h>
#include <string.h>

namespace {

using u128 = unsigned __int128;

// 10^-k for k in [-45, 31] (every k a float needs), as g in [2^127, 2^128)
// with 10^-k = g 2^-E, rounded up: ceil(10^-k 2^E) in exact rational
// arithmetic; exact for k <= 0, where it is 5^-k shifted.
const uint64_t kPow10[][2] = {
    {0xb35dbf821ae4f38bu, 0xdda2802c8a800000u},  // -45
    {0x8f7e32ce7bea5c6fu, 0xe4820023a2000000u},  // -44
    {0xe596b7b0c643c719u, 0x6d9ccd05d0000000u},  // -43
    {0xb7abc627050305adu, 0xf14a3d9e40000000u},  // -42
    {0x92efd1b8d0cf37beu, 0x5aa1cae500000000u},  // -41
    {0xeb194f8e1ae525fdu, 0x5dcfab0800000000u},  // -40
    {0xbc143fa4e250eb31u, 0x17d955a000000000u},  // -39
    {0x96769950b50d88f4u, 0x1314448000000000u},  // -38
    {0xf0bdc21abb48db20u, 0x1e86d40000000000u},  // -37
    {0xc097ce7bc90715b3u, 0x4b9f100000000000u},  // -36
    {0x9a130b963a6c115cu, 0x3c7f400000000000u},  // -35
    {0xf684df56c3e01bc6u, 0xc732000000000000u},  // -34
    {0xc5371912364ce305u, 0x6c28000000000000u},  // -33
    {0x9dc5ada82b70b59du, 0xf020000000000000u},  // -32
    {0xfc6f7c4045812296u, 0x4d00000000000000u},  // -31
    {0xc9f2c9cd04674edeu, 0xa400000000000000u},  // -30
    {0xa18f07d736b90be5u, 0x5000000000000000u},  // -29
    {0x813f3978f8940984u, 0x4000000000000000u},  // -28
    {0xcecb8f27f4200f3au, 0x0000000000000000u},  // -27
    {0xa56fa5b99019a5c8u, 0x0000000000000000u},  // -26
    {0x84595161401484a0u, 0x0000000000000000u},  // -25
    {0xd3c21bcecceda100u, 0x0000000000000000u},  // -24
    {0xa968163f0a57b400u, 0x0000000000000000u},  // -23
    {0x878678326eac9000u, 0x0000000000000000u},  // -22
    {0xd8d726b7177a8000u, 0x0000000000000000u},  // -21
    {0xad78ebc5ac620000u, 0x0000000000000000u},  // -20
    {0x8ac7230489e80000u, 0x0000000000000000u},  // -19
    {0xde0b6b3a76400000u, 0x0000000000000000u},  // -18
    {0xb1a2bc2ec5000000u, 0x0000000000000000u},  // -17
    {0x8e1bc9bf04000000u, 0x0000000000000000u},  // -16
    {0xe35fa931a0000000u, 0x0000000000000000u},  // -15
    {0xb5e620f480000000u, 0x0000000000000000u},  // -14
    {0x9184e72a00000000u, 0x0000000000000000u},  // -13
    {0xe8d4a51000000000u, 0x0000000000000000u},  // -12
    {0xba43b74000000000u, 0x0000000000000000u},  // -11
    {0x9502f90000000000u, 0x0000000000000000u},  // -10
    {0xee6b280000000000u, 0x0000000000000000u},  // -9
    {0xbebc200000000000u, 0x0000000000000000u},  // -8
    {0x9896800000000000u, 0x0000000000000000u},  // -7
    {0xf424000000000000u, 0x0000000000000000u},  // -6
    {0xc350000000000000u, 0x0000000000000000u},  // -5
    {0x9c40000000000000u, 0x0000000000000000u},  // -4
    {0xfa00000000000000u, 0x0000000000000000u},  // -3
    {0xc800000000000000u, 0x0000000000000000u},  // -2
    {0xa000000000000000u, 0x0000000000000000u},  // -1
    {0x8000000000000000u, 0x0000000000000000u},  // 0
    {0xccccccccccccccccu, 0xcccccccccccccccdu},  // 1
    {0xa3d70a3d70a3d70au, 0x3d70a3d70a3d70a4u},  // 2
    {0x83126e978d4fdf3bu, 0x645a1cac083126eau},  // 3
    {0xd1b71758e219652bu, 0xd3c36113404ea4a9u},  // 4
    {0xa7c5ac471b478423u, 0x0fcf80dc33721d54u},  // 5
    {0x8637bd05af6c69b5u, 0xa63f9a49c2c1b110u},  // 6
    {0xd6bf94d5e57a42bcu, 0x3d32907604691b4du},  // 7
    {0xabcc77118461cefcu, 0xfdc20d2b36ba7c3eu},  // 8
    {0x89705f4136b4a597u, 0x31680a88f8953031u},  // 9
    {0xdbe6fecebdedd5beu, 0xb573440e5a884d1cu},  // 10
    {0xafebff0bcb24aafeu, 0xf78f69a51539d749u},  // 11
    {0x8cbccc096f5088cbu, 0xf93f87b7442e45d4u},  // 12
    {0xe12e13424bb40e13u, 0x2865a5f206b06fbau},  // 13
    {0xb424dc35095cd80fu, 0x538484c19ef38c95u},  // 14
    {0x901d7cf73ab0acd9u, 0x0f9d37014bf60a11u},  // 15
    {0xe69594bec44de15bu, 0x4c2ebe687989a9b4u},  // 16
    {0xb877aa3236a4b449u, 0x09befeb9fad487c3u},  // 17
    {0x9392ee8e921d5d07u, 0x3aff322e62439fd0u},  // 18
    {0xec1e4a7db69561a5u, 0x2b31e9e3d06c32e6u},  // 19
    {0xbce5086492111aeau, 0x88f4bb1ca6bcf585u},  // 20
    {0x971da05074da7beeu, 0xd3f6fc16ebca5e04u},  // 21
    {0xf1c90080baf72cb1u, 0x5324c68b12dd6339u},  // 22
    {0xc16d9a0095928a27u, 0x75b7053c0f178294u},  // 23
    {0x9abe14cd44753b52u, 0xc4926a9672793543u},  // 24
    {0xf79687aed3eec551u, 0x3a83ddbd83f52205u},  // 25
    {0xc612062576589ddau, 0x95364afe032a819eu},  // 26
    {0x9e74d1b791e07e48u, 0x775ea264cf55347eu},  // 27
    {0xfd87b5f28300ca0du, 0x8bca9d6e188853fdu},  // 28
    {0xcad2f7f5359a3b3eu, 0x096ee45813a04331u},  // 29
    {0xa2425ff75e14fc31u, 0xa1258379a94d028eu},  // 30
    {0x81ceb32c4b43fcf4u, 0x80eacf948770ced8u},  // 31
};
constexpr int kMinK = -45;

// floor(log10(2^q)), floor(log10(3/4 2^q)) and floor(log2(10^-k)), exact
// over the exponents of a float.
int floor_log10_pow2(int q) { return (q * 315653) >> 20; }
int floor_log10_34_pow2(int q) { return (q * 315653 - 131237) >> 20; }
int floor_log2_pow10(int k) { return (-k * 1741647) >> 19; }

// A product of up to 161 bits: `hi` above bit 128, `lo` below.
struct Wide {
  uint64_t hi;
  u128 lo;
};

Wide shifted(const uint64_t g[2], int s) {
  const u128 w = (static_cast<u128>(g[0]) << 64) | g[1];
  return {static_cast<uint64_t>(w >> (128 - s)), w << s};
}
Wide mul(uint64_t x, const uint64_t g[2]) {
  const u128 low = static_cast<u128>(x) * g[1];
  const u128 mid = static_cast<u128>(x) * g[0] + static_cast<uint64_t>(low >> 64);
  return {static_cast<uint64_t>(mid >> 64), (mid << 64) | static_cast<uint64_t>(low)};
}
Wide add(Wide a, Wide b) {
  const u128 lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo), lo};
}
Wide sub(Wide a, Wide b) { return {a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo}; }

// Four times the scaled value as an integer, its lowest bit set when the
// value was not exactly that (round to odd): compared with four times an
// integer, the result orders as the exact value does.
uint64_t to_odd(Wide w, bool exact_pow) {
  const bool inexact = exact_pow ? w.lo != 0 : (w.lo >> 35) != 0;
  return w.hi | (inexact ? 1 : 0);
}

// Takes the trailing zeros of `*d` (0 < *d < 2^64) into `*e10`, in steps
// of 8, 4, 2 and 1 zeros, since a loop per zero costs a mispredicted
// branch. A step tests 10^j | d without dividing: times the inverse of 5^j
// modulo 2^64, d becomes d / 5^j when 5^j divides it (and then at most
// (2^64 - 1) / 5^j), else something larger; rotated right by j, it is
// d / 10^j, at most (2^64 - 1) / 10^j, exactly when 10^j divides d.
template <int kZeros, uint64_t kInverse, uint64_t kLimit>
void strip(uint64_t* d, int* e10) {
  const uint64_t m = *d * kInverse;
  const uint64_t r = (m >> kZeros) | (m << (64 - kZeros));
  const bool zeros = r <= kLimit;
  *d = zeros ? r : *d;
  *e10 += zeros ? kZeros : 0;
}
void strip_zeros(uint64_t* d, int* e10) {
  strip<8, 0xc767074b22e90e21u, 0x2af31dc461u>(d, e10);
  strip<4, 0xd288ce703afb7e91u, 0x68db8bac710cbu>(d, e10);
  strip<2, 0x8f5c28f5c28f5c29u, 0x28f5c28f5c28f5cu>(d, e10);
  strip<1, 0xcccccccccccccccdu, 0x1999999999999999u>(d, e10);
}

// The shortest digits `*d` and exponent `*e10` of c 2^q (c > 0).
void shortest(uint64_t c, int q, bool irregular, uint64_t* d, int* e10) {
  const int k = irregular ? floor_log10_34_pow2(q) : floor_log10_pow2(q);
  const int h = q + 1 + floor_log2_pow10(k);
  const uint64_t* g = kPow10[k - kMinK];
  const Wide wv = mul(c << (h + 2), g);
  const Wide half = shifted(g, h + 1), quarter = shifted(g, h);
  const bool exact = k <= 0, incl = (c & 1) == 0;
  const uint64_t l4 = to_odd(sub(wv, irregular ? quarter : half), exact);
  const uint64_t v4 = to_odd(wv, exact), u4 = to_odd(add(wv, half), exact);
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

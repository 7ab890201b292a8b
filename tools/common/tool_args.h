// Helpers shared by the command-line tools: numbers in options read whole
// and range-checked, so that a value that does not fit is refused instead of
// wrapping into another one.
#ifndef AF_TOOL_ARGS_H
#define AF_TOOL_ARGS_H

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

namespace toolargs {

// Reads `s` as a decimal integer in [lo, hi]: digits with an optional '-',
// nothing before or after. False (and *out untouched) otherwise.
inline bool parse_decimal(const std::string& s, long long lo, long long hi, long long* out) {
  long long v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  const std::from_chars_result r = std::from_chars(b, e, v, 10);
  if (s.empty() || r.ec != std::errc() || r.ptr != e || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// As parse_decimal, and hexadecimal after "0x" or "0X".
inline bool parse_integer(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    unsigned long long v = 0;
    const char* b = s.data() + 2;
    const char* e = s.data() + s.size();
    const std::from_chars_result r = std::from_chars(b, e, v, 16);
    if (r.ec != std::errc() || r.ptr != e) return false;
    if (hi < 0 || v > static_cast<unsigned long long>(hi) || static_cast<long long>(v) < lo)
      return false;
    *out = static_cast<long long>(v);
    return true;
  }
  return parse_decimal(s, lo, hi, out);
}

// Reads `s` as a finite decimal number in [lo, hi], the whole text.
inline bool parse_real(const std::string& s, double lo, double hi, double* out) {
  if (s.empty() || s.find_first_of(" \t\n") != std::string::npos) return false;
  char* end = nullptr;
  const double v = strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A CLI11 check that lets through only a whole decimal integer in [lo, hi];
// CLI11's own conversion then reads exactly that number.
inline CLI::Validator integer_in(long long lo, long long hi) {
  const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& v) {
        long long n = 0;
        if (parse_decimal(v, lo, hi, &n)) {
          // Canonical form: CLI11 reads a leading 0 as octal.
          v = std::to_string(n);
          return std::string();
        }
        return "'" + v + "' is not a whole number from " + range;
      },
      "INT in [" + range + "]");
}

inline CLI::Validator real_in(double lo, double hi) {
  char b[96];
  snprintf(b, sizeof b, "%g to %g", lo, hi);
  const std::string range = b;
  return CLI::Validator(
      [lo, hi, range](std::string& v) {
        double d = 0;
        if (parse_real(v, lo, hi, &d)) return std::string();
        return "'" + v + "' is not a number from " + range;
      },
      "NUMBER in [" + range + "]");
}

}  // namespace toolargs

#endif

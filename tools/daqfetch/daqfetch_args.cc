// Times, channel fields and the name table as daqfetch reads them.
#include "daqfetch_args.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <vector>

#include "daq_server_util.h"
#include "tool_args.h"

namespace {

// Runs `fn` with the process's zone set to the experiment's. The library
// changes TZ while it validates requests (an in-process simulator does so
// on its own threads): change it only under its lock, and put back what
// was there.
void in_exp_zone(const std::function<void()>& fn) {
  lock_daq_time_zone();
  const char* zone = getenv("KOR5_EXP_TIMEZONE");
  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", zone && zone[0] ? zone : "CET", 1);
  tzset();
  fn();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  unlock_daq_time_zone();
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

const char* const kTimeForms =
    "give YYYY-MM-DDTHH:MM:SS[.FRACTION][Z|+HH:MM|-HH:MM], the request's YYYY-M-DTH:M:S "
    "or seconds since the epoch";

std::string fail(const std::string& why) { return why + "; " + kTimeForms; }

}  // namespace

std::string df_exp_time_text(time_t sec) {
  struct tm tm;
  bool converted = false;
  in_exp_zone([&] { converted = localtime_r(&sec, &tm) != nullptr; });
  if (!converted) return std::string();
  char b[64];
  snprintf(b, sizeof b, "%d-%d-%dT%d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

namespace {

// A time of day as written: its fields, the fraction's microseconds (finer
// digits are cut) and the zone text, empty when none was given.
struct CivilTime {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool has_frac = false;
  int64_t frac_us = 0;
  std::string zone;
};

// Reads the ISO form (or the request's form) into `c`; empty, or why not.
std::string read_civil(const std::string& v, CivilTime* c) {
  // Year, month, day, hour, minute, second, fraction, zone.
  static const std::regex form(
      "([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})T([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})"
      "(\\.[0-9]{1,9})?(Z|z|[+-][0-9]{2}(:?[0-9]{2})?)?");
  std::smatch m;
  if (!std::regex_match(v, m, form)) return fail("not a time");
  auto num = [&](int i) { return atoi(m[i].str().c_str()); };
  c->y = num(1), c->mo = num(2), c->d = num(3), c->h = num(4), c->mi = num(5), c->s = num(6);
  if (c->mo < 1 || c->mo > 12 || c->d < 1 || c->d > days_in(c->y, c->mo) || c->h > 23 ||
      c->mi > 59 || c->s > 59)
    return fail("no such date or time of day");
  c->has_frac = m[7].matched;
  if (c->has_frac) {
    std::string f = m[7].str().substr(1);
    f.resize(6, '0');
    c->frac_us = atoi(f.c_str());
  }
  c->zone = m[8].str();
  return std::string();
}

// The second of `c` since the epoch, in its zone or else the experiment's;
// empty, or why there is none.
std::string civil_seconds(const CivilTime& c, time_t* out) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = c.y - 1900;
  tm.tm_mon = c.mo - 1;
  tm.tm_mday = c.d;
  tm.tm_hour = c.h;
  tm.tm_min = c.mi;
  tm.tm_sec = c.s;
  time_t t = -1;
  if (c.zone.empty()) {
    tm.tm_isdst = -1;
    in_exp_zone([&] { t = mktime(&tm); });
  } else {
    t = timegm(&tm);
    if (c.zone != "Z" && c.zone != "z") {
      const int oh = atoi(c.zone.substr(1, 2).c_str());
      std::string rest = c.zone.substr(3);
      if (!rest.empty() && rest[0] == ':') rest = rest.substr(1);
      const int om = rest.empty() ? 0 : atoi(rest.c_str());
      if (oh > 23 || om > 59) return fail("no such zone offset");
      const long off = (oh * 3600L + om * 60L) * (c.zone[0] == '-' ? -1 : 1);
      t -= off;
    }
  }
  if (t < 0) return fail("before the epoch");
  *out = t;
  return std::string();
}

// Seconds since the epoch: that second in the request's form.
std::string parse_seconds(const std::string& v, DfTime* out) {
  long long sec = 0;
  if (!toolargs::parse_decimal(v, 0, std::numeric_limits<time_t>::max(), &sec))
    return "the seconds do not fit";
  std::string t = df_exp_time_text(static_cast<time_t>(sec));
  if (t.empty()) return "the seconds have no calendar date";
  out->text = t;
  out->exact_us = -1;
  return std::string();
}

}  // namespace

std::string df_parse_time(const std::string& v, bool round_up, DfTime* out) {
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
    return parse_seconds(v, out);
  CivilTime c;
  std::string why = read_civil(v, &c);
  if (!why.empty()) return why;
  if (c.zone.empty() && !c.has_frac) {
    // Already the request's own form: it goes out as the user wrote it.
    out->text = v;
    out->exact_us = -1;
    return std::string();
  }
  time_t t = -1;
  why = civil_seconds(c, &t);
  if (!why.empty()) return why;
  const time_t whole = t + (round_up && c.frac_us > 0 ? 1 : 0);
  std::string text = df_exp_time_text(whole);
  if (text.empty()) return fail("no calendar date");
  out->text = text;
  out->exact_us = c.frac_us > 0 ? static_cast<int64_t>(t) * 1000000 + c.frac_us : -1;
  return std::string();
}

std::string df_check_channel(const std::string& chan) {
  const size_t at = chan.find('@');
  if (at == 0 || chan.empty()) return "it has no name";
  if (at == std::string::npos) return std::string();
  static const char* const kField[] = {"start", "length", "inc", "func"};
  std::vector<std::string> fields;
  std::stringstream in(chan.substr(at + 1));
  std::string f;
  while (std::getline(in, f, '@')) fields.push_back(f);
  if (chan.back() == '@') fields.push_back("");
  if (fields.size() > 4) return "it has more than four fields (start, length, inc, func)";
  for (size_t i = 0; i < fields.size(); i++) {
    const std::string& x = fields[i];
    if (x.empty()) continue;
    long long n = 0;
    double secs = 0;
    if (toolargs::parse_decimal(x, INT_MIN, INT_MAX, &n)) continue;
    if (i < 3 && x[0] == 'T' && toolargs::parse_real(x.substr(1), -1e30, 1e30, &secs)) continue;
    return std::string("its ") + kField[i] + " field '" + x + "' is not " +
           (i < 3 ? "a whole number or T and a number of seconds" : "a whole number");
  }
  return std::string();
}

namespace {

// Entries of a name table text: pieces between ';' and line ends that hold
// more than blanks.
std::vector<std::string> table_entries(const std::string& text) {
  std::vector<std::string> v;
  size_t b = 0;
  while (b <= text.size()) {
    size_t e = text.find_first_of(";\n", b);
    if (e == std::string::npos) e = text.size();
    std::string x = text.substr(b, e - b);
    const size_t f = x.find_first_not_of(" \t\r");
    if (f != std::string::npos) v.push_back(x.substr(f, x.find_last_not_of(" \t\r") - f + 1));
    b = e + 1;
  }
  return v;
}

}  // namespace

std::string df_name_table_problem(const char* value) {
  if (value == nullptr)
    return "EQ_NAMES is not set: the control-system name table says where the servers are "
           "(FACILITY/DEVICE=HOST:PORT;..., see --help)";
  int entries = 0;
  for (const std::string& e : table_entries(value)) {
    if (e[0] != '@') {
      entries++;
      continue;
    }
    std::ifstream f(e.substr(1));
    if (!f) return "EQ_NAMES names the file " + e.substr(1) + ", which cannot be read";
    std::stringstream s;
    s << f.rdbuf();
    const size_t n = table_entries(s.str()).size();
    if (n == 0) return "EQ_NAMES names the file " + e.substr(1) + ", which holds no entry";
    entries += static_cast<int>(n);
  }
  if (entries == 0)
    return "EQ_NAMES is empty: the control-system name table names no server "
           "(FACILITY/DEVICE=HOST:PORT;..., see --help)";
  return std::string();
}

// Date parsing and the default run catalog directory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kor5_evutl.h"

namespace {

// 2000 and 2024 are leap years, 1900 is not.
bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in its
  // year.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 March gives 0, 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

bool time_from_isodate2(const char* text, time_t* sec) {
  if (text == nullptr || sec == nullptr) return true;
  unsigned y, mo, d, h, mi, s;
  char tail;
  int n = sscanf(text, "%u-%u-%uT%u:%u:%u%c", &y, &mo, &d, &h, &mi, &s, &tail);
  // The extra %c catches trailing text: a seventh conversion means the string does not end after
  // the seconds.
  if (n != 6) return true;
  static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is allowed and yields the first second of the next minute.
  if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60)
    return true;
  unsigned dim = mdays[mo - 1] + (mo == 2 && is_leap(y) ? 1 : 0);
  if (d > dim) return true;
  long days = days_from_civil(static_cast<long>(y), mo, d);
  *sec = static_cast<time_t>(days * 86400L + h * 3600L + mi * 60L + s);
  return false;
}

// On entry *size is the buffer's capacity, on success the length without the terminator. A result
// that does not fit returns -2 and changes neither.
int get_run_catalog_dir_name(int, char* buf, int* size, int) {
  if (buf == nullptr || size == nullptr || *size <= 0) return -1;
  const char* dir = getenv("KOR5_RUN_CATALOG_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/daq/kor5/adm/";
  size_t len = strlen(dir);
  if (len + 1 > static_cast<size_t>(*size)) return -2;
  memcpy(buf, dir, len + 1);
  *size = static_cast<int>(len);
  return 0;
}

// Request validation on whatever the request reader made of the input, in
// one of a few time zones, and with a configuration file when the first
// byte asks for one.
//
// Input: one control byte (bit 0: merge a configuration file; bits 1-3: the
// experiment's time zone), then the request document up to the first NUL,
// then the configuration file's bytes.
//
// Validation sets and removes the process's TZ. The target sets TZ to a
// marker before each call and checks where it may be left: removed after a
// result of 0, -8 or -10, untouched after every other result.
#include <time.h>

#include "fuzz_request_common.h"

namespace {

// Zones a site could name: unset, empty, the default, POSIX rules, a zone
// file name, and text that names no zone at all.
const char* const kZones[8] = {
    nullptr,       "", "CET", "UTC", "EST5EDT,M3.2.0,M11.1.0", "Europe/Berlin", "no such zone!",
    "<+0130>-1:30"};

const char kMarker[] = "FUZZ0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t ctl = in.byte();
  bool cfg = (ctl & 1) != 0;
  const char* zone = kZones[(ctl >> 1) & 7];
  std::string rest = in.rest_text();
  size_t nul = rest.find('\0');
  std::string doc = rest.substr(0, nul);
  std::string conf = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  daq_server_request req;
  clean_request(&req);
  parse_daq_request(&doc[0], &req);
  if (cfg) {
    // Only the target's own file is ever read: a document must not make the
    // target open what it names.
    const char* path = fuzz::temp_path("validate_cfg");
    if (fuzz::write_file(path, conf.data(), conf.size())) {
      clean_request(&req);
      return 0;
    }
    snprintf(req.conf_file, sizeof req.conf_file, "%s", path);
  }

  if (zone == nullptr)
    unsetenv("KOR5_EXP_TIMEZONE");
  else
    setenv("KOR5_EXP_TIMEZONE", zone, 1);
  setenv("TZ", kMarker, 1);
  tzset();

  int r = validate_daq_request(&req, cfg);

  // Whatever the outcome, the caller gets back the TZ it had.
  const char* tz = getenv("TZ");
  FUZZ_CHECK(tz != nullptr && strcmp(tz, kMarker) == 0);
  if (r == 0 && req.t_start[0] != '\0') {
    // A time before the epoch is stored as 0, never as a negative count.
    FUZZ_CHECK(req.t_start_sec >= 0);
    FUZZ_CHECK(req.t_stop_sec >= 0);
    // A valid request never ends before it starts.
    FUZZ_CHECK(req.t_start_sec == 0 || req.t_stop_sec == 0 || req.t_start_sec < req.t_stop_sec);
  }
  fuzz::check_request(&req);
  clean_request(&req);
  unsetenv("TZ");
  tzset();
  return 0;
}

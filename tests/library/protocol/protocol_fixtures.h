// Builders shared by the protocol suites: requests and replies that clean
// themselves up, and a guard that restores the time zone.
#ifndef AF_PROTOCOL_FIXTURES_H
#define AF_PROTOCOL_FIXTURES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "daq_server_util.h"
#include "test_support.h"

namespace aftest {

// A request record that is cleaned on construction and destruction.
struct Req {
  daq_server_request r;
  Req() { clean_request(&r); }
  ~Req() { clean_request(&r); }
  Req(const Req&) = delete;
  Req& operator=(const Req&) = delete;
  daq_server_request* operator->() { return &r; }
  daq_server_request* get() { return &r; }

  daq_channel_entry* chan(const char* name, int start = -1, int length = -1, int inc = -1,
                          int func = -1, float tstart = -1.0f, float tlength = -1.0f,
                          float tinc = -1.0f) {
    daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
    e->name = strdup(name);
    e->prms.start = start;
    e->prms.length = length;
    e->prms.inc = inc;
    e->prms.func = func;
    e->prms.tstart = tstart;
    e->prms.tlength = tlength;
    e->prms.tinc = tinc;
    r.chan_list.push_back(e);
    return e;
  }
  void file(const char* name) { r.file_list.push_back(strdup(name)); }
};

// A reply record that is cleaned on construction and destruction.
struct Rep {
  daq_server_reply r;
  Rep() { clean_reply(&r); }
  ~Rep() { clean_reply(&r); }
  Rep(const Rep&) = delete;
  Rep& operator=(const Rep&) = delete;
  daq_server_reply* operator->() { return &r; }
  daq_server_reply* get() { return &r; }
};

inline void push(std::vector<char*>& list, const char* s) { list.push_back(strdup(s)); }

inline void set_text(char* dst, size_t size, const char* s) { snprintf(dst, size, "%s", s); }
#define AF_SET(field, text) ::aftest::set_text(field, sizeof(field), text)

// Keeps TZ as it was before the test and re-reads the zone afterwards.
class ZoneGuard {
 public:
  ZoneGuard() {
    const char* v = getenv("TZ");
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

}  // namespace aftest

#endif

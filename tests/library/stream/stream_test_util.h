// Shared pieces of the stream client suites.
#ifndef AF_STREAM_TEST_UTIL_H
#define AF_STREAM_TEST_UTIL_H

#include <string.h>

#include "daq_server_util.h"
#include "daq_server_util_def.h"
#include "eq_daq_data.h"
#include "kor5_event_layout.h"

namespace streamtest {

inline time_stamp ts(uint32_t sec, uint32_t usec = 0) {
  time_stamp t;
  t.timeup = sec;
  t.timelow = usec;
  return t;
}

// A cleaned reply naming a stream on loopback; cleaned again when dropped.
struct Reply {
  daq_server_reply r;
  Reply(int port, int comm_mode) {
    clean_reply(&r);
    strcpy(r.host, "127.0.0.1");
    r.port = port;
    r.request.comm_mode = comm_mode;
  }
  ~Reply() { clean_reply(&r); }
};

// The event number the container of a copied scalar channel carries.
inline long long copy_evnum(const EqData_dtype* d) {
  return d != nullptr && d->data != nullptr ? static_cast<long long>(d->data->get_mpnum()) : -1;
}

}  // namespace streamtest

#endif

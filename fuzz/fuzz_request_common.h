// Checks shared by the targets that read request documents.
#ifndef AF_FUZZ_REQUEST_COMMON_H
#define AF_FUZZ_REQUEST_COMMON_H

#include "daq_server_util.h"
#include "daq_server_util_def.h"
#include "fuzz_util.h"

namespace fuzz {

// The readers give 0, a positive error count, -1 or 1; nothing else.
inline void check_request_result(int r) { FUZZ_CHECK(r >= -1); }

// Whatever the document held, the record stays sound: every text
// terminated within its array, every channel and file a real string.
inline void check_request(daq_server_request* q) {
  FUZZ_CHECK(terminated(q->t_start, sizeof q->t_start));
  FUZZ_CHECK(terminated(q->t_stop, sizeof q->t_stop));
  FUZZ_CHECK(terminated(q->exp, sizeof q->exp));
  FUZZ_CHECK(terminated(q->ddir, sizeof q->ddir));
  FUZZ_CHECK(terminated(q->cdir, sizeof q->cdir));
  FUZZ_CHECK(terminated(q->conf_file, sizeof q->conf_file));
  for (daq_channel_entry* c : q->chan_list) {
    FUZZ_CHECK(c != nullptr && c->name != nullptr);
    (void)strlen(c->name);
  }
  for (char* f : q->file_list) {
    FUZZ_CHECK(f != nullptr);
    (void)strlen(f);
  }
}

}  // namespace fuzz

#endif

// The smallest complete client: asks a DAQ server for one run of the beam
// position channel and prints every value that arrives.
//
//   fetch_minimal [RUN] [CHANNEL]
//
// The server list comes from KOR5_DAQ_SERVERS (else the facility's compiled
// list), the control system's name table from EQ_NAMES; try it against the
// simulator:  daq-sim-server --generate /tmp/d && daq-sim-server --data /tmp/d
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"

int main(int argc, char** argv) {
  int run = argc > 1 ? atoi(argv[1]) : 1;
  char* channel = const_cast<char*>(argc > 2 ? argv[2] : "BPM.X");

  // 1. Build the request and negotiate it with the first server that takes it.
  EqCall call;
  EqDAQconnect conn(&call, "KOR5");
  conn.set_run_first(run);
  conn.set_run_last(run);
  conn.add_channel(channel);
  int rc = conn.connect(NULL);
  if (rc != 0) {
    fprintf(stderr, "fetch_minimal: negotiation failed: %d (%s), server said '%s'\n", rc,
            conn.get_error(rc), conn.get_reply_error());
    return 1;
  }

  // 2. Open the stream the reply names and receive it in the background.
  EqDAQdata data(100, 0);
  if (data.set_reply(conn.get_server_reply()) || data.connect() || data.start_receiver(false)) {
    fprintf(stderr, "fetch_minimal: cannot open the stream\n");
    return 1;
  }

  // 3. Take the records out, oldest first, until the stream has ended.
  long records = 0;
  for (;;) {
    std::vector<EqData_dtype*>* entries = NULL;
    int st = data.get_monitor(&entries, NULL, NULL);
    if (st & DAQ_MON_DATA) {
      for (size_t i = 0; i < entries->size(); i++) {
        EqData* d = (*entries)[i]->data;
        if (d != NULL)
          printf("event %lld  time %ld  %s = %g\n", (long long)d->get_mpnum(),
                 (long)d->get_time_sec(), channel, d->get_float(0));
      }
      EqDAQdata::free_monitor_data(entries);
      records++;
    } else if (st & DAQ_MON_NO_MORE) {
      break;
    } else {
      usleep(1000);  // nothing yet
    }
  }
  printf("%ld records; end of data: %s\n", records, data.get_end_data_status_string());
  return data.get_end_data_status() == DAQ_END_OF_DATA ? 0 : 1;
}

// Run as a child by the descriptor-exhaustion tests: leaves itself only
// LEFT free file descriptors, then negotiates one request with the servers
// of KOR5_DAQ_SERVERS (EQ_NAMES names them) and prints "connect CODE".
// Whatever happens must end in that line and exit status 0; an abort or a
// sanitizer report is the fault under test.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "daq_server_util_def.h"
#include "eq_client.h"
#include "eq_daq_connect.h"

namespace {

int held[256];
int nheld = 0;

// Takes every free descriptor but `left`. The soft limit is lowered first
// so that there are few to take.
bool leave_free(int left) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 256) rl.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  while (nheld < 256 && (held[nheld] = dup(2)) >= 0) nheld++;
  if (nheld < left) return false;
  for (int i = 0; i < left; i++) close(held[--nheld]);
  return true;
}

// Gives them back, so that the exit (and a leak checker at exit) has room.
void give_back() {
  while (nheld > 0) close(held[--nheld]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fd_probe LEFT\n");
    return 2;
  }
  EqCall call;
  EqDAQconnect c(&call, "KOR5");
  char exp[] = "linac";
  c.set_experiment(exp);
  c.set_run_first(1);
  c.set_run_last(1);
  c.set_comm_mode(KOR5_DAQ_COMM_PUSH);
  c.set_request_type(KOR5_DAQ_REQ_DATA);
  if (!leave_free(atoi(argv[1]))) {
    fprintf(stderr, "fd_probe: cannot arrange the descriptors\n");
    return 2;
  }
  int rc = c.connect(nullptr);
  give_back();
  fprintf(stderr, "connect %d\n", rc);
  if (!c.get_attempts().empty()) fprintf(stderr, "first attempt: %s\n", c.get_attempts()[0].reason);
  return 0;
}

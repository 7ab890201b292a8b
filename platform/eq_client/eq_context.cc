// Messaging contexts for EqCall and EqServer.
//
// libzmq brings its multicast library up when the first context of the
// process is made and takes it down when the last one is terminated; the
// two steps initialise and destroy a global mutex of that library without
// ordering them against each other. Calls made and ended on several
// threads at once (a parallel fetch, a Dask worker's threads) then race on
// it. An anchor context made once, before any other and never terminated,
// keeps the library up for the life of the process, so that the first and
// last transitions never happen while other threads work. It has no
// sockets, hence no I/O threads and no descriptors.
#include "eq_wire.h"

#include <zmq.h>

namespace eqwire {

void* new_context() {
  static void* const anchor = zmq_ctx_new();
  (void)anchor;
  return zmq_ctx_new();
}

}  // namespace eqwire

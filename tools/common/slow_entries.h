// The walk over a slow data block's entries that daqfetch's rows, the HDF5
// writer and the Python columns share, so that the three agree on which
// entries a block gives: those that read whole, in block order.
#ifndef AF_SLOW_ENTRIES_H
#define AF_SLOW_ENTRIES_H

#include <stdint.h>

#include "kor5_evutl.h"

// One value of a slow block. `name` points into the block (never null) and
// is valid as long as the block is.
struct SlowEntry {
  const char* name = "";
  time_stamp time{0, 0};  // the value's own time
  uint32_t event = 0;     // the value's own event id
  float value = 0;
};

// Calls `f(const SlowEntry&)` for each entry of `sl` that the block gives
// whole, in block order; an entry it cannot give is passed over, and an
// invalid block gives none. REQUIRES: the block's announced length is
// readable (as the stream transport guarantees).
template <typename F>
void for_each_slow_entry(const kor5_daq_slow_data_header* sl, F&& f) {
  // The block functions take a mutable pointer but only read.
  auto* b = const_cast<kor5_daq_slow_data_header*>(sl);
  const int n = kor5_slow_block_get_entries(b);
  for (int i = 0; i < n; i++) {
    SlowEntry e;
    const char* name = nullptr;
    if (kor5_slow_block_get_entry(b, i, &name, &e.time, &e.event, &e.value)) continue;
    if (name != nullptr) e.name = name;
    f(static_cast<const SlowEntry&>(e));
  }
}

#endif

// The ingestion of one slow data block as the receiver hands it over: any
// bytes of at least a slow header, with data_length set to their number and
// the slow pattern, as the transport guarantees. The block's accessors are
// read too, and the cached copy is read after the block is freed.
#include <stdlib.h>

#include "eq_data_cache.h"
#include "fuzz_util.h"
#include "kor5_evutl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(kor5_daq_slow_data_header)) return 0;
  DAQEqEventStore store;
  store.SetDepth(1);
  const int hows[3] = {0, EQCACHE_FIND_TIME, 0};
  for (int pass = 0; pass < 3; pass++) {
    char* buf = static_cast<char*>(malloc(size));
    FUZZ_CHECK(buf != nullptr);
    memcpy(buf, data, size);
    kor5_daq_slow_data_header* h = reinterpret_cast<kor5_daq_slow_data_header*>(buf);
    h->pattern = KOR5_SLOW_PATTERN;
    h->data_length = static_cast<uint32_t>(size);

    int entries = kor5_slow_block_get_entries(h);
    int len = kor5_slow_block_get_length(h);
    FUZZ_CHECK(len < 1 || static_cast<size_t>(len) <= size);
    for (int i = 0; i < entries && i < 1024; i++) {
      const char* name = nullptr;
      time_stamp t;
      uint32_t evid = 0;
      float v = 0;
      if (!kor5_slow_block_get_entry(h, i, &name, &t, &evid, &v)) {
        FUZZ_CHECK(name >= buf && name < buf + size);
        FUZZ_CHECK(memchr(name, '\0', static_cast<size_t>(buf + size - name)) != nullptr);
      }
    }
    (void)kor5_slow_block_get_first_time_s(h);
    (void)kor5_slow_block_get_first_time_us(h);
    (void)kor5_slow_block_get_first_evid(h);

    store.lock();
    int before = store.GetNRecords(false);
    int r = store.daq_data_to_cache(h, hows[pass]);
    int after = store.GetNRecords(false);
    store.unlock();
    free(buf);
    FUZZ_CHECK(r == EQCACHE_OK || r == EQCACHE_ERROR_PARAM || r == EQCACHE_ERROR_NEW ||
               r == EQCACHE_ERROR_WEIRED);
    if (before == 1 && hows[pass] == 0) FUZZ_CHECK(r == EQCACHE_ERROR_WEIRED);
    FUZZ_CHECK(after <= 1);

    store.lock();
    eq_data_cache_record* rec = store.FindFirstRecord(EQCACHE_FIND_EVNUM);
    if (rec != nullptr) {
      for (eq_data_cache_entry* e : rec->entry) {
        FUZZ_CHECK(e != nullptr && e->data != nullptr);
        kor5_daq_slow_data_header* sl = e->data->slblock;
        if (sl == nullptr) continue;
        // The copy is the whole block, as long as the block said it was.
        FUZZ_CHECK(sl->data_length == size);
        int n = kor5_slow_block_get_length(sl);
        if (n >= 1) {
          // What get_monitor copies out of a slow entry.
          FUZZ_CHECK(static_cast<size_t>(n) <= size);
          void* copy = malloc(static_cast<size_t>(n));
          memcpy(copy, sl, static_cast<size_t>(n));
          free(copy);
        }
      }
    }
    store.unlock();
  }
  return 0;
}

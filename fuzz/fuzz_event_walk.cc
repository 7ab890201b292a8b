// The ingestion of one event as the receiver hands it over: any bytes, with
// the header's event_length set to their number and the event pattern, as
// the transport guarantees for every frame it delivers.
//
// The cache holds one record, so the same event is ingested three times:
// into a new record, over the full cache's oldest record (reusing its
// entries), and against a full cache that may not take a record over. The
// event's buffer is freed before the records are read, as the transport
// reuses it: a container that still pointed into it would be caught.
#include <stdlib.h>

#include "eq_data_cache.h"
#include "fuzz_util.h"

namespace {

void check_records(DAQEqEventStore* store) {
  store->lock();
  int n = store->GetNRecords(false);
  eq_data_cache_record* rec = store->FindFirstRecord(EQCACHE_FIND_EVNUM);
  FUZZ_CHECK(n == 0 || rec != nullptr);
  if (rec != nullptr) {
    for (eq_data_cache_entry* e : rec->entry) {
      FUZZ_CHECK(e != nullptr);
      FUZZ_CHECK(fuzz::terminated(e->name, sizeof e->name));
      FUZZ_CHECK(e->data != nullptr);
      if (e->data->data != nullptr) {
        FUZZ_CHECK(!e->data->data->is_view());
        // What get_monitor does with every entry it hands out.
        EqData copy;
        copy.copy_from(e->data->data);
        FUZZ_CHECK(copy.payload_bytes() == e->data->data->payload_bytes());
        for (int i = 0; i < copy.length() && i < 4096; i++) (void)copy.get_float(i);
      }
    }
  }
  store->unlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < KOR5_EVHEAD_SIZE) return 0;
  DAQEqEventStore store;
  store.SetDepth(1);
  const int hows[3] = {0, EQCACHE_FIND_TIME, 0};
  for (int pass = 0; pass < 3; pass++) {
    // Exactly `size` bytes, so that a read past the event is caught.
    char* buf = static_cast<char*>(malloc(size));
    FUZZ_CHECK(buf != nullptr);
    memcpy(buf, data, size);
    kor5_eventheader* h = reinterpret_cast<kor5_eventheader*>(buf);
    h->pattern = KOR5_EVENT_PATTERN;
    h->event_length = static_cast<uint32_t>(size);
    // The receiver never ingests a negative event number: it ends the data.
    h->event_number = (h->event_number + static_cast<uint32_t>(pass)) & 0x7FFFFFFFu;
    store.lock();
    int before = store.GetNRecords(false);
    int r = store.daq_data_to_cache(h, nullptr, hows[pass]);
    int after = store.GetNRecords(false);
    store.unlock();
    free(buf);
    FUZZ_CHECK(r == EQCACHE_OK || r == EQCACHE_ERROR_PARAM || r == EQCACHE_ERROR_NEW ||
               r == EQCACHE_ERROR_WEIRED);
    FUZZ_CHECK(after <= 1);
    // A full cache that may take nothing over refuses the event.
    if (before == 1 && hows[pass] == 0) FUZZ_CHECK(r == EQCACHE_ERROR_WEIRED);
    if (before == 0 && r == EQCACHE_OK) FUZZ_CHECK(after == 1);
    if (before == 0 && r != EQCACHE_OK) FUZZ_CHECK(after == 0);
    check_records(&store);
  }
  return 0;
}

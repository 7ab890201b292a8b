// Resident memory of the record cache: 1000 records of the waveform shape
// (16 channels x 4096 floats) filed by the ingestion, against the payload
// bytes they hold. The resident size is VmRSS of /proc/self/status, read
// before the cache is made and after it is full.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "client/event_shapes.h"
#include "eq_data_cache.h"

namespace {

const int kRecords = 1000;

// VmRSS in bytes; 0 when it cannot be read.
double resident_bytes() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0.0;
  char line[256];
  double kb = 0.0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kb = strtod(line + 6, nullptr);
      break;
    }
  }
  fclose(f);
  return kb * 1024.0;
}

void BM_CacheResident(benchmark::State& st) {
  size_t payload = 0;
  std::vector<char> ev = afbench::build_event(afbench::kWaveform, &payload);
  double added = 0.0;
  double held = 0.0;
  for (auto _ : st) {
    double before = resident_bytes();
    DAQEqEventStore* cache = new DAQEqEventStore;
    cache->SetDepth(kRecords);
    cache->lock();
    for (int i = 0; i < kRecords; i++) {
      afbench::stamp_event(ev.data(), static_cast<uint32_t>(i + 1));
      cache->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, 0);
    }
    // What the records hold, counted from the records themselves.
    held = 0.0;
    for (int i = 0; i < kRecords; i++) {
      eq_data_cache_record* rec = cache->FindRecord(i + 1);
      if (rec == nullptr) continue;
      for (eq_data_cache_entry* e : rec->entry)
        if (e != nullptr && e->data != nullptr && e->data->data != nullptr)
          held += static_cast<double>(e->data->data->length()) * sizeof(float);
    }
    int n = cache->GetNRecords(false);
    cache->unlock();
    double after = resident_bytes();
    added = after - before;
    delete cache;
    if (n != kRecords || held != static_cast<double>(payload) * kRecords) {
      st.SkipWithError("the cache does not hold every record whole");
      return;
    }
  }
  afbench::report_cost(st, added, held, 1.15, "resident B");
}

BENCHMARK(BM_CacheResident)->Name("memory/cache_1000x_waveform_16x4096")->Iterations(1);

}  // namespace

AFBENCH_MAIN();

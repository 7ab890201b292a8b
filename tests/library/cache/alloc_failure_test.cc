// Running out of memory while the cache files an event: every allocation of
// the call in turn fails, and each time the call either gives the event up
// (-3, or -2 when the utility library's conversion ran out) leaving the
// other records as they were, or succeeds with the record it would have
// made anyway. Nothing throws, and the sanitizer build sees no leak.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "eq_data_cache.h"
#include "failing_new.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

// What a record holds, entry by entry, as text to compare.
std::string describe(const eq_data_cache_record* r) {
  std::string s = std::to_string(r->event_number) + ":";
  for (const eq_data_cache_entry* e : r->entry) {
    s += std::string(" ") + e->name + "/" + std::to_string(e->data->dtype);
    if (e->data->data != nullptr)
      s += "/" + std::to_string(e->data->data->type()) + "x" +
           std::to_string(e->data->data->length()) + "=" +
           std::to_string(e->data->data->get_float(0)) + "," +
           std::to_string(e->data->data->payload_bytes());
    if (e->data->slblock != nullptr) s += "/slow" + std::to_string(e->data->slblock->data_length);
  }
  return s;
}

// Twelve channels of several kinds, more than a record scans without its
// name index, with a name given twice.
std::vector<char> wide_event(uint32_t ev) {
  Kor5EventBuilder b;
  b.begin(ev, time_stamp{1700000000u + ev, 0});
  std::vector<float> wf(64);
  for (int i = 0; i < 64; i++) wf[i] = 0.25f * static_cast<float>(i) + static_cast<float>(ev);
  for (int c = 0; c < 8; c++) {
    std::string name = "SC" + std::to_string(c);
    b.add_scalar(name.c_str(), static_cast<float>(ev * 10 + static_cast<uint32_t>(c)));
  }
  b.add_float_waveform("WF", wf.data(), 64);
  b.add_name_value("NV", {"A", "B"}, {1.f, 2.f});
  b.add_update("UPD", {{"U1", 2, 1600000000, 1.5f}, {"U2", -1, 17, 2.5f}});
  b.add_scalar("SC3", 99.f);
  return b.finish();
}

struct Call {
  int rc;
  std::string out;
  bool failed;  // an allocation was made to fail
};

// One ingestion with allocation number k (from 0) failing.
Call ingest_failing(DAQEqEventStore* s, std::vector<char> ev, long k, int how) {
  Call c{0, "", false};
  c.out = aftest::capture_stdout([&] {
    s->lock();
    aftest::fail_allocation(k);
    try {
      c.rc = s->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, how);
    } catch (...) {
      c.rc = 1000;  // nothing may throw
    }
    aftest::fail_allocation(-1);
    c.failed = aftest::allocation_failed();
    s->unlock();
  });
  return c;
}

// Descriptions of every record, in the order they are stored.
std::vector<std::string> records(DAQEqEventStore& s) {
  std::vector<std::string> v;
  s.lock();
  for (int i = 0; i < s.GetNRecords(false); i++) {
    eq_data_cache_record* r = s.FindFirstRecord(EQCACHE_FIND_TIME | EQCACHE_FIND_NOTSEEN);
    v.push_back(describe(r));
    s.SetRecordSeen(true, r);
  }
  s.ClenAllSeen();
  s.unlock();
  return v;
}

const char kBlockMsg[] = "daq_data_to_cache() Failed to allocate EqData_dtype\n";
const char kUpdMsg[] = "daq_data_to_cache() Failed to allocate EqData_dtype for UPD\n";
const char kConvMsg[] = "kor5_daq_to_eqdata() failed !!!  error:-4\n";

struct Variant {
  const char* what;
  int filled;  // records already in the cache
  int depth;
  int how;
};

class IngestOutOfMemory : public ::testing::TestWithParam<Variant> {};

// Every allocation of the call fails in turn, until a call meets no failure.
TEST_P(IngestOutOfMemory, EachFailureGivesMinus3OrTheSameRecord) {
  const Variant v = GetParam();
  // What the cache holds without any failure: the reference.
  std::vector<std::string> want;
  {
    DAQEqEventStore ref;
    ref.SetDepth(v.depth);
    for (int i = 0; i < v.filled; i++)
      ASSERT_EQ(ingest_failing(&ref, wide_event(static_cast<uint32_t>(i + 1)), -1, 0).rc, 0);
    ASSERT_EQ(ingest_failing(&ref, wide_event(100), -1, v.how).rc, 0);
    want = records(ref);
  }
  long k = 0;
  for (;; k++) {
    DAQEqEventStore s;
    s.SetDepth(v.depth);
    for (int i = 0; i < v.filled; i++)
      ASSERT_EQ(ingest_failing(&s, wide_event(static_cast<uint32_t>(i + 1)), -1, 0).rc, 0);
    const std::vector<std::string> before = records(s);
    Call c = ingest_failing(&s, wide_event(100), k, v.how);
    // The utility library's conversion reports its own failure to
    // allocate, which gives the event up as any failed conversion does.
    const bool given_up =
        c.rc == EQCACHE_ERROR_NEW || (c.rc == EQCACHE_ERROR_PARAM && c.out == kConvMsg);
    if (given_up) {
      EXPECT_TRUE(c.failed) << v.what << " k=" << k;
      if (c.rc == EQCACHE_ERROR_NEW) {
        EXPECT_TRUE(c.out == "" || c.out == kBlockMsg || c.out == kUpdMsg)
            << v.what << " k=" << k << ": " << c.out;
      }
      // A new record is released; a taken-over one stays, holding what the
      // walk had converted by then, and the others are untouched.
      if (v.filled < v.depth) {
        EXPECT_EQ(records(s), before) << v.what << " k=" << k;
      }
      EXPECT_EQ(s.GetNRecords(true), static_cast<int>(before.size())) << v.what << " k=" << k;
    } else {
      ASSERT_EQ(c.rc, EQCACHE_OK) << v.what << " k=" << k << ": " << c.out;
      EXPECT_EQ(c.out, "") << v.what << " k=" << k;
      EXPECT_EQ(records(s), want) << v.what << " k=" << k;
    }
    if (!c.failed) break;
    ASSERT_LT(k, 10000) << "the call never ends without a failure";
  }
  // A new record needs allocations of its own, so some failed on the way;
  // one taken over may find every container it needs among freed ones.
  if (v.filled < v.depth) {
    EXPECT_GT(k, 0) << v.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, IngestOutOfMemory,
                         ::testing::Values(Variant{"into an empty cache", 0, 50, 0},
                                           Variant{"next to records", 3, 50, 0},
                                           Variant{"full, taking the oldest over", 3, 3,
                                                   EQCACHE_FIND_TIME}));

TEST(IngestOutOfMemory, SlowBlockFailuresGiveMinus3AndNoRecord) {
  Kor5SlowBuilder sb;
  sb.add({"T1", {100, 7}, 55, 1.5f});
  std::vector<char> blk = sb.finish();
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(blk.data());
  long k = 0;
  for (;; k++) {
    DAQEqEventStore s;
    int rc = 0;
    bool failed = false;
    std::string out = aftest::capture_stdout([&] {
      s.lock();
      aftest::fail_allocation(k);
      try {
        rc = s.daq_data_to_cache(sl, 0);
      } catch (...) {
        rc = 1000;
      }
      aftest::fail_allocation(-1);
      failed = aftest::allocation_failed();
      s.unlock();
    });
    EXPECT_EQ(out, "") << k;
    if (rc == EQCACHE_ERROR_NEW) {
      EXPECT_TRUE(failed) << k;
      EXPECT_EQ(s.GetNRecords(true), 0) << k;
    } else {
      ASSERT_EQ(rc, EQCACHE_OK) << k;
      EXPECT_EQ(s.GetNRecords(true), 1) << k;
    }
    if (!failed) break;
    ASSERT_LT(k, 1000);
  }
  EXPECT_GT(k, 0);
}

// An event of 16 float waveforms of `n` samples each.
std::vector<char> waveforms(int n) {
  Kor5EventBuilder b;
  b.begin(1, time_stamp{1700000000u, 0});
  std::vector<float> wf(static_cast<size_t>(n), 1.5f);
  for (int c = 0; c < 16; c++)
    b.add_float_waveform(("WF" + std::to_string(c)).c_str(), wf.data(), n);
  return b.finish();
}

// The allocations that filing `ev` makes in a cache from which a record of
// the same event was just removed: the first k whose failure fails nothing.
long allocations_after_removal(const std::vector<char>& ev) {
  for (long k = 0; k < 10000; k++) {
    DAQEqEventStore s;
    if (ingest_failing(&s, ev, -1, 0).rc != 0) return -1;
    s.RemRecord(0, true);
    Call c = ingest_failing(&s, ev, k, 0);
    if (!c.failed) return c.rc == 0 ? k : -1;
  }
  return -1;
}

// The entries of a removed record serve the next one whatever the size of
// their payloads (large payload buffers go through EqData's free list,
// which no operator new reaches): a record of 16 KiB waveforms is filed
// with no more allocations than one of 256-byte waveforms.
TEST(IngestReuse, LargeArraysNeedNoMoreAllocationsThanShortOnes) {
  const long small = allocations_after_removal(waveforms(64));
  const long large = allocations_after_removal(waveforms(4096));
  ASSERT_GE(small, 0);
  EXPECT_EQ(large, small);
}

}  // namespace

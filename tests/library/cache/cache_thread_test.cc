// The cache shared by a receiver thread, which ingests under the lock, and
// an application thread, which reads, marks and removes under it, while
// both read the depth without it.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "eq_data_cache.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

// A reader that spins before it sleeps still waits for the holder, whether
// the holder lets go while it spins or only after it has gone to sleep.
TEST(EqEventStoreThreads, SpinningLockWaitsForTheHolderShortOrLong) {
  const struct {
    const char* name;
    int hold_ms;  // after the reader has started
  } cases[] = {{"let go at once", 0}, {"held past the spin", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EqEventStore store(10);
    std::atomic<bool> started{false}, got{false}, released{false}, overlap{false};
    store.lock();
    std::thread reader([&] {
      started = true;
      EqEventStore::Guard held(&store);
      if (!released) overlap = true;
      got = true;
    });
    ASSERT_TRUE(aftest::wait_for([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
    EXPECT_FALSE(got.load());
    released = true;
    store.unlock();
    EXPECT_TRUE(aftest::wait_for([&] { return got.load(); }));
    reader.join();
    EXPECT_FALSE(overlap.load());
    // Free again: a plain lock is had at once.
    store.lock();
    store.unlock();
  }
}

TEST(EqEventStoreThreads, ReceiverAndApplicationShareTheLock) {
  constexpr int kEvents = 3000;
  DAQEqEventStore store;
  std::vector<float> wf(256, 0.f);
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  // The receiver can file every event while a loaded machine keeps the
  // application thread off the processor; it waits (bounded) for the
  // application's first copy, so that the two do overlap on every machine.
  std::atomic<bool> first_copy{false};

  std::thread receiver([&] {
    Kor5EventBuilder b;
    for (int i = 1; i <= kEvents; i++) {
      for (float& f : wf) f = static_cast<float>(i);
      b.begin(static_cast<uint32_t>(i), time_stamp{1000u + static_cast<uint32_t>(i), 0});
      b.add_scalar("EV", static_cast<float>(i));
      b.add_float_waveform("WF", wf.data(), static_cast<int>(wf.size()));
      std::vector<char> ev = b.finish();
      // Half of the time the full cache refuses, as with the receiver's 0.
      int how = (i % 2) != 0 ? EQCACHE_FIND_TIME : 0;
      store.lock();
      int rc =
          store.daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, how);
      store.unlock();
      if (rc == EQCACHE_ERROR_WEIRED) refused++;
      if (store.GetDepth() < 10) store.SetInc(store.GetInc() + 1);  // read without the lock
      if (i == 100) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!first_copy && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      }
    }
    done = true;
  });

  int copied = 0, mismatched = 0;
  char ev_name[] = "EV", wf_name[] = "WF";
  for (int round = 0; round < 1000000 && !(done && store.GetNRecords(true) == 0); round++) {
    EqData a, w;
    store.lock();
    eq_data_cache_record* rec = store.FindFirstRecord(EQCACHE_FIND_TIME | EQCACHE_FIND_NOTSEEN);
    bool got = false;
    if (rec != nullptr) {
      eq_data_cache_entry* e = store.FindChannel(rec, ev_name);
      eq_data_cache_entry* f = store.FindChannel(rec, wf_name);
      if (e != nullptr && f != nullptr) {
        a.copy_from(e->data->data);
        w.copy_from(f->data->data);
        got = true;
        if (a.get_float(0) != static_cast<float>(rec->event_number)) mismatched++;
      }
      if ((round % 3) == 0)
        store.SetRecordSeen(true, rec);
      else
        store.RemRecord(rec, false);
    }
    store.unlock();
    if (got) {
      copied++;
      first_copy = true;
      if (w.get_float(255) != a.get_float(0)) mismatched++;
    }
    if ((round % 500) == 0) store.SetDepth(20 + round % 40);
    if (done) {
      store.lock();
      store.ClenAllSeen();
      store.unlock();
      while (store.GetNRecords(true) > 0) store.RemRecord(0, true);
    }
  }
  receiver.join();
  EXPECT_TRUE(done);
  EXPECT_GT(copied, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(store.GetNRecords(true), 0);
}

}  // namespace

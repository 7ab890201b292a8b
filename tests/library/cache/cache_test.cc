// EqEventStore: the bounded record list, its searches with their tie rules
// and seen bits, removal, eviction, depth changes and the printed texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "eq_data_cache.h"
#include "test_support.h"

namespace {

// Despite its name, this bit narrows a search to records whose seen mark is clear; records already
// seen are skipped.
constexpr int kSeen = EQCACHE_FIND_NOTSEEN;

// Builds a record on the heap. Once AddRecord has returned false the store owns it and the tests
// do not delete it; when AddRecord returns true, or the record is not offered to a store, the test
// deletes it.
eq_data_cache_record* rec(uint32_t s, uint32_t us, uint32_t ev) {
  auto* r = new eq_data_cache_record;
  r->time = time_stamp{s, us};
  r->event_number = ev;
  r->flags = 0;
  return r;
}

// Builds an entry whose payload wrapper is present in both forms; `container` decides just whether
// an EqData hangs below it. With false, the inner pointer stays null, which is the shape the
// slow-block and "not set" cases need.
eq_data_cache_entry* entry(const char* name, int dtype = 1, int devtype = 2,
                           bool container = true) {
  auto* e = new eq_data_cache_entry;
  snprintf(e->name, sizeof e->name, "%s", name);
  e->data = new EqData_dtype{nullptr, nullptr, dtype, devtype};
  if (container) {
    e->data->data = new EqData;
    // The container holds an int whatever `dtype` says, so the type printed for it (3) is
    // independent of the Dtype field. The value stored is `dtype` itself.
    e->data->data->set_int(dtype);
  }
  return e;
}

// Exposes the protected helpers of the cache to the tests.
class TestStore : public EqEventStore {
 public:
  explicit TestStore(int d) : EqEventStore(d) {}
  using EqEventStore::clean_record;
  using EqEventStore::find_by_name;
  using EqEventStore::make_entry;
  using EqEventStore::make_record;
};

// One row of a test table: seconds, microseconds, event number, and whether the record is marked
// seen after it has been added.
struct Rec {
  uint32_t s, us, ev;
  bool seen;
};

// A store filled with `recs` in that order.
class Filled {
 public:
  // Adds the records in table order, so ptrs[i] is the record at store position i. That match
  // holds until the first removal or eviction; after that, ptrs still lists the old addresses
  // while the store's positions have moved up.
  explicit Filled(const std::vector<Rec>& recs, int depth = 100) : store(depth) {
    store.lock();
    for (const Rec& r : recs) {
      eq_data_cache_record* p = rec(r.s, r.us, r.ev);
      EXPECT_FALSE(store.AddRecord(p));
      // The mark has to follow the add, because AddRecord clears the flags of the record it takes.
      store.SetRecordSeen(r.seen, p);
      ptrs.push_back(p);
    }
    store.unlock();
  }
  int index_of(eq_data_cache_record* p) {
    for (size_t i = 0; i < ptrs.size(); i++)
      if (ptrs[i] == p) return static_cast<int>(i);
    return -1;
  }
  TestStore store;
  std::vector<eq_data_cache_record*> ptrs;
};

// --------------------------------------------------------------- settings

TEST(EqEventStoreSettings, DefaultsAndDepthChanges) {
  EqEventStore c(5);
  EXPECT_EQ(c.GetDepth(), 5);
  EXPECT_EQ(c.GetInc(), 1000);
  EXPECT_EQ(c.SetInc(250), 250);
  EXPECT_EQ(c.GetInc(), 250);
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_FALSE(c.IsFull());
  EXPECT_EQ(c.GetNRecords(true), 0);
  // True means refused here: zero and negative depths are rejected and the depth of 5 stays in
  // force. The constructor is more lenient and does accept such depths.
  EXPECT_TRUE(c.SetDepth(0));
  EXPECT_TRUE(c.SetDepth(-5));
  EXPECT_EQ(c.GetDepth(), 5);
  EXPECT_FALSE(c.SetDepth(7));
  EXPECT_EQ(c.GetDepth(), 7);
}

// The tolerance is inclusive and works both ways: for a record at 1000 s, 1101.000000 and
// 899.000000 still match, and one microsecond further out on either side does not.
TEST(EqEventStoreSettings, DefaultToleranceIs101Seconds) {
  Filled f({{1000, 0, 1, false}});
  EXPECT_EQ(f.store.FindRecord(time_stamp{1101, 0}), f.ptrs[0]);
  EXPECT_EQ(f.store.FindRecord(time_stamp{1101, 1}), nullptr);
  EXPECT_EQ(f.store.FindRecord(time_stamp{899, 0}), f.ptrs[0]);
  EXPECT_EQ(f.store.FindRecord(time_stamp{898, 999999}), nullptr);
  // A half is exact in binary floating point, so the new limit can be tested to the microsecond:
  // 500000 matches and 500001 does not.
  f.store.SetTimeDiff(0.5f);
  EXPECT_EQ(f.store.FindRecord(time_stamp{1000, 500000}), f.ptrs[0]);
  EXPECT_EQ(f.store.FindRecord(time_stamp{1000, 500001}), nullptr);
}

// --------------------------------------------------------------- first and last

TEST(EqEventStoreSearch, OldestAndNewestByTimeOrNumber) {
  // index:      0             1             2            3             4
  std::vector<Rec> recs = {{20, 5, 300, false},
                           {10, 999999, 100, true},
                           {11, 0, 500, false},
                           {10, 999999, 200, false},
                           {30, 0, 50, true}};
  // Positions 1 and 3 tie at 10.999999 s, and the one stored first wins unless the search skips
  // seen records. Then 1 and 4 drop out, which leaves 3 as the oldest and 0 (20 s) as the newest.
  // The result -2 means that `how` named no key to search by.
  Filled f(recs);
  struct Case {
    int how;
    int first, last;
  } cases[] = {
      {0, -2, -2},
      {kSeen, -2, -2},
      {EQCACHE_FIND_TIME, 1, 4},
      {EQCACHE_FIND_EVNUM, 4, 2},
      {EQCACHE_FIND_TIME | EQCACHE_FIND_EVNUM, 1, 4},  // time wins
      {EQCACHE_FIND_TIME | kSeen, 3, 0},
      {EQCACHE_FIND_EVNUM | kSeen, 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.store.FindFirstIndx(c.how), c.first) << c.how;
    EXPECT_EQ(f.store.FindLastIndx(c.how), c.last) << c.how;
    // The record forms turn both negative results, -1 and -2, into null, so a caller of these
    // cannot tell a bad `how` from an empty result.
    EXPECT_EQ(f.store.FindFirstRecord(c.how), c.first >= 0 ? f.ptrs[c.first] : nullptr);
    EXPECT_EQ(f.store.FindLastRecord(c.how), c.last >= 0 ? f.ptrs[c.last] : nullptr);
  }
}

// The search for the last record also answers 0, not 2: a later record replaces the current best
// only when its key is strictly greater, not when it is equal.
TEST(EqEventStoreSearch, EqualKeysKeepTheRecordStoredFirst) {
  Filled f({{7, 7, 9, false}, {7, 7, 9, false}, {7, 7, 9, false}});
  for (int how : {EQCACHE_FIND_TIME, EQCACHE_FIND_EVNUM}) {
    EXPECT_EQ(f.store.FindFirstIndx(how), 0);
    EXPECT_EQ(f.store.FindLastIndx(how), 0);
  }
}

// A search for the last record takes only keys above zero, and a search for the first only keys
// below the all-ones maximum. A lone record at that extreme is therefore reported as -1 although
// the cache is not empty, while the opposite search still finds it.
TEST(EqEventStoreSearch, ExtremeKeysAreNeverTaken) {
  Filled f({{0, 0, 0, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false}});
  EXPECT_EQ(f.store.FindLastIndx(EQCACHE_FIND_EVNUM), 1);
  EXPECT_EQ(f.store.FindFirstIndx(EQCACHE_FIND_EVNUM), 0);
  Filled zero({{0, 0, 0, false}});
  EXPECT_EQ(zero.store.FindLastIndx(EQCACHE_FIND_EVNUM), -1);
  EXPECT_EQ(zero.store.FindLastIndx(EQCACHE_FIND_TIME), -1);
  EXPECT_EQ(zero.store.FindFirstIndx(EQCACHE_FIND_TIME), 0);
  Filled top({{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false}});
  EXPECT_EQ(top.store.FindFirstIndx(EQCACHE_FIND_EVNUM), -1);
  EXPECT_EQ(top.store.FindFirstIndx(EQCACHE_FIND_TIME), -1);
  EXPECT_EQ(top.store.FindLastIndx(EQCACHE_FIND_TIME), 0);
}

TEST(EqEventStoreSearch, AllSeenHidesEverythingFromNotSeenSearches) {
  Filled f({{1, 0, 10, true}, {2, 0, 5, true}});
  EXPECT_EQ(f.store.FindFirstIndx(EQCACHE_FIND_EVNUM | kSeen), -1);
  EXPECT_EQ(f.store.FindLastIndx(EQCACHE_FIND_TIME | kSeen), -1);
  // Without the not-seen bit the marks are ignored, so event 5 at position 1 is found although it
  // has been seen.
  EXPECT_EQ(f.store.FindFirstIndx(EQCACHE_FIND_EVNUM), 1);
  f.store.lock();
  f.store.ClenAllSeen();
  f.store.unlock();
  EXPECT_EQ(f.store.FindFirstIndx(EQCACHE_FIND_EVNUM | kSeen), 1);
  EXPECT_EQ(f.ptrs[0]->flags, 0);
}

TEST(EqEventStoreSearch, EmptyCacheFindsNothing) {
  TestStore c(10);
  EXPECT_EQ(c.FindFirstIndx(EQCACHE_FIND_TIME), -1);
  EXPECT_EQ(c.FindLastIndx(EQCACHE_FIND_EVNUM), -1);
  // A missing key is reported as -2 even on an empty cache, ahead of the -1 for nothing found.
  EXPECT_EQ(c.FindFirstIndx(0), -2);
  EXPECT_EQ(c.FindNextIndx(1), -1);
  EXPECT_EQ(c.FindPrevIndx(time_stamp{1, 1}), -1);
  EXPECT_EQ(c.FindRecord(time_stamp{1, 1}), nullptr);
  EXPECT_EQ(c.FindRecord(1), nullptr);
  // The 9s are markers: a getter that fails returns true and leaves the caller's variable as it
  // was.
  time_stamp t{9, 9};
  int ev = 9;
  EXPECT_TRUE(c.get_first_time(&t));
  EXPECT_TRUE(c.get_last_time(&t));
  EXPECT_TRUE(c.get_first_eventnum(&ev));
  EXPECT_TRUE(c.get_last_eventnum(&ev));
  EXPECT_EQ(t.timeup, 9u);
  EXPECT_EQ(ev, 9);
}

TEST(EqEventStoreSearch, FirstAndLastTimeAndNumber) {
  Filled f({{20, 1, 7, true}, {10, 2, 9, false}, {30, 3, 3, false}});
  time_stamp t{};
  int ev = 0;
  ASSERT_FALSE(f.store.get_first_time(&t));
  EXPECT_EQ(t.timeup, 10u);
  EXPECT_EQ(t.timelow, 2u);
  ASSERT_FALSE(f.store.get_last_time(&t));
  EXPECT_EQ(t.timeup, 30u);
  ASSERT_FALSE(f.store.get_first_eventnum(&ev));
  EXPECT_EQ(ev, 3);
  ASSERT_FALSE(f.store.get_last_eventnum(&ev));
  EXPECT_EQ(ev, 9);
  // A null output pointer is accepted, and the return value still tells whether there was a record
  // to report.
  EXPECT_FALSE(f.store.get_first_time(nullptr));
  EXPECT_FALSE(f.store.get_last_eventnum(nullptr));
}

// --------------------------------------------------------------- next and previous

TEST(EqEventStoreSearch, NextAndPreviousByEventNumber) {
  // index:        0       1       2       3       4
  Filled f({{1, 0, 10, true},
            {1, 0, 20, false},
            {1, 0, 15, false},
            {1, 0, 15, false},
            {1, 0, 0xFFFFFFF0u, false}});
  // Distances are signed 32-bit differences, so numbers compare correctly across the wrap. For 12,
  // the next is 15 (3 above) and the previous is 10 (2 below), nearer than 0xFFFFFFF0, which is 28
  // below. The seen mark plays no part: position 0 is seen and is still returned.
  struct Case {
    int ev;
    int next, prev;
  } cases[] = {
      {10, 2, 4},   // 15 stored first of the two; prev wraps to 0xFFFFFFF0 (diff 26)
      {15, 1, 0},   // equal number ignored
      {20, -1, 2},  // 0xFFFFFFF0 - 20 is negative as signed: not next
      {12, 2, 0},
      {-20, 4, -1},  // 0xFFFFFFEC: 0xFFFFFFF0 is 4 above; 10 is 30 above, but 0xFFFFFFF0 closer
      {-16, 0, -1},  // equal to 0xFFFFFFF0; next is 10 (26 above)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.store.FindNextIndx(c.ev), c.next) << c.ev;
    EXPECT_EQ(f.store.FindPrevIndx(c.ev), c.prev) << c.ev;
    EXPECT_EQ(f.store.FindNextRecord(c.ev), c.next >= 0 ? f.ptrs[c.next] : nullptr);
    EXPECT_EQ(f.store.FindPrevRecord(c.ev), c.prev >= 0 ? f.ptrs[c.prev] : nullptr);
  }
}

TEST(EqEventStoreSearch, NextAndPreviousByTimeAcrossSeconds) {
  // index:          0               1               2                3
  Filled f({{100, 999999, 1, true}, {101, 0, 2, false}, {101, 0, 3, false}, {5000, 0, 4, false}});
  // Seconds and microseconds count as one time: from 101.000000 the previous record is 100.999999,
  // one microsecond back across the second. From 101.000001 positions 1 and 2 are equally near,
  // and the first stored is taken.
  struct Case {
    time_stamp ts;
    int next, prev;
  } cases[] = {
      {{100, 999998}, 0, -1}, {{100, 999999}, 1, -1},  // equal time ignored; 1 and 2 tie: first
                                                       // stored
      {{101, 0}, 3, 0},       {{101, 1}, 3, 1},       {{0, 0}, 0, -1},
      {{9999, 0}, -1, 3},  // no upper bound on the distance
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.store.FindNextIndx(c.ts), c.next) << c.ts.timeup << "." << c.ts.timelow;
    EXPECT_EQ(f.store.FindPrevIndx(c.ts), c.prev) << c.ts.timeup << "." << c.ts.timelow;
    EXPECT_EQ(f.store.FindNextRecord(c.ts), c.next >= 0 ? f.ptrs[c.next] : nullptr);
    EXPECT_EQ(f.store.FindPrevRecord(c.ts), c.prev >= 0 ? f.ptrs[c.prev] : nullptr);
  }
}

TEST(EqEventStoreSearch, ExactSearchesReturnTheFirstStoredMatch) {
  Filled f({{100, 0, 7, false}, {150, 0, 7, false}, {120, 0, 8, false}});
  EXPECT_EQ(f.store.FindRecord(7), f.ptrs[0]);
  EXPECT_EQ(f.store.FindRecord(8), f.ptrs[2]);
  EXPECT_EQ(f.store.FindRecord(9), nullptr);
  // Both 100 and 120 are within 101 s of 121; the first stored wins although
  // the other is closer.
  EXPECT_EQ(f.store.FindRecord(time_stamp{121, 0}), f.ptrs[0]);
  // The record at 100 s is 150 s away and out of tolerance, so the first stored match is the one
  // at 150 s, exactly 100 s away. The record at 120 s is 130 s off.
  EXPECT_EQ(f.store.FindRecord(time_stamp{250, 0}), f.ptrs[1]);
}

// --------------------------------------------------------------- channels

TEST(EqEventStoreChannels, LookupByNameInRecordsFoundByNumberOrTime) {
  Filled f({{100, 0, 7, false}, {200, 0, 8, false}});
  f.ptrs[0]->entry = {entry("A", 1), entry("B", 2), entry("A", 3)};
  f.ptrs[1]->entry = {entry("A", 4)};
  char a[] = "A", b[] = "B", c[] = "C", empty[] = "", lower[] = "a";
  TestStore& s = f.store;
  EXPECT_EQ(s.FindChannel(f.ptrs[0], a), f.ptrs[0]->entry[0]);  // first of two
  EXPECT_EQ(s.FindChannel(f.ptrs[0], lower), nullptr);          // case-sensitive
  EXPECT_EQ(s.FindChannel(f.ptrs[0], c), nullptr);
  EXPECT_EQ(s.FindChannel(static_cast<eq_data_cache_record*>(nullptr), a), nullptr);
  EXPECT_EQ(s.FindChannel(f.ptrs[0], nullptr), nullptr);
  EXPECT_EQ(s.FindChannel(8, a), f.ptrs[1]->entry[0]);
  EXPECT_EQ(s.FindChannel(7, b), f.ptrs[0]->entry[1]);
  EXPECT_EQ(s.FindChannel(9, a), nullptr);
  EXPECT_EQ(s.FindChannel(7, empty), nullptr);
  EXPECT_EQ(s.FindChannel(7, nullptr), nullptr);
  // The record at 200 s is within the 101 s tolerance as well, but the one at 100 s was stored
  // first, so the name is looked up there.
  EXPECT_EQ(s.FindChannel(time_stamp{100, 0}, b), f.ptrs[0]->entry[1]);
  EXPECT_EQ(s.FindChannel(time_stamp{100, 0}, empty), nullptr);
  // The nearest record is 799 s away, so no record is found and the name lookup has nothing to
  // work on.
  EXPECT_EQ(s.FindChannel(time_stamp{999, 0}, a), nullptr);

  // Here the two kinds of miss stay apart: -1 means the record has no such name, -2 that the
  // arguments are unusable, such as position 2 in a store of two, or an empty or null name.
  // FindChannel answers null for both.
  struct Case {
    int where;
    char* name;
    int want;
  } cases[] = {{0, a, 0},  {0, b, 1},   {0, c, -1},     {1, a, 0},
               {2, a, -2}, {-1, a, -2}, {0, empty, -2}, {0, nullptr, -2}};
  for (const Case& k : cases)
    EXPECT_EQ(s.find_by_name(k.where, k.name), k.want)
        << k.where << " " << (k.name ? k.name : "null");
  EXPECT_EQ(s.find_by_name(f.ptrs[0], b), 1);
  EXPECT_EQ(s.find_by_name(f.ptrs[0], c), -1);
  EXPECT_EQ(s.find_by_name(static_cast<eq_data_cache_record*>(nullptr), a), -2);
  EXPECT_EQ(s.find_by_name(f.ptrs[0], empty), -2);
}

// --------------------------------------------------------------- adding and removing

TEST(EqEventStoreAdd, AddingClearsFlagsAndRefusesNull) {
  EqEventStore c(3);
  c.lock();
  EXPECT_TRUE(c.AddRecord(nullptr));
  eq_data_cache_record* r = rec(1, 0, 1);
  r->flags = 0x7FFF;
  EXPECT_FALSE(c.AddRecord(r));
  EXPECT_EQ(r->flags, 0);
  c.unlock();
  EXPECT_EQ(c.GetNRecords(true), 1);
}

// Age is judged by time, not by arrival: the record at 10 s goes although the one at 30 s was
// stored first, and being seen neither protects nor condemns it.
TEST(EqEventStoreAdd, FullCacheEvictsTheOldestByTimeSeenOrNot) {
  Filled f({{30, 0, 1, false}, {10, 0, 2, true}, {20, 0, 3, false}}, 3);
  EXPECT_TRUE(f.store.IsFull());
  f.store.lock();
  // The victim is chosen among the records already stored, so the newcomer at 5 s survives
  // although it is older than the rest, and it takes the last position.
  eq_data_cache_record* r4 = rec(5, 0, 4);  // older than all, still appended
  EXPECT_FALSE(f.store.AddRecord(r4));
  EXPECT_EQ(f.store.GetNRecords(false), 3);
  EXPECT_EQ(f.store.FindRecord(2), nullptr);
  EXPECT_EQ(f.store.FindFirstIndx(EQCACHE_FIND_TIME), 2);  // order kept: 1, 3, 4
  EXPECT_EQ(f.store.FindFirstRecord(EQCACHE_FIND_TIME), r4);
  EXPECT_EQ(f.store.FindLastIndx(EQCACHE_FIND_TIME), 0);
  f.store.unlock();
}

// Three records at depth 2 do not count as full, yet each add still evicts one. The count
// therefore stays at 3 and does not shrink to the new depth.
TEST(EqEventStoreAdd, LoweredDepthIsNotFullButKeepsTheCount) {
  Filled f({{1, 0, 1, false}, {2, 0, 2, false}, {3, 0, 3, false}}, 3);
  EXPECT_TRUE(f.store.IsFull());
  EXPECT_FALSE(f.store.SetDepth(2));
  EXPECT_FALSE(f.store.IsFull());
  f.store.lock();
  EXPECT_FALSE(f.store.AddRecord(rec(4, 0, 4)));
  EXPECT_EQ(f.store.GetNRecords(false), 3);
  EXPECT_EQ(f.store.FindRecord(1), nullptr);
  EXPECT_FALSE(f.store.AddRecord(rec(5, 0, 5)));
  EXPECT_EQ(f.store.GetNRecords(false), 3);
  EXPECT_EQ(f.store.FindRecord(2), nullptr);
  f.store.unlock();
}

TEST(EqEventStoreAdd, ZeroDepthRefusesAndLeavesTheRecordToTheCaller) {
  for (int depth : {0, -3}) {
    EqEventStore c(depth);
    eq_data_cache_record* r = rec(1, 0, 1);
    c.lock();
    EXPECT_TRUE(c.AddRecord(r)) << depth;
    c.unlock();
    EXPECT_TRUE(c.IsEmpty());
    // A refused record still belongs to the caller, so it must be deleted here or it would leak.
    delete r;
  }
}

TEST(EqEventStoreRemove, ByPositionKeepsTheOrderOfTheRest) {
  Filled f({{1, 0, 1, false}, {2, 0, 2, false}, {3, 0, 3, false}});
  f.ptrs[1]->entry = {entry("A"), entry("B")};
  // Valid positions are 0 to 2. Both calls just outside that range return true and leave the count
  // at 3.
  EXPECT_TRUE(f.store.RemRecord(-1, false));
  EXPECT_TRUE(f.store.RemRecord(3, false));
  EXPECT_EQ(f.store.GetNRecords(false), 3);
  EXPECT_FALSE(f.store.RemRecord(1, true));
  EXPECT_EQ(f.store.GetNRecords(false), 2);
  EXPECT_EQ(f.store.FindFirstRecord(EQCACHE_FIND_EVNUM), f.ptrs[0]);
  // The former position 2 has moved down to 1, so positions a caller remembers from before a
  // removal are stale.
  EXPECT_EQ(f.store.FindLastIndx(EQCACHE_FIND_EVNUM), 1);
  EXPECT_EQ(f.store.FindRecord(2), nullptr);
}

TEST(EqEventStoreRemove, ByPointer) {
  Filled f({{1, 0, 1, false}, {2, 0, 2, false}});
  // It has the same time and number as the first stored record, so its refusal shows that records
  // are matched by address and not by content.
  eq_data_cache_record* stranger = rec(1, 0, 1);
  EXPECT_TRUE(f.store.RemRecord(static_cast<eq_data_cache_record*>(nullptr), true));
  EXPECT_TRUE(f.store.RemRecord(stranger, true));
  EXPECT_FALSE(f.store.RemRecord(f.ptrs[0], true));
  EXPECT_TRUE(f.store.RemRecord(f.ptrs[0], false));  // already gone
  EXPECT_FALSE(f.store.RemRecord(f.ptrs[1], false));
  EXPECT_TRUE(f.store.IsEmpty());
  EXPECT_TRUE(f.store.RemRecord(stranger, false));  // empty cache
  delete stranger;
}

// Removals from the front, the back and the middle, emptying and
// refilling, against a plain vector of the same records: the positions the
// searches report and both counts must follow the model at every step.
TEST(EqEventStoreRemove, AnyMixOfRemovalsKeepsTheArrivalOrder) {
  // Adds happen only below this depth, so the store does not evict on its own and the model needs
  // no eviction rule.
  const int kDepth = 64;
  TestStore store(kDepth);
  std::vector<uint32_t> model;  // event numbers in arrival order
  uint32_t next_ev = 1;
  unsigned seed = 12345;
  // A fixed seed makes a failing step repeat on the next run. The unsigned arithmetic wraps by
  // definition, and the upper bits are used because the low bits of such a generator repeat with
  // short periods.
  auto rnd = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  store.lock();
  for (int step = 0; step < 4000; step++) {
    unsigned op = rnd(10);
    if (model.empty() || (op < 5 && static_cast<int>(model.size()) < kDepth)) {
      ASSERT_FALSE(store.AddRecord(rec(next_ev, 0, next_ev)));
      model.push_back(next_ev++);
    } else {
      // Values 5 and 6 remove the front, 7 the back, and 8 and 9 a random position. At full depth
      // 0 to 4 land here too and remove the front.
      size_t pos = op < 7 ? 0 : op < 8 ? model.size() - 1 : rnd(static_cast<unsigned>(model.size()));
      ASSERT_FALSE(store.RemRecord(static_cast<int>(pos), false));
      model.erase(model.begin() + static_cast<long>(pos));
    }
    // This happens at steps 250, 750 and so on up to 3750, so the store is refilled after being
    // drained from the front eight times.
    if (step % 500 == 250) {  // empty it now and then
      while (!model.empty()) {
        ASSERT_FALSE(store.RemRecord(0, false));
        model.erase(model.begin());
      }
    }
    ASSERT_EQ(store.GetNRecords(false), static_cast<int>(model.size()));
    ASSERT_EQ(store.PeekNRecords(), static_cast<int>(model.size()));
    // Numbers rise in arrival order, so the nearest one above model[i] - 1 is model[i] itself, and
    // the search must report exactly position i.
    for (size_t i = 0; i < model.size(); i++)
      ASSERT_EQ(store.FindNextIndx(model[i] - 1), static_cast<int>(i)) << "step " << step;
  }
  store.unlock();
}

// A record taken out for reading without the lock leaves the cache as a
// removed one does, stays whole while the caller holds it, and once given
// back is what the next records are made of, as a removed one would be.
TEST(EqEventStoreRemove, TakenRecordLeavesAtOnceAndComesBackAsSpare) {
  Filled f({{1, 0, 1, false}, {2, 0, 2, false}, {3, 0, 3, false}});
  f.ptrs[1]->entry = {entry("A", 5), nullptr};
  eq_data_cache_record* stranger = rec(2, 0, 2);
  f.store.lock();
  EXPECT_TRUE(f.store.TakeRecord(nullptr));
  EXPECT_TRUE(f.store.TakeRecord(stranger));
  eq_data_cache_record* taken = f.ptrs[1];
  ASSERT_FALSE(f.store.TakeRecord(taken));
  EXPECT_TRUE(f.store.TakeRecord(taken));  // gone already
  EXPECT_EQ(f.store.GetNRecords(false), 2);
  EXPECT_EQ(f.store.PeekNRecords(), 2);
  EXPECT_EQ(f.store.FindFirstRecord(EQCACHE_FIND_EVNUM), f.ptrs[0]);
  EXPECT_EQ(f.store.FindLastRecord(EQCACHE_FIND_EVNUM), f.ptrs[2]);
  f.store.unlock();

  // Read without the lock, as the caller does.
  EqEventStore::PrefetchRecords(&taken, 1);
  EXPECT_EQ(taken->event_number, 2u);
  ASSERT_EQ(taken->entry.size(), 2u);
  EXPECT_STREQ(taken->entry[0]->name, "A");
  EXPECT_EQ(taken->entry[0]->data->data->get_int(0), 5);
  eq_data_cache_entry* kept = taken->entry[0];

  f.store.lock();
  eq_data_cache_record* const back[] = {taken, nullptr};
  f.store.KeepSpares(back, 2);
  EXPECT_EQ(f.store.GetNRecords(false), 2);
  EXPECT_EQ(f.store.make_record(), taken);
  EXPECT_TRUE(taken->entry.empty());
  eq_data_cache_entry* made = f.store.make_entry("B", 7, 8);
  EXPECT_EQ(made, kept);
  EXPECT_STREQ(made->name, "B");
  EXPECT_EQ(made->data->dtype, 7);
  EXPECT_EQ(made->data->devtype, 8);
  EXPECT_EQ(made->data->data->type(), DATA_NULL);
  f.store.unlock();
  EqEventStore::free_entry(made);
  delete taken;
  delete stranger;
}

// A full cache emptied in one go keeps every record it held for the records
// made after it, however deep it is, rather than freeing them to allocate
// as many again. A spare is told from a new record by the room its entry
// list kept.
TEST(EqEventStoreRemove, EmptiedDeepCacheKeepsEveryRecordAsSpare) {
  const int kDepth = 1000;
  const size_t kRoom = 7;
  std::vector<Rec> recs;
  for (uint32_t i = 1; i <= kDepth; i++) recs.push_back({i, 0, i, false});
  Filled f(recs, kDepth);
  for (eq_data_cache_record* r : f.ptrs) r->entry.reserve(kRoom);
  f.store.lock();
  while (f.store.GetNRecords(false) > 0) ASSERT_FALSE(f.store.RemRecord(0, false));
  std::vector<eq_data_cache_record*> made;
  for (int i = 0; i < kDepth; i++) {
    made.push_back(f.store.make_record());
    ASSERT_EQ(made.back()->entry.capacity(), kRoom) << "record " << i << " was not a spare";
  }
  made.push_back(f.store.make_record());  // the spares are used up: a new one
  EXPECT_EQ(made.back()->entry.capacity(), 0u);
  f.store.unlock();
  for (eq_data_cache_record* r : made) delete r;
}

// Spares go out in the order they came back, through every growth of the
// queue and every time its room in front is taken back: checked against a
// deque over a long mix of appends and takes.
TEST(SpareQueue, HandsOutInTheOrderGivenThroughGrowthAndReuse) {
  SpareQueue<int> q;
  std::deque<int> model;
  unsigned seed = 12345;
  int next = 0;
  for (int step = 0; step < 20000; step++) {
    seed = seed * 1103515245u + 12345u;
    // Phases that grow, hold steady and drain the queue.
    const unsigned push_in_8 = (step / 2000) % 3 == 0 ? 6 : (step / 2000) % 3 == 1 ? 4 : 2;
    if ((seed >> 16) % 8 < push_in_8 || model.empty()) {
      ASSERT_TRUE(q.push_back(next));
      model.push_back(next++);
    } else {
      ASSERT_EQ(q.front(), model.front()) << "step " << step;
      q.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(q.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(q[model.size() - 1], model.back());
    }
  }
  ASSERT_EQ(static_cast<size_t>(q.end() - q.begin()), model.size());
  EXPECT_TRUE(std::equal(q.begin(), q.end(), model.begin()));
}

// The ingestion fills again the spare given back longest ago, records and
// their entries alike: the thread that gave it back read it longest ago.
TEST(EqEventStoreRemove, SparesAreFilledAgainOldestFirst) {
  const int kDepth = 300;
  std::vector<Rec> recs;
  for (uint32_t i = 1; i <= kDepth; i++) recs.push_back({i, 0, i, false});
  Filled f(recs, kDepth);
  for (eq_data_cache_record* r : f.ptrs) r->entry = {entry("A")};
  std::vector<eq_data_cache_entry*> entries;
  for (eq_data_cache_record* r : f.ptrs) entries.push_back(r->entry[0]);
  f.store.lock();
  std::vector<eq_data_cache_record*> made;
  std::vector<eq_data_cache_entry*> made_entries;
  // Takes between the removals, so that the order holds while the spares
  // are both given back and taken.
  for (int i = 0; i < kDepth; i++) {
    ASSERT_FALSE(f.store.RemRecord(0, false));
    if (i % 3 == 2) {
      made.push_back(f.store.make_record());
      made_entries.push_back(f.store.make_entry("B", 1, 2));
    }
  }
  while (made.size() < f.ptrs.size()) {
    made.push_back(f.store.make_record());
    made_entries.push_back(f.store.make_entry("B", 1, 2));
  }
  f.store.unlock();
  EXPECT_EQ(made, f.ptrs);
  EXPECT_EQ(made_entries, entries);
  for (eq_data_cache_record* r : made) delete r;
  for (eq_data_cache_entry* e : made_entries) EqEventStore::free_entry(e);
}

TEST(EqEventStoreRemove, EntriesAndCleaning) {
  Filled f({{1, 0, 1, false}});
  eq_data_cache_record* r = f.ptrs[0];
  eq_data_cache_entry* slow = entry("", 33, 33, false);
  // The block passes to the entry: the test does not free it, and clean_record has to release it
  // together with the entry.
  slow->data->slblock = static_cast<kor5_daq_slow_data_header*>(malloc(12));
  r->entry = {entry("A"), entry("B"), entry("C"), slow, nullptr};
  eq_data_cache_entry* b = r->entry[1];
  // This entry shares the name of `b` but not its address, so RemEntry must refuse it.
  eq_data_cache_entry* stranger = entry("B");
  EXPECT_TRUE(f.store.RemEntry(nullptr, b));
  EXPECT_TRUE(f.store.RemEntry(r, nullptr));
  EXPECT_TRUE(f.store.RemEntry(r, stranger));
  EXPECT_FALSE(f.store.RemEntry(r, b));
  ASSERT_EQ(r->entry.size(), 4u);
  EXPECT_STREQ(r->entry[0]->name, "A");
  EXPECT_STREQ(r->entry[1]->name, "C");
  EXPECT_TRUE(f.store.RemEntry(r, b));
  // The stranger did not join a record, so the test releases it itself; the null call shows that
  // free_entry accepts null.
  EqEventStore::free_entry(stranger);
  EqEventStore::free_entry(nullptr);

  f.store.clean_record(nullptr, true);
  f.store.clean_record(r, true);  // null entries and slow blocks are fine
  EXPECT_TRUE(r->entry.empty());
  // Cleaning a record drops its entries but leaves the record itself in the store; CleanCache is
  // what removes the records.
  EXPECT_EQ(f.store.GetNRecords(true), 1);
  f.store.CleanCache();
  EXPECT_TRUE(f.store.IsEmpty());
  f.store.CleanCache();
}

// --------------------------------------------------------------- printing

TEST(EqEventStorePrint, EntriesRecordsAndTheWholeCache) {
  Filled f({{1700000000, 25, 77, false}, {5, 6, 8, false}});
  eq_data_cache_entry* bare = entry("NOPAY");
  // The container is reached through the wrapper, so it has to be deleted first. Clearing the
  // pointer then leaves an entry with no payload at all.
  delete bare->data->data;
  delete bare->data;
  bare->data = nullptr;
  f.ptrs[0]->entry = {entry("BPM.X", 1, 5), entry("", 33, 33, false), bare};
  // An entry without payload prints nothing, not even a newline, so in the whole-cache text
  // "Entry[2]" runs straight into "[1]RECORD". A record without entries ends in a blank line
  // instead.
  struct Case {
    const char* what;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"entry with container", [&] { f.store.PrintEntry(f.ptrs[0]->entry[0]); },
       "Chan: BPM.X Device: 5 Dtype: 1 type:3\n"},
      {"entry without container", [&] { f.store.PrintEntry(f.ptrs[0]->entry[1]); },
       "Chan:  Device: 33 Dtype: 33 type:not set\n"},
      {"entry without payload", [&] { f.store.PrintEntry(bare); }, ""},
      {"null entry", [&] { f.store.PrintEntry(nullptr); }, ""},
      {"null record", [&] { f.store.PrintRecord(nullptr); }, ""},
      {"record without entries", [&] { f.store.PrintRecord(f.ptrs[1]); },
       "RECORD: Time:5:6 Event#:8 Entries:0\n\n"},
      {"record with entries", [&] { f.store.PrintRecord(f.ptrs[0]); },
       "RECORD: Time:1700000000:25 Event#:77 Entries:3\n"
       "Entry[0]Chan: BPM.X Device: 5 Dtype: 1 type:3\n"
       "Entry[1]Chan:  Device: 33 Dtype: 33 type:not set\n"
       "Entry[2]"},
      {"whole cache", [&] { f.store.PrintAll(true); },
       "DAQ CACHE\n"
       "[0]RECORD: Time:1700000000:25 Event#:77 Entries:3\n"
       "Entry[0]Chan: BPM.X Device: 5 Dtype: 1 type:3\n"
       "Entry[1]Chan:  Device: 33 Dtype: 33 type:not set\n"
       "Entry[2]"
       "[1]RECORD: Time:5:6 Event#:8 Entries:0\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(aftest::capture_stdout(c.fn), c.want) << c.what;
  EqEventStore empty(3);
  // An empty cache still prints its heading, followed by a blank line.
  EXPECT_EQ(aftest::capture_stdout([&] { empty.PrintAll(false); }), "DAQ CACHE\n\n");
}

}  // namespace

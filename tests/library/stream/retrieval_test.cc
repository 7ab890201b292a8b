// Retrieval out of the stream client's cache: every selection mode, the
// removal bit, seen marks, named channels, the copies handed out, and the
// result bits with the receiver stopped, running and ended.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eq_daq_data.h"
#include "kor5_evutl.h"
#include "stream_server_script.h"
#include "stream_test_util.h"
#include "test_support.h"

using streamtest::copy_evnum;
using streamtest::ts;

namespace {

// Puts events and hand-made records into the cache of an EqDAQdata and takes them back through the
// get_monitor() overloads, checking the result bits, the copies and what stays in the cache. The
// fixture tests start from the same four records with no receiver started; the live test gets the
// same four events over a loopback stream. A found record comes back as a vector of copies, which
// the test reads and then gives to free_monitor_data(). Direct use of the store goes between its
// lock() and unlock(), whereas get_monitor() is called without that lock held. The order of calls
// within a test matters, because a retrieval marks its record seen or removes it.
typedef std::vector<EqData_dtype*> Copies;

// The length of 4 is what later checks use to recognise channel B.
const float kWave[4] = {0.5f, 1.5f, 2.5f, 3.5f};

// Channel A is added first and holds the event number, so the first copy of event 5 reads 5.0. The
// last argument of the waveform call, 3, is expected back as the devtype of the copy of B.
std::vector<char> event_bytes(uint32_t ev, uint32_t sec, bool with_b) {
  Kor5EventBuilder b;
  b.begin(ev, ts(sec));
  b.add_scalar("A", static_cast<float>(ev));
  if (with_b) b.add_float_waveform("B", kWave, 4, 3);
  return b.finish();
}

// Every test gets a new object and a new SetUp(), so marks and removals do not carry over. Because
// the orders differ, a wrong key shows up as a wrong event: the first record is 5 by time but 3 by
// number, the last is 7 by time but 9 by number.
class RetrievalTest : public ::testing::Test {
 protected:
  // Four records whose storage, time and event-number orders all differ:
  // stored 5, 3, 9, 7; by time 5 (1000 s), 9 (1500 s), 3 (2000 s), 7
  // (3000 s). Record 9 has no channel B.
  void SetUp() override {
    add_event(5, 1000, true);
    add_event(3, 2000, true);
    add_event(9, 1500, false);
    add_event(7, 3000, true);
    // A failed ASSERT inside add_event() leaves only that helper, but gtest skips the test body
    // after any fatal failure during SetUp().
    ASSERT_EQ(4, d.get_number_of_entries());
  }

  void add_event(uint32_t ev, uint32_t sec, bool with_b) {
    // This buffer is gone when the helper returns, so nothing in the store may depend on it
    // afterwards.
    std::vector<char> bytes = event_bytes(ev, sec, with_b);
    DAQEqEventStore* c = d.get_cache();
    c->lock();
    int r = c->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(bytes.data()), nullptr, 0);
    c->unlock();
    // Checked after unlock(), since a failing ASSERT returns at once and would otherwise leave the
    // store locked.
    ASSERT_EQ(0, r);
  }

  // Adds a record built by hand (the cache owns it then).
  void add_record(eq_data_cache_record* rec) {
    DAQEqEventStore* c = d.get_cache();
    c->lock();
    ASSERT_FALSE(c->AddRecord(rec));
    c->unlock();
  }

  // The record with event number `ev` and its seen bit (-1: not there).
  int seen_flag(int ev) {
    DAQEqEventStore* c = d.get_cache();
    c->lock();
    eq_data_cache_record* r = c->FindRecord(ev);
    // EQCACHE_FIND_NOTSEEN has two uses: in a selection mode it asks for unseen records, but in a
    // record's flags it is set once the record has been seen. The result is therefore the bit
    // itself for seen, 0 for present but unseen, and -1 for absent. The flags are read before
    // unlock(), while the pointer is still protected.
    int f = r ? (r->flags & EQCACHE_FIND_NOTSEEN) : -1;
    c->unlock();
    return f;
  }

  // The first argument is the cache depth. 100 leaves room for the four records and for those that
  // tests add, so the cache is not full unless a test lowers the depth.
  EqDAQdata d{100, 0};
};

// An evnum of 0 stands for no number given. A time needs the separate with_tm, because tsec is
// turned into a time stamp in every case and only the pointer tells the call whether one was
// given.
struct SelectCase {
  const char* name;
  int evnum;
  bool with_tm;
  uint32_t tsec;
  int how;
  int want_result;
  long long want_ev;  // -1: nothing copied
};

// The receiver never ran here: every result carries DAQ_MON_NO_RECEIVER.
const int NR = DAQ_MON_NO_RECEIVER;
// The result is a sum of bits, so an expected value is built by adding each bit once; a test with
// a running receiver leaves NR out.
const int FOUND = DAQ_MON_DATA + NR;
const int MISS = DAQ_MON_NOT_FOUND + NR;

// NEXT and PREV follow the order of the key given, not the storage order: after number 5 comes 7,
// while after 1000 s comes record 9 at 1500 s. An exact time allows some distance: 2100 s still
// finds the record at 2000 s, but 5000 s finds nothing although 3000 s is the nearest.
TEST_F(RetrievalTest, SelectionModesPickTheRecordTheirBitsSay) {
  // FIRST and LAST need a key bit in the mode and find nothing without one; EXACT, NEXT and PREV
  // take their key from the number or time passed. When FIRST and EXACT are both set, FIRST
  // decides, so number 9 is ignored and record 3 comes back.
  const SelectCase cases[] = {
      {"first by time", 0, false, 0, DAQ_GET_FIRST + EQCACHE_FIND_TIME, FOUND, 5},
      {"first by event number", 0, false, 0, DAQ_GET_FIRST + EQCACHE_FIND_EVNUM, FOUND, 3},
      {"last by time", 0, false, 0, DAQ_GET_LAST + EQCACHE_FIND_TIME, FOUND, 7},
      {"last by event number", 0, false, 0, DAQ_GET_LAST + EQCACHE_FIND_EVNUM, FOUND, 9},
      {"time wins over event number", 0, false, 0,
       DAQ_GET_FIRST + EQCACHE_FIND_TIME + EQCACHE_FIND_EVNUM, FOUND, 5},
      {"first without a key", 0, false, 0, DAQ_GET_FIRST, MISS, -1},
      {"last without a key", 0, false, 0, DAQ_GET_LAST, MISS, -1},
      {"first decides over exact", 9, false, 0, DAQ_GET_FIRST + DAQ_GET_EXACT + EQCACHE_FIND_EVNUM,
       FOUND, 3},
      {"exact by event number", 9, false, 0, DAQ_GET_EXACT, FOUND, 9},
      {"exact by absent event number", 4, false, 0, DAQ_GET_EXACT, MISS, -1},
      {"exact by time", 0, true, 1500, DAQ_GET_EXACT, FOUND, 9},
      {"exact by time within tolerance", 0, true, 2100, DAQ_GET_EXACT, FOUND, 3},
      {"exact by time, none near", 0, true, 5000, DAQ_GET_EXACT, MISS, -1},
      {"exact without number or time", 0, false, 0, DAQ_GET_EXACT, MISS, -1},
      {"next by event number", 5, false, 0, DAQ_GET_NEXT, FOUND, 7},
      {"next after the last number", 9, false, 0, DAQ_GET_NEXT, MISS, -1},
      {"next by time", 0, true, 1000, DAQ_GET_NEXT, FOUND, 9},
      {"next without number or time", 0, false, 0, DAQ_GET_NEXT, MISS, -1},
      {"previous by event number", 5, false, 0, DAQ_GET_PREV, FOUND, 3},
      {"previous before the first number", 3, false, 0, DAQ_GET_PREV, MISS, -1},
      {"previous by time", 0, true, 2000, DAQ_GET_PREV, FOUND, 9},
      {"previous before the first time", 0, true, 1000, DAQ_GET_PREV, MISS, -1},
      {"no mode, event number", 3, false, 0, 0, FOUND, 3},
      {"no mode, time", 0, true, 3000, 0, FOUND, 7},
      {"no mode, nothing given: oldest by time", 0, false, 0, 0, FOUND, 5},
  };
  // All cases share one cache, and each hit marks its record seen. That does not change later
  // cases, because no mode in the table contains EQCACHE_FIND_NOTSEEN.
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    time_stamp t = ts(c.tsec);
    Copies* out = nullptr;
    eq_data_cache_record* rc = nullptr;
    int r = d.get_monitor(c.evnum, c.with_tm ? &t : nullptr, &out, nullptr, c.how, 0, &rc);
    EXPECT_EQ(c.want_result, r);
    // A miss must leave both output pointers null, so there is nothing to free before going on.
    if (c.want_ev < 0) {
      EXPECT_TRUE(out == nullptr);
      EXPECT_TRUE(rc == nullptr);
      continue;
    }
    ASSERT_TRUE(out != nullptr);
    ASSERT_FALSE(out->empty());
    EXPECT_EQ(c.want_ev, copy_evnum((*out)[0]));
    // This points to the cache's own record, not to a copy. It can be read here because the call
    // did not ask for removal and nothing else takes records out.
    ASSERT_TRUE(rc != nullptr);
    EXPECT_EQ(static_cast<uint32_t>(c.want_ev), rc->event_number);
    EXPECT_EQ(EQCACHE_FIND_NOTSEEN, rc->flags & EQCACHE_FIND_NOTSEEN);
    EqDAQdata::free_monitor_data(out);
    // Without the removal bit every record stays.
    EXPECT_EQ(4, d.get_number_of_entries());
  }
}

TEST_F(RetrievalTest, CopiesAreIndependentContainersInEntryOrder) {
  Copies* out = nullptr;
  eq_data_cache_record* rc = nullptr;
  ASSERT_EQ(FOUND, d.get_monitor(5, nullptr, &out, nullptr, DAQ_GET_EXACT, 0, &rc));
  ASSERT_EQ(2u, out->size());
  // Copies and entries can be compared index by index only because both entries of record 5 hold
  // data; entries without data are passed over and would shift the positions.
  ASSERT_EQ(2u, rc->entry.size());
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EqData_dtype* cp = (*out)[i];
    EqData_dtype* orig = rc->entry[i]->data;
    ASSERT_TRUE(cp->data != nullptr);
    EXPECT_TRUE(cp->slblock == nullptr);
    EXPECT_NE(orig, cp);
    // Both levels must be new: the EqData_dtype and the container it points to.
    EXPECT_NE(orig->data, cp->data);
    EXPECT_EQ(orig->dtype, cp->dtype);
    EXPECT_EQ(orig->devtype, cp->devtype);
    EXPECT_EQ(orig->data->type(), cp->data->type());
    EXPECT_EQ(orig->data->length(), cp->data->length());
  }
  EXPECT_FLOAT_EQ(5.0f, (*out)[0]->data->get_float(0));
  EXPECT_EQ(3, (*out)[1]->devtype);
  ASSERT_EQ(4, (*out)[1]->data->length());
  for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(kWave[k], (*out)[1]->data->get_float(k));
  // The copies outlive the record.
  d.clear_monitor();
  // From here on rc and the originals reached through it must not be used; only the copies are
  // read.
  EXPECT_FLOAT_EQ(2.5f, (*out)[1]->data->get_float(2));
  EqDAQdata::free_monitor_data(out);
}

TEST_F(RetrievalTest, RemovalBitTakesTheRecordOut) {
  Copies* out = nullptr;
  eq_data_cache_record* rc = nullptr;
  EXPECT_EQ(FOUND, d.get_monitor(9, nullptr, &out, nullptr, DAQ_GET_EXACT, DAQ_GET_REMOVE, &rc));
  EXPECT_TRUE(rc != nullptr);  // a token only: the record is gone
  EXPECT_EQ(9, copy_evnum((*out)[0]));
  EqDAQdata::free_monitor_data(out);
  EXPECT_EQ(3, d.get_number_of_entries());
  EXPECT_EQ(-1, seen_flag(9));
  // Other bits of `rem` are ignored: the record is only marked seen.
  EXPECT_EQ(FOUND, d.get_monitor(3, nullptr, nullptr, nullptr, DAQ_GET_EXACT, 0xFF, nullptr));
  EXPECT_EQ(3, d.get_number_of_entries());
  // Passing no output pointers still counts as a retrieval, so the record is marked seen although
  // nothing was handed out.
  EXPECT_EQ(EQCACHE_FIND_NOTSEEN, seen_flag(3));
}

TEST_F(RetrievalTest, NotSeenWalksTheRecordsOnceThenReportsNoMore) {
  // The arguments stay the same for the whole walk; the mark left by each call is what moves it
  // on. Once 3 is marked, the lowest unseen number is 5, then 7, then 9.
  const int how = DAQ_GET_FIRST + EQCACHE_FIND_EVNUM + EQCACHE_FIND_NOTSEEN;
  const long long order[] = {3, 5, 7, 9};
  for (long long want : order) {
    Copies* out = nullptr;
    ASSERT_EQ(FOUND, d.get_monitor(0, nullptr, &out, nullptr, how, 0, nullptr));
    EXPECT_EQ(want, copy_evnum((*out)[0]));
    EqDAQdata::free_monitor_data(out);
  }
  // All seen, receiver stopped: nothing more to come.
  EXPECT_EQ(DAQ_MON_NO_MORE + NR, d.get_monitor(0, nullptr, nullptr, nullptr, how, 0, nullptr));
  // Without NOTSEEN the seen records are still found.
  EXPECT_EQ(FOUND, d.get_monitor(0, nullptr, nullptr, nullptr, DAQ_GET_FIRST + EQCACHE_FIND_EVNUM,
                                 0, nullptr));
  // Clearing the marks starts the walk again.
  d.get_cache()->lock();
  // The walk above marked all four records, so after clearing them the lowest unseen number is 3
  // again.
  d.get_cache()->ClenAllSeen();
  d.get_cache()->unlock();
  Copies* out = nullptr;
  ASSERT_EQ(FOUND, d.get_monitor(0, nullptr, &out, nullptr, how, 0, nullptr));
  EXPECT_EQ(3, copy_evnum((*out)[0]));
  EqDAQdata::free_monitor_data(out);
}

TEST_F(RetrievalTest, NamedChannelIsCopiedAloneFromTheSelectedRecord) {
  char a[] = "A";
  char b[] = "B";
  time_stamp t = ts(1000);
  Copies* out = nullptr;
  // The record just after 1000 s is 9, and it is where A comes from.
  ASSERT_EQ(FOUND, d.get_monitor(0, &t, &out, a, DAQ_GET_NEXT, 0, nullptr));
  ASSERT_EQ(1u, out->size());
  EXPECT_EQ(9, copy_evnum((*out)[0]));
  EqDAQdata::free_monitor_data(out);
  // free_monitor_data() cannot reset the caller's pointer, so it is cleared here to keep the freed
  // vector from being taken for a new result.
  out = nullptr;
  ASSERT_EQ(FOUND,
            d.get_monitor(0, nullptr, &out, b, DAQ_GET_FIRST + EQCACHE_FIND_TIME, 0, nullptr));
  // This is the call that shows the filter: record 5 holds both A and B, yet one copy comes back.
  // Record 9 above has only A, so its size of 1 would be the same without a name.
  ASSERT_EQ(1u, out->size());
  EXPECT_EQ(4, (*out)[0]->data->length());
  EXPECT_EQ(5, copy_evnum((*out)[0]));
  EqDAQdata::free_monitor_data(out);
}

TEST_F(RetrievalTest, MissingNamedChannelLeavesTheRecordUnseen) {
  char b[] = "B";
  char none[] = "NO.SUCH";
  time_stamp t = ts(1000);
  Copies* out = nullptr;
  eq_data_cache_record* rc = nullptr;
  // The record is selected first and the channel looked up in it afterwards. Record 9 follows 1000
  // s and has no B, so the call misses and does not go on to record 3, which has one. The removal
  // asked for is not carried out either.
  EXPECT_EQ(MISS, d.get_monitor(0, &t, &out, b, DAQ_GET_NEXT, DAQ_GET_REMOVE, &rc));
  EXPECT_TRUE(out == nullptr);
  EXPECT_TRUE(rc == nullptr);
  EXPECT_EQ(0, seen_flag(9));
  EXPECT_EQ(4, d.get_number_of_entries());
  EXPECT_EQ(MISS, d.get_monitor(7, nullptr, &out, none, DAQ_GET_EXACT, 0, nullptr));
  EXPECT_EQ(0, seen_flag(7));
  // With NOTSEEN and the receiver stopped a miss reads as "no more".
  EXPECT_EQ(DAQ_MON_NO_MORE + NR,
            d.get_monitor(0, nullptr, nullptr, none,
                          DAQ_GET_FIRST + EQCACHE_FIND_TIME + EQCACHE_FIND_NOTSEEN, 0, nullptr));
}

TEST_F(RetrievalTest, OptionFormWithoutOptionsEmptiesTheCacheInTimeOrder) {
  // Null options act as first by time with removal, which is why four identical calls return four
  // different records and leave the cache empty.
  const long long order[] = {5, 9, 3, 7};
  for (long long want : order) {
    Copies* out = nullptr;
    ASSERT_EQ(FOUND, d.get_monitor(&out, nullptr, nullptr));
    EXPECT_EQ(want, copy_evnum((*out)[0]));
    EqDAQdata::free_monitor_data(out);
  }
  EXPECT_EQ(0, d.get_number_of_entries());
  // Empty and stopped: no more.
  EXPECT_EQ(DAQ_MON_NO_MORE + NR, d.get_monitor(nullptr, nullptr, nullptr));
}

TEST_F(RetrievalTest, OptionFormPassesItsFields) {
  DAQ_get_options op;
  // Zeroing makes the unset fields count as not given: here the time, and in the second call the
  // event number and the channel name.
  memset(&op, 0, sizeof op);
  op.evnum = 7;
  strcpy(op.chan, "B");
  // One field carries both the selection mode and the removal bit, which the long form of
  // get_monitor() takes as separate arguments.
  op.access = DAQ_GET_EXACT + DAQ_GET_REMOVE;
  Copies* out = nullptr;
  ASSERT_EQ(FOUND, d.get_monitor(&out, &op, nullptr));
  ASSERT_EQ(1u, out->size());
  EXPECT_EQ(7, copy_evnum((*out)[0]));
  EXPECT_EQ(4, (*out)[0]->data->length());
  EqDAQdata::free_monitor_data(out);
  EXPECT_EQ(-1, seen_flag(7));
  // By time, all channels (empty name).
  memset(&op, 0, sizeof op);
  op.time = ts(2000);
  op.access = DAQ_GET_EXACT;
  out = nullptr;
  ASSERT_EQ(FOUND, d.get_monitor(&out, &op, nullptr));
  // Record 3 has channels A and B, so two copies show that the empty name did not filter.
  EXPECT_EQ(2u, out->size());
  EXPECT_EQ(3, copy_evnum((*out)[0]));
  EqDAQdata::free_monitor_data(out);
  EXPECT_EQ(EQCACHE_FIND_NOTSEEN, seen_flag(3));
}

TEST_F(RetrievalTest, FillLevelFirstAndLast) {
  // A value that no count can have, so the check of n proves that the call wrote it.
  int n = -5;
  EXPECT_EQ(DAQ_MON_DATA + NR, d.get_monitor(&n));
  EXPECT_EQ(4, n);
  // The cast selects the fill level overload; without a place for the count the result bits are
  // still returned.
  EXPECT_EQ(DAQ_MON_DATA + NR, d.get_monitor(static_cast<int*>(nullptr)));

  time_stamp t = ts(0);
  // The pointer type chooses the key, time stamp or event number, and the second argument chooses
  // the end: 0 for the first, 1 for the last. False means success; on the empty cache below the
  // same calls return true.
  EXPECT_FALSE(d.get_monitor(&t, 0));
  EXPECT_EQ(1000u, t.timeup);
  EXPECT_FALSE(d.get_monitor(&t, 1));
  EXPECT_EQ(3000u, t.timeup);
  int ev = 0;
  EXPECT_FALSE(d.get_monitor(&ev, 0));
  EXPECT_EQ(3, ev);
  EXPECT_FALSE(d.get_monitor(&ev, 1));
  EXPECT_EQ(9, ev);

  // Full at the configured depth.
  ASSERT_FALSE(d.set_cache_depth(4));
  n = 0;
  // Four records at a depth of 4 are enough for the full bit, which is added to the data bit and
  // does not replace it.
  EXPECT_EQ(DAQ_MON_DATA + DAQ_MON_FULL + NR, d.get_monitor(&n));
  EXPECT_EQ(4, n);

  d.clear_monitor();
  n = -5;
  EXPECT_EQ(DAQ_MON_EMPTY + NR, d.get_monitor(&n));
  EXPECT_EQ(0, n);
  EXPECT_TRUE(d.get_monitor(&t, 0));
  EXPECT_TRUE(d.get_monitor(&ev, 1));
}

TEST_F(RetrievalTest, OutputNullReleasesTheCopiesAndFreeAcceptsNull) {
  eq_data_cache_record* rc = nullptr;
  // Without an output vector the record is still found and still reported through rc.
  EXPECT_EQ(FOUND, d.get_monitor(5, nullptr, nullptr, nullptr, DAQ_GET_EXACT, 0, &rc));
  EXPECT_TRUE(rc != nullptr);
  EqDAQdata::free_monitor_data(nullptr);
}

TEST_F(RetrievalTest, PrintRecordShowsTheRecord) {
  d.get_cache()->lock();
  eq_data_cache_record* rec = d.get_cache()->FindRecord(5);
  // The pointer stays usable after unlock() because no receiver is running and nothing removes the
  // record before it is printed.
  d.get_cache()->unlock();
  std::string out = aftest::capture_stdout([&] { d.print_record(rec); });
  EXPECT_NE(std::string::npos, out.find("RECORD: Time:1000:0 Event#:5 Entries:2\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Chan: A")) << out;
}

// ---------------------------------------------------------------- slow blocks

std::vector<char> slow_block() {
  Kor5SlowBuilder sb;
  sb.begin();
  Kor5SlowEntry e;
  e.name = "VAC.P1";
  e.time = ts(4000, 25);
  e.evid = 11;
  e.value = 2.0f;
  sb.add(e);
  // The entry is reused, so the second channel keeps the time and event id 11 of the first; only
  // name and value change.
  e.name = "VAC.P2";
  e.value = 3.0f;
  sb.add(e);
  return sb.finish();
}

TEST_F(RetrievalTest, SlowBlockIsCopiedWholeWithoutContainer) {
  std::vector<char> blk = slow_block();
  DAQEqEventStore* c = d.get_cache();
  c->lock();
  ASSERT_EQ(0, c->daq_data_to_cache(reinterpret_cast<kor5_daq_slow_data_header*>(blk.data()), 0));
  c->unlock();
  Copies* out = nullptr;
  ASSERT_EQ(FOUND,
            d.get_monitor(11, nullptr, &out, nullptr, DAQ_GET_EXACT, DAQ_GET_REMOVE, nullptr));
  // The block holds two channels but comes back as a single copy. It is compared byte for byte
  // after the record was removed, so it has to be complete in itself.
  ASSERT_EQ(1u, out->size());
  EqData_dtype* cp = (*out)[0];
  // This is the reverse of an event channel, which has a container and a null slblock. Code
  // reading copies has to check which of the two is set.
  EXPECT_TRUE(cp->data == nullptr);
  ASSERT_TRUE(cp->slblock != nullptr);
  EXPECT_EQ(blk.size(), static_cast<size_t>(kor5_slow_block_get_length(cp->slblock)));
  EXPECT_EQ(0, memcmp(blk.data(), cp->slblock, blk.size()));
  EXPECT_EQ(KOR5_UPD_BLOCK_2010, cp->dtype);
  EXPECT_EQ(KOR5_UPD_BLOCK_2010, cp->devtype);
  EqDAQdata::free_monitor_data(out);
}

// A record by hand at event number `ev` holding `entries`.
eq_data_cache_record* hand_record(uint32_t ev, uint32_t sec,
                                  const std::vector<eq_data_cache_entry*>& entries) {
  eq_data_cache_record* r = new eq_data_cache_record();
  r->time = ts(sec);
  r->event_number = ev;
  // No bits set, so the record starts out unseen.
  r->flags = 0;
  r->entry = entries;
  return r;
}

// The name must fit the name field of the entry. The payload may be null, which one test uses on
// purpose.
eq_data_cache_entry* hand_entry(const char* name, EqData_dtype* payload) {
  eq_data_cache_entry* e = new eq_data_cache_entry();
  strcpy(e->name, name);
  e->data = payload;
  return e;
}

// A record whose copy fails is reported, and then removed or marked seen
// as the call asks, so that the next call gets past it.
TEST_F(RetrievalTest, InvalidSlowBlockFailsTheCallAndDoesNotStayInTheWay) {
  // The hand-made record brings the count to five. With removal four are left; with the seen mark
  // all five stay and only the mark keeps the failed one out of the next search.
  struct Case {
    const char* what;
    int rem;
    int entries_after;  // records left
    int seen_after;     // seen bit of the failed record (-1: gone)
  } cases[] = {
      {"removal asked", DAQ_GET_REMOVE, 4, -1},
      {"seen mark asked", 0, 5, EQCACHE_FIND_NOTSEEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A slow block whose header claims no length at all.
    kor5_daq_slow_data_header* bad =
        static_cast<kor5_daq_slow_data_header*>(calloc(1, sizeof(kor5_daq_slow_data_header)));
    bad->pattern = KOR5_SLOW_PATTERN;
    EqData_dtype* p = new EqData_dtype();
    p->slblock = bad;
    p->data = nullptr;
    p->dtype = p->devtype = KOR5_UPD_BLOCK_2010;
    // The good entry stands before the bad one, so the failure comes after a channel that can be
    // copied. The caller must still get nothing, not a partial result.
    EqData_dtype* good = new EqData_dtype();
    good->data = new EqData;
    good->data->set_float(1.0f);
    // Stamped 0 s, as such a block's time reads: the oldest of all.
    add_record(hand_record(50, 0, {hand_entry("G", good), hand_entry("", p)}));

    // This address is never dereferenced. It shows that a failed call leaves the output pointer
    // untouched, which a null start value could not tell from being set to null.
    Copies* sentinel = reinterpret_cast<Copies*>(0x1);
    Copies* out = sentinel;
    eq_data_cache_record* rc = nullptr;
    int r = 0;
    std::string text = aftest::capture_stdout(
        [&] { r = d.get_monitor(50, nullptr, &out, nullptr, DAQ_GET_EXACT, c.rem, &rc); });
    EXPECT_EQ(DAQ_MON_FAILED + NR, r);
    EXPECT_EQ(sentinel, out);
    EXPECT_TRUE(rc == nullptr);
    EXPECT_NE(std::string::npos, text.find("Invalig length for slow data block: ")) << text;
    EXPECT_NE(
        std::string::npos,
        text.find("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ bad res\n"));
    EXPECT_NE(
        std::string::npos,
        text.find("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ delete res\n"));
    EXPECT_LT(text.find("bad res"), text.find("delete res"));
    EXPECT_EQ(c.entries_after, d.get_number_of_entries());
    EXPECT_EQ(c.seen_after, seen_flag(50));
    // The oldest record not yet seen is the next one by time now.
    out = nullptr;
    // Record 50 is stamped 0 s and would be picked again and again if it were still there unseen.
    // Removed or marked, it gives way to record 5 at 1000 s.
    r = d.get_monitor(0, nullptr, &out, nullptr,
                      DAQ_GET_FIRST + EQCACHE_FIND_TIME + EQCACHE_FIND_NOTSEEN, 0, nullptr);
    EXPECT_EQ(FOUND, r);
    EXPECT_EQ(5, out != nullptr && !out->empty() ? copy_evnum((*out)[0]) : -1);
    EqDAQdata::free_monitor_data(out);
    DAQEqEventStore* cache = d.get_cache();
    cache->lock();
    // Restores the starting state for the next case: the search above marked record 5, and record
    // 50 is still stored only when the case asked for a mark, which is when seen_after is above 0.
    cache->SetRecordSeen(false, cache->FindRecord(5));
    if (c.seen_after > 0) cache->RemRecord(cache->FindRecord(50), false);
    cache->unlock();
    ASSERT_EQ(4, d.get_number_of_entries());
  }
}

// Three of the four entries have nothing to copy: a null entry, one with null data, and one with
// neither container nor slow block. They are skipped without failing the call, unlike an invalid
// slow block, so the one good channel is returned and the record is marked seen as usual.
TEST_F(RetrievalTest, EntriesWithoutDataArePassedOver) {
  EqData_dtype* empty = new EqData_dtype();  // neither container nor slow block
  EqData_dtype* good = new EqData_dtype();
  good->data = new EqData;
  good->data->set_int(42);
  good->dtype = 2;
  good->devtype = 8;
  add_record(hand_record(
      60, 9500,
      {nullptr, hand_entry("X", nullptr), hand_entry("E", empty), hand_entry("G", good)}));
  Copies* out = nullptr;
  int r = 0;
  std::string text = aftest::capture_stdout(
      [&] { r = d.get_monitor(60, nullptr, &out, nullptr, DAQ_GET_EXACT, 0, nullptr); });
  EXPECT_EQ(FOUND, r);
  ASSERT_TRUE(out != nullptr);
  ASSERT_EQ(1u, out->size());
  EXPECT_EQ(42, (*out)[0]->data->get_int(0));
  EXPECT_EQ(2, (*out)[0]->dtype);
  EXPECT_EQ(8, (*out)[0]->devtype);
  EXPECT_NE(std::string::npos, text.find("Entry pointer NULL\n")) << text;
  EXPECT_NE(std::string::npos, text.find("NULL pointer for channel: X\n")) << text;
  EqDAQdata::free_monitor_data(out);
  EXPECT_EQ(EQCACHE_FIND_NOTSEEN, seen_flag(60));
}

TEST(RetrievalEmpty, EmptyCacheWithoutReceiverHasNoMore) {
  // No record is there at all, so the result is "no more" even though the mode does not ask for
  // unseen records. With records in the cache, the same kind of miss reads as "not found".
  EqDAQdata d(10, 0);
  EXPECT_EQ(DAQ_MON_NO_MORE + NR, d.get_monitor(0, nullptr, nullptr, nullptr,
                                                DAQ_GET_FIRST + EQCACHE_FIND_TIME, 0, nullptr));
}

// ---------------------------------------------------------------- with a receiver

TEST(RetrievalLive, ResultBitsWhileTheReceiverRunsAndAfterItEnded) {
  // Set once the application has taken every record: the end marker waits
  // for it, so that the receiver runs for as long as the checks need.
  std::atomic<bool> emptied{false};
  // The script refers to the flag above; declared before the server, the flag is also destroyed
  // after it.
  aftest::StreamServerScript srv;
  ASSERT_TRUE(srv.listening());
  std::vector<std::vector<char>> ev;
  ev.push_back(event_bytes(5, 1000, true));
  ev.push_back(event_bytes(3, 2000, true));
  ev.push_back(event_bytes(9, 1500, false));
  ev.push_back(event_bytes(7, 3000, true));
  srv.run([ev, &emptied](aftest::StreamServerScript& s) {
    s.play(ev, aftest::StreamServerScript::PlayOptions());
    // The end follows once the application has emptied the cache (the
    // first record it takes already resumes the stream).
    s.receive_until([&] { return emptied.load(); }, aftest::kWaitMs);
    s.send(aftest::make_end_marker(DAQ_END_OF_DATA));
    s.wait_client_gone(aftest::kWaitMs);
  });
  // The depth equals the number of events, so the cache is exactly full once all four have
  // arrived.
  EqDAQdata d(4, 0);
  streamtest::Reply rep(srv.port(), KOR5_DAQ_COMM_PUSH);
  ASSERT_FALSE(d.set_reply(&rep.r));
  ASSERT_FALSE(d.connect());
  ASSERT_FALSE(d.start_receiver(false));
  // The receiver fills the cache in the background, so the checks below must wait for the fourth
  // record.
  ASSERT_TRUE(aftest::wait_for([&] { return d.get_number_of_entries() == 4; }));

  int n = 0;
  EXPECT_EQ(DAQ_MON_DATA + DAQ_MON_FULL, d.get_monitor(&n));
  EXPECT_EQ(4, n);
  EXPECT_EQ(DAQ_MON_NOT_FOUND,
            d.get_monitor(0, nullptr, nullptr, nullptr, DAQ_GET_FIRST, 0, nullptr));
  char none[] = "NO.SUCH";
  EXPECT_EQ(DAQ_MON_NOT_FOUND, d.get_monitor(0, nullptr, nullptr, none,
                                             DAQ_GET_FIRST + EQCACHE_FIND_TIME, 0, nullptr));
  // These calls only mark the records, so the cache stays full and the stream is not resumed by
  // them.
  const int how = DAQ_GET_FIRST + EQCACHE_FIND_EVNUM + EQCACHE_FIND_NOTSEEN;
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(DAQ_MON_DATA, d.get_monitor(0, nullptr, nullptr, nullptr, how, 0, nullptr));
  // All seen, but more may come while the receiver runs.
  EXPECT_EQ(DAQ_MON_NOT_FOUND, d.get_monitor(0, nullptr, nullptr, nullptr, how, 0, nullptr));
  // The option form does not care about seen marks: it takes out the four records just marked,
  // oldest first.
  for (int i = 0; i < 4; i++) EXPECT_EQ(DAQ_MON_DATA, d.get_monitor(nullptr, nullptr, nullptr));
  emptied = true;

  // Empty with the receiver still running, or already past the end marker.
  int r = d.get_monitor(nullptr, nullptr, nullptr);
  // The script may send the end marker at any moment now, so three states are possible: receiver
  // running with no marker yet, marker seen but thread not yet over, and thread over. Only the
  // last one gives "no more".
  EXPECT_TRUE(r == DAQ_MON_EMPTY || r == DAQ_MON_NO_MORE + DAQ_MON_NO_RECEIVER + DAQ_MON_END ||
              r == DAQ_MON_EMPTY + DAQ_MON_END)
      << r;
  ASSERT_TRUE(aftest::wait_for([&] { return d.if_thread_is_over(); }));
  EXPECT_EQ(DAQ_MON_NO_MORE + DAQ_MON_NO_RECEIVER + DAQ_MON_END,
            d.get_monitor(nullptr, nullptr, nullptr));
  // The fill level form reports an empty cache as empty even after the end, where the retrieval
  // above says "no more".
  EXPECT_EQ(DAQ_MON_EMPTY + DAQ_MON_NO_RECEIVER + DAQ_MON_END, d.get_monitor(&n));
  EXPECT_TRUE(srv.join());
}

// Everything a copy shows of its container, as text to compare.
std::string shown(const Copies& v) {
  std::string s;
  for (const EqData_dtype* d : v) {
    const EqData* c = d->data;
    s += "[" + std::to_string(d->dtype) + "/" + std::to_string(d->devtype);
    // A copy without a container, such as a slow block, shows only its two type numbers.
    if (c != nullptr) {
      s += " t" + std::to_string(c->type()) + " n" + std::to_string(c->length()) + " e" +
           std::to_string(c->error()) + c->get_error_string() + " @" +
           std::to_string(c->get_time_sec()) + "." + std::to_string(c->get_time_usec()) + " #" +
           std::to_string(c->get_mpnum()) + " img" + std::to_string(c->get_image_length()) +
           c->get_image_comm() + (c->get_image_header() != nullptr ? "H" : "");
      for (int i = 0; i < c->length(); i++) {
        s += " " + std::to_string(c->get_float(i));
        // Appending a null char pointer to a std::string is undefined, so elements without a
        // string are left out.
        if (c->get_string(i) != nullptr) s += c->get_string(i);
      }
    }
    s += "]";
  }
  return s;
}

// Copies are made in holders that earlier copies, once freed, gave back: a
// record copied after records of other kinds shows exactly what a first copy
// in a fresh thread shows.
TEST(RetrievalReuse, CopiesInReturnedHoldersEqualFreshOnes) {
  EqDAQdata d{100, 0};
  const float wf[3] = {1.f, 2.f, 3.f};
  kor5_image_ext_frame_head fh{};
  fh.width = 2;
  fh.height = 2;
  fh.bpp = 1;
  fh.length = 4;
  const unsigned char px[4] = {1, 2, 3, 4};
  std::vector<std::vector<char>> events;
  {
    Kor5EventBuilder b;  // 1: many kinds, a channel in error
    b.begin(1, ts(1000));
    b.add_name_value("NV", {"first", "second"}, {1.f, 2.f});
    b.add_image("CAM", fh, px);
    b.add_float_waveform("WF", wf, 3, 2, 17);
    b.add_scalar("S", 4.f);
    events.push_back(b.finish());
  }
  {
    Kor5EventBuilder b;  // 2: only scalars, in the holders the first left
    b.begin(2, ts(1001));
    b.add_scalar("T", 5.f);
    b.add_scalar("U", 6.f, 0, 3);
    b.add_scalar("V", 7.f);
    b.add_scalar("W", 8.f);
    events.push_back(b.finish());
  }
  DAQEqEventStore* c = d.get_cache();
  for (std::vector<char>& e : events) {
    c->lock();
    ASSERT_EQ(c->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(e.data()), nullptr, 0), 0);
    c->unlock();
  }
  const int how = DAQ_GET_EXACT;
  // The copies are freed before the text is returned, so the next copy on the same thread can use
  // their holders. The record stays in the cache, and an exact search finds it again despite its
  // seen mark.
  auto copy_of = [&](int ev) {
    Copies* out = nullptr;
    EXPECT_EQ(d.get_monitor(ev, nullptr, &out, nullptr, how, 0, nullptr),
              DAQ_MON_DATA + DAQ_MON_NO_RECEIVER);
    std::string s = out != nullptr ? shown(*out) : "none";
    EqDAQdata::free_monitor_data(out);
    return s;
  };
  // Fresh: each record copied first thing in a thread of its own.
  std::string fresh[2];
  for (int ev = 1; ev <= 2; ev++) {
    // Each thread is joined before the next one starts, so the copies do not overlap and both
    // texts are complete before they are compared.
    std::thread t([&, ev] { fresh[ev - 1] = copy_of(ev); });
    t.join();
  }
  // If both records gave the same text, leftovers of one in the other could go unnoticed.
  ASSERT_NE(fresh[0], fresh[1]);
  // Reused: alternating on this thread, each copy in the holders of the last.
  for (int round = 0; round < 3; round++) {
    // Only the first of these copies has no earlier one on this thread. After that, leftover
    // image, string or error data of record 1 would show in record 2, and the other way round in
    // the next round.
    EXPECT_EQ(copy_of(1), fresh[0]) << round;
    EXPECT_EQ(copy_of(2), fresh[1]) << round;
  }
}

}  // namespace

// A removed record's large containers leave the cache as they are, small
// ones as copies; either way the application gets the same values, a kept
// record keeps its own, and the cache fills the entries it reuses anew.
TEST(RetrievalPayloads, LargeAndSmallWaveformsComeOutWholeKeptOrRemoved) {
  const struct {
    const char* name;
    int samples;
    int rem;
  } cases[] = {
      {"small, kept", 4, 0},
      {"small, removed", 4, DAQ_GET_REMOVE},
      {"large, kept", 4096, 0},
      {"large, removed", 4096, DAQ_GET_REMOVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EqDAQdata d{10, 0};
    auto add = [&](uint32_t ev) {
      std::vector<float> v(static_cast<size_t>(c.samples));
      for (int i = 0; i < c.samples; i++) v[i] = static_cast<float>(ev * 100000u + i);
      Kor5EventBuilder b;
      b.begin(ev, ts(1000 + ev));
      b.add_float_waveform("W", v.data(), c.samples);
      std::vector<char> bytes = b.finish();
      EqEventStore::Guard held(d.get_cache());
      return d.get_cache()->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(bytes.data()),
                                              nullptr, 0);
    };
    auto check = [&](Copies* out, uint32_t ev) {
      ASSERT_TRUE(out != nullptr);
      ASSERT_EQ(1u, out->size());
      const EqData* w = (*out)[0]->data;
      ASSERT_EQ(c.samples, w->length());
      for (int i = 0; i < c.samples; i++)
        ASSERT_EQ(static_cast<float>(ev * 100000u + i), w->get_float(i)) << i;
    };
    ASSERT_EQ(0, add(1));
    Copies* first = nullptr;
    ASSERT_EQ(FOUND, d.get_monitor(1, nullptr, &first, nullptr, DAQ_GET_EXACT, c.rem, nullptr));
    check(first, 1);
    ASSERT_EQ(0, add(2));
    Copies* second = nullptr;
    const int want_ev = c.rem ? 2 : 1;
    ASSERT_EQ(FOUND, d.get_monitor(want_ev, nullptr, &second, nullptr, DAQ_GET_EXACT,
                                   DAQ_GET_REMOVE, nullptr));
    check(second, static_cast<uint32_t>(want_ev));
    EXPECT_EQ(c.rem ? 0 : 1, d.get_number_of_entries());
    d.clear_monitor();
    check(first, 1);  // what was handed out outlives the cache
    EqDAQdata::free_monitor_data(first);
    EqDAQdata::free_monitor_data(second);
  }
}

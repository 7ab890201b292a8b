// Running out of memory while get_monitor copies a record: every allocation
// of the call in turn fails, and each time the call either fails as a
// failed copy does (DAQ_MON_FAILED, nothing handed out) or hands out the
// copies it would have made anyway.
// Nothing throws, and the sanitizer build sees no leak.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "eq_daq_data.h"
#include "failing_new.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

typedef std::vector<EqData_dtype*> Copies;

// More entries than get_monitor makes holders for ahead, of kinds whose
// copies allocate in different places: inline scalars, a waveform buffer,
// name/value texts.
std::vector<char> wide_event(uint32_t ev) {
  Kor5EventBuilder b;
  b.begin(ev, time_stamp{1700000000u + ev, 0});
  std::vector<float> wf(64);
  for (int i = 0; i < 64; i++) wf[i] = 0.5f * static_cast<float>(i);
  for (int c = 0; c < 10; c++) {
    std::string name = "SC" + std::to_string(c);
    b.add_scalar(name.c_str(), static_cast<float>(c) + 0.25f);
  }
  b.add_float_waveform("WF", wf.data(), 64);
  b.add_name_value("NV", {"a long name that no short string holds", "B"}, {1.f, 2.f});
  return b.finish();
}

std::string describe(const Copies& v) {
  std::string s;
  for (const EqData_dtype* d : v) {
    s += "[" + std::to_string(d->dtype) + "/" + std::to_string(d->devtype);
    if (d->data != nullptr)
      s += " " + std::to_string(d->data->type()) + "x" + std::to_string(d->data->length()) + "=" +
           std::to_string(d->data->get_float(0)) + "," + std::to_string(d->data->payload_bytes());
    if (d->slblock != nullptr) s += " slow" + std::to_string(d->slblock->data_length);
    s += "]";
  }
  return s;
}

struct Variant {
  const char* what;
  int rem;  // DAQ_GET_REMOVE or 0
};

// A stream client whose cache holds one wide record, number 7.
struct Filled {
  Filled() {
    DAQEqEventStore* c = d.get_cache();
    std::vector<char> ev = wide_event(7);
    c->lock();
    rc = c->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, 0);
    c->unlock();
  }
  // The seen bit of record 7; -1 when it is gone.
  int seen() {
    DAQEqEventStore* c = d.get_cache();
    c->lock();
    eq_data_cache_record* r = c->FindRecord(7);
    int f = r != nullptr ? (r->flags & EQCACHE_FIND_NOTSEEN) : -1;
    c->unlock();
    return f;
  }
  EqDAQdata d{100, 0};
  int rc = -1;
};

class CopyOutOfMemory : public ::testing::TestWithParam<Variant> {};

const int kHow = DAQ_GET_FIRST + EQCACHE_FIND_TIME;
const char kFailMsg[] =
    "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ bad res\n"
    "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++ delete res\n";

TEST_P(CopyOutOfMemory, EachFailureFailsTheCallOrGivesTheSameCopies) {
  const Variant v = GetParam();
  std::string want;
  {
    Filled f;
    ASSERT_EQ(f.rc, 0);
    Copies* out = nullptr;
    ASSERT_EQ(f.d.get_monitor(0, nullptr, &out, nullptr, kHow, 0, nullptr),
              DAQ_MON_DATA + DAQ_MON_NO_RECEIVER);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->size(), 12u);
    want = describe(*out);
    EqDAQdata::free_monitor_data(out);
  }
  long k = 0;
  for (;; k++) {
    Filled f;
    ASSERT_EQ(f.rc, 0);
    Copies* out = nullptr;
    int r = 0;
    bool failed = false;
    std::string printed = aftest::capture_stdout([&] {
      aftest::fail_allocation(k);
      try {
        r = f.d.get_monitor(0, nullptr, &out, nullptr, kHow, v.rem, nullptr);
      } catch (...) {
        r = -1;  // nothing may throw
      }
      aftest::fail_allocation(-1);
      failed = aftest::allocation_failed();
    });
    // Failed or not, the record is marked or removed, so that the same
    // search does not meet it again.
    EXPECT_EQ(f.seen(), v.rem != 0 ? -1 : EQCACHE_FIND_NOTSEEN) << v.what << " k=" << k;
    if (r == DAQ_MON_FAILED + DAQ_MON_NO_RECEIVER) {
      EXPECT_TRUE(failed) << v.what << " k=" << k;
      EXPECT_EQ(printed, kFailMsg) << v.what << " k=" << k;
      EXPECT_EQ(out, nullptr) << v.what << " k=" << k;
    } else {
      ASSERT_EQ(r, DAQ_MON_DATA + DAQ_MON_NO_RECEIVER) << v.what << " k=" << k << ": " << printed;
      ASSERT_NE(out, nullptr) << v.what << " k=" << k;
      EXPECT_EQ(describe(*out), want) << v.what << " k=" << k;
      EqDAQdata::free_monitor_data(out);
    }
    if (!failed) break;
    ASSERT_LT(k, 10000) << "the call never ends without a failure";
  }
  EXPECT_GT(k, 0) << v.what;
}

INSTANTIATE_TEST_SUITE_P(Retrievals, CopyOutOfMemory,
                         ::testing::Values(Variant{"marking the record seen", 0},
                                           Variant{"removing the record", DAQ_GET_REMOVE}));

// Records of large arrays are copied into the holders and payload buffers
// the last copies gave back: once a record has been read and freed, the
// next read of one like it makes no allocation of its own.
TEST(CopyReuse, LargeArraysAreCopiedIntoTheHoldersGivenBack) {
  const int kChannels = 16;  // as many as get_monitor keeps holders for
  const int kSamples = 4096;
  Kor5EventBuilder b;
  b.begin(7, time_stamp{1700000000u, 0});
  std::vector<float> wf(kSamples);
  for (int i = 0; i < kSamples; i++) wf[i] = 0.5f * static_cast<float>(i);
  for (int c = 0; c < kChannels; c++)
    b.add_float_waveform(("WF" + std::to_string(c)).c_str(), wf.data(), kSamples);
  std::vector<char> ev = b.finish();
  EqDAQdata d(10, 0);
  DAQEqEventStore* c = d.get_cache();
  c->lock();
  ASSERT_EQ(c->daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(ev.data()), nullptr, 0), 0);
  c->unlock();
  for (int round = 0; round < 2; round++) {
    Copies* out = nullptr;
    int r = 0;
    bool failed = false;
    // The first read may make what it needs; the second must not.
    aftest::fail_allocation(round == 0 ? -1 : 0);
    r = d.get_monitor(0, nullptr, &out, nullptr, kHow, 0, nullptr);
    aftest::fail_allocation(-1);
    failed = aftest::allocation_failed();
    ASSERT_EQ(r, DAQ_MON_DATA + DAQ_MON_NO_RECEIVER) << round;
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->size(), static_cast<size_t>(kChannels));
    for (const EqData_dtype* x : *out) {
      ASSERT_NE(x->data, nullptr);
      EXPECT_EQ(x->data->length(), kSamples);
      EXPECT_EQ(x->data->get_float(kSamples - 1), wf[kSamples - 1]);
    }
    EqDAQdata::free_monitor_data(out);
    EXPECT_FALSE(failed) << round;
  }
}

}  // namespace

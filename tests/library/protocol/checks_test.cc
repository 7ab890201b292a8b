// Request validation (with its time zone handling), merging, comparison.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "protocol_fixtures.h"

namespace {

using aftest::Req;

// Every validation test starts from a known zone and leaves TZ as it found
// it, whatever the code under test does to it.
class Validate : public ::testing::Test {
 protected:
  // As the first member, the guard is built before SetUp changes TZ and destroyed after exp_zone_,
  // so it brackets everything the fixture does to the environment.
  aftest::ZoneGuard zone_;
  // Request times are read as UTC while TZ says New York. The two differ on purpose: a conversion
  // that used TZ by mistake would turn 1970-1-2T0:0:0 into 104400 instead of 86400.
  aftest::ScopedEnv exp_zone_{"KOR5_EXP_TIMEZONE", "UTC"};
  void SetUp() override {
    setenv("TZ", "America/New_York", 1);
    // setenv alone changes only the environment text; tzset makes the C library take the new zone
    // over.
    tzset();
  }
  // Returns a copy, because the pointer from getenv may go stale once TZ is set again. The marker
  // keeps an unset TZ apart from one set to the empty text, a difference that
  // TheCallersTZIsTheSameAfter relies on.
  static std::string tz() {
    const char* v = getenv("TZ");
    return v != nullptr ? v : "<unset>";
  }
};

// The name becomes part of the generated test's name, so it must be unique and made of letters,
// digits and underscores. The setup function changes a default request, and rc is the exact code
// expected for it.
struct ValidateCase {
  const char* name;
  std::function<void(Req&)> setup;
  int rc;
};

// Inherits the fixture as well as the parameter, so each case starts with the same TZ and
// experiment zone.
class ValidateCodes : public Validate, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateCodes, GiveTheFirstFailedCheck) {
  Req q;
  // Set before the case's setup runs: an id of 0 is refused with -9, which would hide the check a
  // case is after. The zero_id_first case puts the 0 back.
  q->id = 1;
  GetParam().setup(q);
  EXPECT_EQ(validate_daq_request(q.get(), false), GetParam().rc);
}

// The cases fix the order of the checks as well as their codes. A default request has experiment
// "linac", run_first -1 and no times or files, so it selects nothing and gives -2. Each case then
// adds just enough to get past the earlier checks. The last one names a configuration file that
// does not exist and still gets -2, not -1, because the second argument is false and the file is
// not opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateCodes,
    ::testing::Values(ValidateCase{"zero_id_first",
                                   [](Req& q) {
                                     // This request has three faults: id 0, nothing selected (-2)
                                     // and type 0 (-5). Getting -9 shows that the id is looked at
                                     // first. Reversed runs share that code, so -9 alone does not
                                     // tell the two apart.
                                     q->id = 0;
                                     q->req_type = 0;
                                   },
                                   -9},
                      ValidateCase{"nothing_selected", [](Req&) {}, -2},
                      ValidateCase{"a_file_is_enough", [](Req& q) { q.file("f"); }, 0},
                      ValidateCase{"a_file_skips_the_experiment",
                                   [](Req& q) {
                                     // A file selects data by itself, so the empty experiment that
                                     // gives -3 with runs or times is accepted here.
                                     q.file("f");
                                     q->exp[0] = '\0';
                                   },
                                   0},
                      ValidateCase{"run_without_experiment",
                                   [](Req& q) {
                                     // The range 1 to 2 is valid, which leaves the empty
                                     // experiment as the only reason to fail.
                                     q->run_first = 1;
                                     q->run_last = 2;
                                     q->exp[0] = '\0';
                                   },
                                   -3},
                      ValidateCase{"time_without_experiment",
                                   [](Req& q) {
                                     AF_SET(q->t_start, "2020-1-1T0:0:0");
                                     q->exp[0] = '\0';
                                   },
                                   -3},
                      ValidateCase{"bad_type",
                                   [](Req& q) {
                                     // First and last run may be equal, so this range passes and
                                     // the type check is reached.
                                     q->run_first = 1;
                                     q->run_last = 1;
                                     q->req_type = 0;
                                   },
                                   -5},
                      ValidateCase{"bad_comm",
                                   [](Req& q) {
                                     q->run_first = 1;
                                     q->run_last = 1;
                                     q->comm_mode = 3;
                                   },
                                   -6},
                      ValidateCase{"reversed_runs",
                                   [](Req& q) {
                                     // 5 is greater than 3, so the range is refused.
                                     q->run_first = 5;
                                     q->run_last = 3;
                                   },
                                   -9},
                      ValidateCase{"reversed_runs_with_file",
                                   [](Req& q) {
                                     // Same range as in reversed_runs, but the file makes the
                                     // request valid before the run order matters.
                                     q->run_first = 5;
                                     q->run_last = 3;
                                     q.file("f");
                                   },
                                   0},
                      ValidateCase{"lone_run_first",
                                   [](Req& q) {
                                     // A last run of -1 does not mean "open" or "the same run" to
                                     // the validator: it is compared as a number, and 5 is greater
                                     // than -1.
                                     q->run_first = 5;
                                     q->run_last = -1;
                                   },
                                   -9},
                      ValidateCase{"run_range_ok",
                                   [](Req& q) {
                                     // Run 0 counts as a selection; only a negative run_first
                                     // leaves the runs unset. Compare nothing_selected, where
                                     // run_first is -1 and the result is -2.
                                     q->run_first = 0;
                                     q->run_last = 0;
                                   },
                                   0},
                      ValidateCase{"date_only", [](Req& q) { AF_SET(q->t_start, "2020-1-1"); }, -7},
                      ValidateCase{"bad_stop",
                                   [](Req& q) {
                                     // The start is complete, so the failure belongs to the stop
                                     // text, which lacks its seconds. A bad start gives -7, a bad
                                     // stop -8.
                                     AF_SET(q->t_start, "2020-1-1T0:0:0");
                                     AF_SET(q->t_stop, "2020-1-2T0:0");
                                   },
                                   -8},
                      ValidateCase{"same_start_and_stop",
                                   [](Req& q) {
                                     // Equal times are refused although equal runs are accepted:
                                     // the stop must be later than the start.
                                     AF_SET(q->t_start, "2020-1-1T0:0:0");
                                     AF_SET(q->t_stop, "2020-1-1T0:0:0");
                                   },
                                   -10},
                      ValidateCase{"start_after_stop",
                                   [](Req& q) {
                                     AF_SET(q->t_start, "2020-1-2T0:0:0");
                                     AF_SET(q->t_stop, "2020-1-1T0:0:0");
                                   },
                                   -10},
                      ValidateCase{"cfg_not_read_when_disabled",
                                   [](Req& q) { AF_SET(q->conf_file, "/nonexistent/conf.xml"); },
                                   -2}),
    [](const ::testing::TestParamInfo<ValidateCase>& i) { return std::string(i.param.name); });

// The null check has to come before the configuration file is looked for, since its name is a
// field of the request.
TEST_F(Validate, NullRequest) { EXPECT_EQ(validate_daq_request(nullptr, true), -1); }

TEST_F(Validate, ConvertsInTheExperimentZoneAndRestoresTZ) {
  Req q;
  q->id = 1;
  AF_SET(q->t_start, "1970-1-2T0:0:0");
  // With no stop text the stop becomes the current time. Taking the clock before and after the
  // call gives bounds that hold even if a second passes in between.
  const time_t before = time(nullptr);
  EXPECT_EQ(validate_daq_request(q.get(), false), 0);
  // Midnight of January 2 is one day after the epoch in UTC, 24 * 3600 = 86400.
  EXPECT_EQ(q->t_start_sec, 86400);
  EXPECT_GE(q->t_stop_sec, static_cast<int>(before));
  EXPECT_LE(q->t_stop_sec, static_cast<int>(time(nullptr)));
  EXPECT_EQ(tz(), "America/New_York");
}

TEST_F(Validate, DefaultZoneIsCET) {
  // Hides the fixture's UTC for this test only. It is destroyed before the fixture's own member,
  // so the two settings are undone in reverse order.
  aftest::ScopedEnv none("KOR5_EXP_TIMEZONE", nullptr);
  Req q;
  q->id = 1;
  AF_SET(q->t_start, "2021-1-1T1:0:0");  // winter: UTC+1
  AF_SET(q->t_stop, "2021-7-1T2:0:0");   // summer: UTC+2
  EXPECT_EQ(validate_daq_request(q.get(), false), 0);
  // Both texts name midnight UTC: 1:00 less one hour in winter, 2:00 less two hours in summer. A
  // fixed offset of one hour would pass the first check but give 1625101200 for the stop, so the
  // pair proves that daylight saving is applied.
  EXPECT_EQ(q->t_start_sec, 1609459200);
  EXPECT_EQ(q->t_stop_sec, 1625097600);
}

// Whatever the check's outcome, the caller's TZ is the same after it: the
// value it had, or still none.
TEST_F(Validate, TheCallersTZIsTheSameAfter) {
  struct Case {
    const char* start;
    const char* stop;
    int rc;
  };
  // The rows leave the validator at different points: at the start text, at the stop text, at the
  // order check, after a full conversion, and without any conversion. The year 2100 lies at
  // 4102444800 seconds, more than a 32-bit int holds, and must still be accepted; only the code is
  // checked for it.
  const Case cases[] = {{"2020-1-1", "", -7},
                        {"2020-1-1T0:0:0", "bad", -8},
                        {"2020-1-1T0:0:0", "2020-1-1T0:0:0", -10},
                        {"2020-1-1T0:0:0", "2020-1-2T0:0:0", 0},
                        {"2020-1-1T0:0:0", "2100-1-1T0:0:0", 0},
                        {"", "", 0}};
  // The cast gives all three elements the type const char*; with a bare nullptr the list's element
  // type could not be deduced.
  for (const char* before : {"America/New_York", "", static_cast<const char*>(nullptr)}) {
    for (const Case& c : cases) {
      if (before != nullptr)
        setenv("TZ", before, 1);
      else
        unsetenv("TZ");
      tzset();
      Req q;
      q->id = 1;
      // A run range keeps the last row valid: without times it would otherwise select nothing and
      // give -2.
      q->run_first = 1;
      q->run_last = 1;
      AF_SET(q->t_start, c.start);
      AF_SET(q->t_stop, c.stop);
      EXPECT_EQ(validate_daq_request(q.get(), false), c.rc) << c.start;
      // Checked after failures too, because a return between switching the zone and restoring it
      // would show up just here.
      EXPECT_EQ(tz(), before != nullptr ? before : "<unset>") << c.start << " .. " << c.stop;
    }
  }
}

TEST_F(Validate, NegativeStartBecomesZeroAndSkipsTheOrderCheck) {
  Req q;
  q->id = 1;
  // Ten years before the epoch is -315619200 seconds, which is stored as 0. The stop, ten seconds
  // after the epoch, stays 10.
  AF_SET(q->t_start, "1960-1-1T0:0:0");
  AF_SET(q->t_stop, "1970-1-1T0:0:10");
  EXPECT_EQ(validate_daq_request(q.get(), false), 0);
  EXPECT_EQ(q->t_start_sec, 0);
  EXPECT_EQ(q->t_stop_sec, 10);
}

TEST_F(Validate, NegativeStopBecomesZero) {
  Req q;
  q->id = 1;
  AF_SET(q->t_start, "1970-1-2T0:0:0");
  // The stop also converts to -315619200 and is stored as 0. Although 0 is less than the start's
  // 86400, the result is 0 and not the -10 of start_after_stop, so a stop before the epoch is no
  // order error.
  AF_SET(q->t_stop, "1960-1-1T0:0:0");
  EXPECT_EQ(validate_daq_request(q.get(), false), 0);
  EXPECT_EQ(q->t_start_sec, 86400);
  EXPECT_EQ(q->t_stop_sec, 0);
  EXPECT_EQ(tz(), "America/New_York");
}

TEST_F(Validate, SecondsOnlyRequestKeepsItsSeconds) {
  Req q;
  q->id = 1;
  // The run range is what makes this request valid; the seconds do not have to select anything.
  q->run_first = 2;
  q->run_last = 2;
  // 100 and 50 are in the wrong order on purpose. Both must come back as they are: not compared,
  // not converted, and the stop not replaced by the current time.
  q->t_start_sec = 100;
  q->t_stop_sec = 50;  // not looked at without a start text
  EXPECT_EQ(validate_daq_request(q.get(), false), 0);
  EXPECT_EQ(q->t_start_sec, 100);
  EXPECT_EQ(q->t_stop_sec, 50);
}

TEST_F(Validate, ConfigurationFileCompletesTheRequest) {
  aftest::TempDir dir;
  std::string path = dir.write(
      "conf.xml",
      "<?xml version=\"1.0\"?>\n<DAQREQ>\n<Exp name=\"fel\"/>\n<Chan name=\"CFG\"/>\n</DAQREQ>\n");
  Req q;
  q->id = 1;
  AF_SET(q->conf_file, path.c_str());
  // The request's own channel comes first, so the one from the file is appended at index 1.
  q.chan("OWN");
  // run_first and run_last -1 take 0 and 0 from the zero-filled record, so
  // "nothing selected" no longer applies.
  EXPECT_EQ(validate_daq_request(q.get(), true), 0);
  // The experiment from the file replaces the default "linac", as merging lets a non-empty text
  // win.
  EXPECT_STREQ(q->exp, "fel");
  EXPECT_EQ(q->run_first, 0);
  EXPECT_EQ(q->run_last, 0);
  // ASSERT rather than EXPECT, so that a short list ends the test before index 1 is read.
  ASSERT_EQ(q->chan_list.size(), 2u);
  EXPECT_STREQ(q->chan_list[1]->name, "CFG");
  // The request already had a scan mode, and a value that is set is not replaced by the file's.
  EXPECT_EQ(q->scan_mode, 15);
  EXPECT_STREQ(q->conf_file, path.c_str());
}

TEST_F(Validate, ConfigurationFileFailuresAreReturnedUntouched) {
  aftest::TempDir dir;
  // Well-formed, but with a type that is refused. The experiment stands before the bad element, so
  // a validator that merged half-read values would leave "x" in the request.
  std::string bad = dir.write("bad.xml", "<DAQREQ><Exp name=\"x\"/><ReqType type=\"7\"/></DAQREQ>");
  // The root element is never closed. This failure comes back as 1 while the others give -1, so
  // callers must test for nonzero, not for negative.
  std::string broken = dir.write("broken.xml", "<DAQREQ><Exp name=\"x\"/>");
  struct Case {
    std::string file;
    int rc;
    const char* printed;
  };
  const Case cases[] = {{dir.file("missing.xml"), -1, ""},
                        {bad, -1, "parse_daq_request() invalid request type 7\n"},
                        {broken, 1, ""}};
  for (const Case& c : cases) {
    Req q;
    q->id = 1;
    AF_SET(q->conf_file, c.file.c_str());
    int rc = 0;
    // The message is captured along with the code: only the refused type prints one, the other two
    // failures are silent.
    std::string printed = aftest::capture_stdout([&] { rc = validate_daq_request(q.get(), true); });
    EXPECT_EQ(rc, c.rc) << c.file;
    EXPECT_EQ(printed, c.printed);
    // The request still has its defaults, so nothing is merged until the whole file has been read
    // successfully.
    EXPECT_STREQ(q->exp, "linac");
    EXPECT_EQ(q->run_first, -1);
  }
}

// A configuration file named by a remote request that is no regular file
// would have the open of a FIFO wait for a writer for ever.
TEST_F(Validate, ConfigurationFileThatIsNoRegularFileFailsPromptly) {
  aftest::TempDir dir;
  const std::string fifo = dir.file("conf.fifo");
  // Opening a FIFO for reading blocks until someone opens it for writing, and here nobody does.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir.file("conf.d");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  for (const std::string& file : {fifo, sub}) {
    Req q;
    q->id = 1;
    AF_SET(q->conf_file, file.c_str());
    // Runs on its own thread so that the test can give up waiting. The lambda refers to q, and the
    // future's destructor waits for the thread, so the call must have ended before this pass of
    // the loop does.
    std::future<int> rc =
        std::async(std::launch::async, [&] { return validate_daq_request(q.get(), true); });
    // The bound only keeps a wrong build from hanging: a writer that comes
    // and goes lets a reader stuck in the open see the end and return.
    const bool ended = rc.wait_for(std::chrono::milliseconds(aftest::kWaitMs)) == std::future_status::ready;
    // The outcome was recorded above, so freeing a stuck reader here cannot turn a failure into a
    // pass. It repeats because the reader may not have reached the open yet.
    while (rc.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // Without O_NONBLOCK this open would itself wait for a reader. With it, the open fails at
      // once when none is there and the loop tries again.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(ended) << file;
    EXPECT_EQ(rc.get(), -1) << file;
    EXPECT_STREQ(q->exp, "linac");
    EXPECT_EQ(q->run_first, -1);
    EXPECT_TRUE(q->chan_list.empty());
  }
}

// --- merge ---

TEST(Merge, ChannelsAndFilesAreAddedOnceInOrder) {
  // The lists start as o: A and f: A, B, null, B. Only the first B is new, so o ends as A, B; the
  // files x and x, y end as x, y.
  Req o, f;
  o.chan("A", 0);
  o.file("x");
  f.chan("A", 5);
  f.chan("B", 1, 2, 3, 4, 0.5f, 0.25f, 0.125f);
  // A null entry must be skipped, not read for its name, and must not stop the B after it from
  // being looked at.
  f->chan_list.push_back(nullptr);
  // By now B has been added, so this one is a duplicate within `from` itself. The name alone
  // decides; its start of 9 is dropped.
  f.chan("B", 9);
  f.file("x");
  f.file("y");
  ASSERT_EQ(merge_daq_request(o.get(), f.get()), 0);
  ASSERT_EQ(o->chan_list.size(), 2u);
  EXPECT_STREQ(o->chan_list[0]->name, "A");
  // A known channel keeps its own parameters: start stays 0 and does not become 5.
  EXPECT_EQ(o->chan_list[0]->prms.start, 0);
  EXPECT_STREQ(o->chan_list[1]->name, "B");
  // B sits at index 1 in both lists. Entry and name must be separate copies, because each request
  // owns its entries and may be destroyed before the other.
  EXPECT_NE(o->chan_list[1], f->chan_list[1]);
  EXPECT_NE(o->chan_list[1]->name, f->chan_list[1]->name);
  // The chan arguments run start, length, inc, func, tstart, tlength, tinc, so B's last one is
  // tinc. 0.125 is exact in binary, which allows a comparison with ==.
  EXPECT_EQ(o->chan_list[1]->prms.tinc, 0.125f);
  EXPECT_EQ(o->chan_list[1]->prms.func, 4);
  ASSERT_EQ(o->file_list.size(), 2u);
  EXPECT_STREQ(o->file_list[1], "y");
  EXPECT_NE(o->file_list[1], f->file_list[1]);
}

TEST(Merge, ScalarAndTextRules) {
  Req o, f;
  // orig fields that count as unset are taken from `from`.
  o->id = 0;
  o->run_first = -1;
  o->run_last = 7;
  o->scan_mode = 0;
  o->comm_mode = 2;
  o->req_type = 0;
  // A stop that is already set keeps both its text and its seconds, while the empty start takes
  // both from `from`.
  AF_SET(o->t_stop, "keep stop");
  o->t_stop_sec = 9;
  f->id = 5;
  AF_SET(f->t_start, "from start");
  f->t_start_sec = 11;
  AF_SET(f->t_stop, "from stop");
  f->t_stop_sec = 12;
  f->run_first = 3;
  f->run_last = 4;
  f->exp[0] = '\0';
  AF_SET(f->ddir, "/fd");
  AF_SET(f->conf_file, "/fc");
  f->scan_mode = 3;
  f->comm_mode = 1;
  f->req_type = 2;
  ASSERT_EQ(merge_daq_request(o.get(), f.get()), 0);
  EXPECT_EQ(o->id, 5u);
  EXPECT_STREQ(o->t_start, "from start");
  EXPECT_EQ(o->t_start_sec, 11);
  EXPECT_STREQ(o->t_stop, "keep stop");
  EXPECT_EQ(o->t_stop_sec, 9);
  // First and last run are decided separately: -1 counts as unset and takes 3, while 7 stays. The
  // result, 3 to 7, is a range that neither request had.
  EXPECT_EQ(o->run_first, 3);
  EXPECT_EQ(o->run_last, 7);
  EXPECT_STREQ(o->exp, "linac");  // an empty `from` text changes nothing
  EXPECT_STREQ(o->ddir, "/fd");
  EXPECT_STREQ(o->cdir, "");
  EXPECT_STREQ(o->conf_file, "/fc");
  EXPECT_EQ(o->scan_mode, 3);
  EXPECT_EQ(o->comm_mode, 2);
  EXPECT_EQ(o->req_type, 2);

  // Non-empty directory and experiment texts of `from` always win.
  Req g;
  AF_SET(g->exp, "fel");
  AF_SET(g->cdir, "/gc");
  // The configuration file follows the opposite rule to the directories: the first one set stays,
  // so "/fc" survives.
  AF_SET(g->conf_file, "/other");
  ASSERT_EQ(merge_daq_request(o.get(), g.get()), 0);
  EXPECT_STREQ(o->exp, "fel");
  EXPECT_STREQ(o->cdir, "/gc");
  // g has no data directory, and an empty text does not erase the one merged before.
  EXPECT_STREQ(o->ddir, "/fd");
  EXPECT_STREQ(o->conf_file, "/fc");
}

// --- comparison ---

void base(Req& q) {
  // Leaves the runs unset, so the time texts take part in the comparison. A has distinct
  // parameters and B the defaults, and there are two files, so the cases can change one value or
  // swap the order.
  q->id = 10;
  AF_SET(q->t_start, "2020-1-1T0:0:0");
  AF_SET(q->t_stop, "2020-1-2T0:0:0");
  AF_SET(q->ddir, "/d");
  AF_SET(q->cdir, "/c");
  q.chan("A", 1, 2, 3, 4, 0.5f, 1.5f, 2.5f);
  q.chan("B");
  q.file("f1");
  q.file("f2");
}

// The change gets both requests, because some cases need the same or different values on both
// sides.
struct SameCase {
  const char* name;
  std::function<void(Req&, Req&)> change;
  int rc;
};

class SameRequests : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameRequests, ReturnTheFirstDifference) {
  Req a, b;
  // Two separate builds with equal contents share no pointers, so a result of 1 must come from
  // comparing the contents.
  base(a);
  base(b);
  GetParam().change(a, b);
  EXPECT_EQ(same_requests(a.get(), b.get()), GetParam().rc);
}

// 1 means the same; a negative code names the first field that differs. An empty experiment or
// directory matches any text, but an empty configuration file does not. Lists are compared by
// content, not by position, so swapped entries still match. A NaN is not equal even to itself, so
// two requests with the same NaN in a channel count as different (-13). In file_name, "f2" becomes
// "f9", which keeps the count and gives -15 instead of -14.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameRequests,
    ::testing::Values(
        SameCase{"equal", [](Req&, Req&) {}, 1},
        SameCase{"id", [](Req& a, Req&) { a->id = 11; }, -2},
        SameCase{"id_wins_over_exp",
                 [](Req& a, Req&) {
                   // Both id and experiment differ; -2 shows that the id is compared first.
                   a->id = 11;
                   AF_SET(a->exp, "x");
                 },
                 -2},
        SameCase{"run_first",
                 [](Req& a, Req& b) {
                   a->run_first = 10;
                   b->run_first = 11;
                 },
                 -16},
        SameCase{"run_first_only_in_second", [](Req&, Req& b) { b->run_first = 3; }, -16},
        SameCase{"run_last",
                 [](Req& a, Req& b) {
                   // The first runs must agree, or -16 would be returned before the last runs, 20
                   // and 21, are compared.
                   a->run_first = b->run_first = 10;
                   a->run_last = 20;
                   b->run_last = 21;
                 },
                 -17},
        SameCase{"open_run_last_and_times_ignored",
                 [](Req& a, Req& b) {
                   // a keeps its run_last of -1, which matches b's 20. Since runs are given, the
                   // start texts are not compared either, though they differ.
                   a->run_first = b->run_first = 10;
                   b->run_last = 20;
                   AF_SET(b->t_start, "other");
                 },
                 1},
        SameCase{"t_start", [](Req&, Req& b) { AF_SET(b->t_start, "2020-1-1T0:0:1"); }, -3},
        SameCase{"t_stop", [](Req&, Req& b) { b->t_stop[0] = '\0'; }, -4},
        SameCase{"seconds_not_compared", [](Req& a, Req&) { a->t_start_sec = 5; }, 1},
        SameCase{"exp", [](Req&, Req& b) { AF_SET(b->exp, "fel"); }, -5},
        SameCase{"empty_exp_matches", [](Req& a, Req&) { a->exp[0] = '\0'; }, 1},
        SameCase{"ddir", [](Req&, Req& b) { AF_SET(b->ddir, "/e"); }, -6},
        SameCase{"empty_ddir_matches", [](Req& a, Req&) { a->ddir[0] = '\0'; }, 1},
        SameCase{"cdir", [](Req&, Req& b) { AF_SET(b->cdir, "/e"); }, -7},
        SameCase{"conf_file_empty_on_one_side", [](Req&, Req& b) { AF_SET(b->conf_file, "/x"); },
                 -8},
        SameCase{"scan_mode", [](Req&, Req& b) { b->scan_mode = 1; }, -9},
        SameCase{"comm_mode", [](Req&, Req& b) { b->comm_mode = 2; }, -10},
        SameCase{"req_type", [](Req&, Req& b) { b->req_type = 2; }, -11},
        SameCase{"channel_count", [](Req&, Req& b) { b.chan("C"); }, -12},
        SameCase{"file_count", [](Req&, Req& b) { b.file("f3"); }, -14},
        SameCase{"channel_order_free",
                 [](Req&, Req& b) { std::swap(b->chan_list[0], b->chan_list[1]); }, 1},
        SameCase{"file_order_free",
                 [](Req&, Req& b) { std::swap(b->file_list[0], b->file_list[1]); }, 1},
        SameCase{"channel_tinc", [](Req&, Req& b) { b->chan_list[0]->prms.tinc = 2.0f; }, -13},
        SameCase{"channel_func", [](Req&, Req& b) { b->chan_list[1]->prms.func = 0; }, -13},
        SameCase{"channel_nan_equals_nothing",
                 [](Req& a,
                    Req& b) { a->chan_list[1]->prms.tstart = b->chan_list[1]->prms.tstart = NAN; },
                 -13},
        SameCase{"file_name", [](Req&, Req& b) { b->file_list[1][1] = '9'; }, -15}),
    [](const ::testing::TestParamInfo<SameCase>& i) { return std::string(i.param.name); });

TEST(SameRequestsNull, PrintsAndReturnsZero) {
  Req a;
  // Starts as 1, the result for equal requests, so the 0 below must come from the call.
  int rc = 1;
  std::string printed = aftest::capture_stdout([&] { rc = same_requests(a.get(), nullptr); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(printed, "same_requests() Something wrong with input parameters\n");
  EXPECT_EQ(same_requests(nullptr, a.get()), 0);
}

TEST(EventJump, ShiftsRightKeepingTheSign) {
  // The expected value is the number shifted right by four bits: 0x35 gives 3 and 255 gives 15.
  // The negative rows rule out a division, which would turn -1 into 0, and an unsigned shift,
  // which would give a large positive number.
  const int cases[][2] = {{0x35, 3}, {-1, -1}, {-16, -1}, {255, 15}, {15, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(GET_EVENT_JUMP(c[0]), c[1]) << c[0];
}

}  // namespace

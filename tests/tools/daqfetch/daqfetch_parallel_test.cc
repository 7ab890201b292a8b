// daqfetch --parallel as a process against the simulator on loopback: the
// split fetch writes the same bytes as one fetch of the whole range, and a
// part that fails fails the command as one fetch would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daq_sim.h"
#include "daqfetch_parallel.h"
#include "run_process.h"
#include "test_support.h"

namespace {

// Epoch seconds of the generated set's first event; runs of 100 events at
// 10 Hz, 10 s of quiet between them, so that a run starts every 20 s and an
// event sits exactly on every whole second inside a run.
const long kT0 = DAQ_SIM_DEFAULT_START;

std::string iso(long sec, const char* fraction = "") {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[64];
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(b) + fraction + "Z";
}

class DaqfetchParallel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new aftest::TempDir;
    DaqSimGenOptions g;
    g.runs = 4;
    ASSERT_EQ(0, daq_sim_generate(data_->path().c_str(), g));
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  void start(DaqSim* sim, const char* device, DaqSimConfig c = DaqSimConfig()) {
    c.dir = data_->path();
    c.devices = {device};
    ASSERT_FALSE(sim->start(c));
  }
  // daqfetch with the servers of `sims`, in their order.
  aftest::ProcessResult run(std::vector<std::string> args, std::vector<DaqSim*> sims,
                            std::vector<std::string> env = {}) {
    std::string names, servers;
    for (DaqSim* s : sims) {
      names += (names.empty() ? "" : ";") + s->eq_names();
      servers += (servers.empty() ? "" : ":") + s->server_list();
    }
    args.insert(args.begin(), DAQFETCH_PATH);
    args.insert(args.end(), {"--servers", servers, "-q"});
    env.push_back("EQ_NAMES=" + names);
    env.push_back("EQ_TIMEOUT_MS=60000");
    return aftest::run_process(args, env, tmp_.path());
  }
  nlohmann::json manifest() {
    return nlohmann::json::parse(aftest::read_file(tmp_.file("m.json")));
  }

  static aftest::TempDir* data_;
  aftest::TempDir tmp_;
};

aftest::TempDir* DaqfetchParallel::data_ = nullptr;

const std::vector<std::string> kChannels = {"-c", DAQ_SIM_BPM_X, "-c", "WF.CAV1@0@4",
                                            "-c", DAQ_SIM_IMG,   "-c", DAQ_SIM_SLOW_T1};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Run ranges and time ranges whose outer edges fall between events, exactly
// on events, and in the quiet between runs; slices whose inner edges fall on
// events (every whole second inside a run holds one) and in the gaps.
TEST_F(DaqfetchParallel, WritesWhatOneFetchWrites) {
  DaqSim sim;
  start(&sim, "DAQ.SERVER1");
  struct Case {
    std::vector<std::string> range;
    const char* format;
    size_t parts;  // the non-empty parts the split makes
  } cases[] = {
      {{"--runs", "1-4"}, "csv", 4},
      {{"--runs", "2-3"}, "table", 2},
      {{"--start", iso(kT0), "--stop", iso(kT0 + 80)}, "json", 8},
      {{"--start", iso(kT0 + 3, ".25"), "--stop", iso(kT0 + 55, ".5")}, "csv", 6},
      {{"--start", iso(kT0 + 2), "--stop", iso(kT0 + 5)}, "json", 3},
      {{"--start", iso(kT0 + 15), "--stop", iso(kT0 + 45)}, "table", 6},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = with(with(c.range, kChannels), {"--format", c.format});
    aftest::ProcessResult one = run(args, {&sim});
    ASSERT_EQ(0, one.status) << one.err;
    aftest::ProcessResult split =
        run(with(args, {"--parallel", "4", "--manifest", tmp_.file("m.json")}), {&sim});
    ASSERT_EQ(0, split.status) << split.err;
    EXPECT_EQ(one.out, split.out) << c.range[1];
    EXPECT_EQ("", split.err);
    const nlohmann::json m = manifest();
    EXPECT_EQ(c.parts, m["parts"].size()) << c.range[1];
    EXPECT_EQ(c.parts, m["parallel"]["parts"].get<size_t>());
    EXPECT_EQ(0, m["exit_status"]);
    long events = 0;
    for (const nlohmann::json& p : m["parts"]) {
      EXPECT_TRUE(p["written"].get<bool>());
      events += p["delivered"]["events"].get<long>();
    }
    EXPECT_EQ(events, m["delivered"]["events"].get<long>());
    EXPECT_GT(events, 0);
  }
}

// Every stream of the first server breaks after 30 events; each part asks
// the second server for the rest and drops what it already has, as one
// fetch does.
TEST_F(DaqfetchParallel, PartsFailOverAndDeliverNothingTwice) {
  DaqSim a, b;
  DaqSimConfig breaks;
  breaks.stop_after = 30;
  start(&a, "DAQ.SERVER1", breaks);
  start(&b, "DAQ.SERVER2");
  const std::vector<std::string> args = with({"--runs", "1-4", "--format", "csv"}, kChannels);
  aftest::ProcessResult one = run(args, {&b});
  ASSERT_EQ(0, one.status) << one.err;
  aftest::ProcessResult split =
      run(with(args, {"--parallel", "3", "--retries", "1", "--manifest", tmp_.file("m.json")}),
          {&a, &b});
  ASSERT_EQ(0, split.status) << split.err;
  EXPECT_EQ(one.out, split.out);
  const nlohmann::json m = manifest();
  ASSERT_EQ(4u, m["parts"].size());
  for (const nlohmann::json& p : m["parts"]) EXPECT_EQ(1, p["delivered"]["failovers"]);
  EXPECT_EQ(4, m["delivered"]["failovers"]);
}

// Every stream breaks after 30 events and no new negotiation is allowed:
// the first part fails, the command fails with its status, and the output
// is what one fetch writes before it fails in the same place; no later
// part is written.
TEST_F(DaqfetchParallel, AFailingPartFailsTheCommand) {
  DaqSim sim;
  DaqSimConfig breaks;
  breaks.stop_after = 30;
  start(&sim, "DAQ.SERVER1", breaks);
  const std::vector<std::string> args =
      with({"--runs", "1-4", "--format", "csv", "--retries", "0"}, kChannels);
  aftest::ProcessResult one = run(args, {&sim});
  EXPECT_EQ(5, one.status) << one.err;
  aftest::ProcessResult split =
      run(with(args, {"--parallel", "2", "--manifest", tmp_.file("m.json")}), {&sim});
  EXPECT_EQ(5, split.status) << split.err;
  EXPECT_EQ(one.out, split.out);
  EXPECT_NE(std::string::npos, split.err.find("the stream broke")) << split.err;
  const nlohmann::json m = manifest();
  EXPECT_EQ(5, m["exit_status"]);
  EXPECT_NE(std::string::npos, m.value("error", "").find("the stream broke")) << m.dump();
  ASSERT_FALSE(m["parts"].empty());
  EXPECT_EQ(0, m["parts"][0]["part"]);
  for (const nlohmann::json& p : m["parts"]) EXPECT_EQ(p["part"] == 0, p["written"].get<bool>());
}

TEST_F(DaqfetchParallel, SpoolThatCannotBeMadeFailsTheCommand) {
  DaqSim sim;
  start(&sim, "DAQ.SERVER1");
  aftest::ProcessResult r = run(with({"--runs", "1-4", "--parallel", "2"}, kChannels), {&sim},
                                {"TMPDIR=" + tmp_.file("missing")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("cannot spool a part in TMPDIR")) << r.err;
}

// Requests a split cannot carry: one line, status 2, nothing asked.
TEST_F(DaqfetchParallel, RefusesWhatItCannotSplit) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--stats", "--runs", "1-2"}, "one reply"},
      {{"--format", "hdf5", "-o", "x.h5", "--runs", "1-2"}, "one writer"},
      {{"--wide", "--runs", "1-2"}, "--wide"},
      {{"--file", "run1.dat"}, "a run range or a time range"},
      {{"--runs", "1-2", "--scan-mode", "0x2f"}, "event jump"},
  };
  DaqSim sim;
  start(&sim, "DAQ.SERVER1");
  for (const Case& c : cases) {
    aftest::ProcessResult r = run(with(c.args, {"--parallel", "2"}), {&sim});
    EXPECT_EQ(2, r.status) << c.says;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(0u, sim.counters().requests) << c.says;
  }
}

// The planner's arithmetic without a server.
TEST(DaqfetchParallelPlan, TimeSlicesKeepTheOuterEdgesAndCutOnWholeSeconds) {
  EXPECT_EQ((std::vector<long>{10, 13, 16, 20}), df_time_edges(10, 20, 3));
  EXPECT_EQ((std::vector<long>{10, 11, 12}), df_time_edges(10, 12, 8));  // fewer seconds
  EXPECT_EQ((std::vector<long>{5, 6}), df_time_edges(5, 5, 4));
  DfCount c;
  c.first_sec = 100;
  c.last_sec = 103;
  std::vector<DfRange> p = df_candidate_parts(DfRange{"", "T0.5", ""}, c, 2);
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ("T0.5", p[0].start);
  EXPECT_EQ("102", p[0].stop);
  EXPECT_EQ("102", p[1].start);
  EXPECT_EQ("", p[1].stop);  // the request's own default
  p = df_candidate_parts(DfRange{"3-5", "T1", "T2"}, c, 2);
  ASSERT_EQ(3u, p.size());
  EXPECT_EQ("5", p[2].runs);
  EXPECT_EQ("T1", p[2].start);  // a time range given with the runs bounds each part
  EXPECT_EQ("T2", p[2].stop);
  EXPECT_TRUE(df_candidate_parts(DfRange{"5-3", "", ""}, c, 2).empty());
}

// Counts that do not add up to the whole range's refuse the split; a count
// that fails ends the plan with its status.
TEST(DaqfetchParallelPlan, PartsMustHoldTheWholeRangeOnce) {
  auto counting = [](long whole, long per_part, int failing_run) {
    return [=](const DfRange& r) {
      DfCount c;
      c.result = DfCount::COUNTED;
      c.first_sec = 0;
      c.last_sec = 9;
      c.events = r.runs == "1-3" ? whole : per_part;
      if (r.runs == std::to_string(failing_run)) {
        c.result = DfCount::FAILED;
        c.status = 7;
        c.why = "every server is busy";
      }
      return c;
    };
  };
  std::vector<DfRange> parts;
  std::string why;
  EXPECT_EQ(0, df_plan_parts(DfRange{"1-3", "", ""}, 2, 4, counting(30, 10, 0), &parts, &why));
  EXPECT_EQ(3u, parts.size());
  EXPECT_EQ(4, df_plan_parts(DfRange{"1-3", "", ""}, 2, 4, counting(31, 10, 0), &parts, &why));
  EXPECT_NE(std::string::npos, why.find("30 events but the whole range holds 31")) << why;
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(7, df_plan_parts(DfRange{"1-3", "", ""}, 2, 4, counting(30, 10, 2), &parts, &why));
  EXPECT_EQ("every server is busy", why);
  EXPECT_EQ(DF_PLAN_UNSPLIT,
            df_plan_parts(DfRange{"1-1", "", ""}, 2, 4, counting(30, 10, 0), &parts, &why));
}

}  // namespace

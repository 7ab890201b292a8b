// daqfetch recovers from a stream that breaks mid-way: it negotiates again
// for the rest of the range (next server first) and writes every event
// exactly once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daq_sim.h"
#include "run_process.h"
#include "test_support.h"

namespace {

// Runs the daqfetch program as a child process against two simulators in this process that serve
// the same generated files, the first set to fail and the second healthy. Both cases ask for the
// same 80 events, one by run range and one by time range. The lines on standard output are then
// checked for lost and repeated events, and the manifest for how the two negotiations and streams
// went.
TEST(DaqfetchFailover, BrokenStreamIsResumedWithNothingLostOrDuplicated) {
  aftest::TempDir data;
  DaqSimGenOptions g;
  g.events_per_run = 40;
  g.runs = 2;
  ASSERT_EQ(0, daq_sim_generate(data.path().c_str(), g));
  struct Case {
    const char* what;
    int stop_after, lie_after;
    std::vector<std::string> range;
  } cases[] = {
      {"dropped stream, run range", 15, -1, {"--runs", "1-2"}},
      {"lying frame, time range",
       -1,
       25,
       {"--start", "2026-1-15T10:0:0", "--stop", "2026-1-15T10:0:20"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DaqSimConfig bad_cfg, good_cfg;
    bad_cfg.dir = good_cfg.dir = data.path();
    bad_cfg.devices = {"DAQ.SERVER1"};
    bad_cfg.stop_after = k.stop_after;
    bad_cfg.lie_after = k.lie_after;
    good_cfg.devices = {"DAQ.SERVER3"};
    DaqSim bad, good;
    ASSERT_FALSE(bad.start(bad_cfg));
    ASSERT_FALSE(good.start(good_cfg));
    const std::string manifest = data.file("manifest.json");
    std::vector<std::string> args = {
        DAQFETCH_PATH, "-c",        "BPM.X",
        "--format",    "json",      "--manifest",
        manifest,      "--servers", bad.server_list() + ":" + good.server_list()};
    args.insert(args.end(), k.range.begin(), k.range.end());
    aftest::ProcessResult r = aftest::run_process(
        args, {"EQ_NAMES=" + bad.eq_names() + ";" + good.eq_names(), "EQ_TIMEOUT_MS=60000"},
        data.path());
    ASSERT_EQ(0, r.status) << r.err;
    // Exit status 0 alone would also fit a run in which nothing failed; this message shows that
    // the break took place.
    EXPECT_NE(std::string::npos, r.err.find("the stream broke")) << r.err;

    std::map<int, int> seen;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json j = nlohmann::json::parse(line);
      ASSERT_EQ("BPM.X", j["channel"]);
      const int ev = j["event"];
      EXPECT_EQ(daq_sim_bpm_x(ev), j["values"][0].get<float>());
      seen[ev]++;
    }
    // The size shows a lost event and the counts below a repeated one. The size has to be checked
    // first, because seen[] inserts a zero for a missing key.
    ASSERT_EQ(80u, seen.size());
    for (int run = 1; run <= 2; run++)
      for (int i = 0; i < 40; i++) EXPECT_EQ(1, seen[run * 1000 + i]) << run * 1000 + i;

    nlohmann::json m = nlohmann::json::parse(aftest::read_file(manifest));
    EXPECT_EQ(1, m["delivered"]["failovers"]);
    EXPECT_EQ(80, m["delivered"]["events"]);
    ASSERT_EQ(2u, m["negotiations"].size());
    EXPECT_EQ(bad.server_list(), m["negotiations"][0]["attempts"][0]["server"]);
    EXPECT_EQ(good.server_list(), m["negotiations"][1]["attempts"][0]["server"])
        << "the next server is asked first";
    ASSERT_EQ(2u, m["streams"].size());
    EXPECT_GT(m["streams"][0]["end_status"].get<int>(), 0);
    EXPECT_EQ(-3, m["streams"][1]["end_status"]);
    // The first stream is credited with exactly what came before its break, 15 or 25 records,
    // which leaves 65 or 55 of the 80 events to the second.
    EXPECT_EQ(k.stop_after >= 0 ? 15 : 25, m["streams"][0]["records"]);
    bad.stop();
    good.stop();
  }
}

}  // namespace

// daqfetch as a process: wrong options, failures with their one line and
// exit status, and the output forms against the simulator on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archivefeed_version.h"
#include "daq_sim.h"
#include "kor5_evutl.h"
#include "run_process.h"
#include "test_support.h"

namespace {

// Splits on newlines the way getline does: an empty string gives no lines, a final newline adds no
// empty entry, and a last line cut off before its newline still counts. So "a\nb\n" and "a\nb"
// both give two lines, and the row counts in the tests below can be compared with size() directly.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

// Entries of a directory, "." and ".." left out.
int entries_of(const std::string& dir) {
  // The count stays 0 when the directory cannot be opened, so a directory that was never made and
  // one that is empty look the same. The tests use both meanings: "nothing was generated" and
  // "nothing was left behind".
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
    closedir(d);
  }
  return n;
}

// Gets a loopback port that refuses connections: the kernel picks a free port for the bound
// socket, its number is read back, and the socket is closed without ever listening. A client that
// connects there fails at once instead of waiting for a timeout.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The empty initialiser leaves sin_port at 0, which asks bind for any free port; getsockname
  // then has to be called to learn which one was given.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Fixture for running daqfetch as a child process. The generated data set is shared by the whole
// suite, while the scratch directory and the simulator belong to one test. The simulator runs only
// in tests that call start_sim; the others check refusals and failures that must come without any
// server.
class Daqfetch : public ::testing::Test {
 protected:
  // Generating is done once per suite because the tests here only read the set. With these options
  // run r holds events r*1000 to r*1000+39, 0.1 s apart: run 1 starts at 09:00:00 UTC and run 2 at
  // 09:00:14, so event 2010 is stamped 09:00:15.
  static void SetUpTestSuite() {
    data_ = new aftest::TempDir;
    DaqSimGenOptions g;
    // Many expected row counts rest on this 40: one channel present in every event gives 40 rows
    // per run, or 41 lines with the CSV header. Changing it also moves the start of run 2.
    g.events_per_run = 40;
    g.runs = 2;
    ASSERT_EQ(0, daq_sim_generate(data_->path().c_str(), g));
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  // Takes the configuration by value, so a test sets only the behaviour it needs and the data
  // directory is filled in here. The ASSERT returns from this helper only; the calling test would
  // carry on after a failed start.
  void start_sim(DaqSimConfig c = DaqSimConfig()) {
    c.dir = data_->path();
    ASSERT_FALSE(sim_.start(c));
  }
  // Runs daqfetch to its end and returns its status and both output texts. When the simulator is
  // up, its name table and server list are added to the environment; when it is not, the child
  // gets just what the test passes in `env`, which the name table test depends on.
  aftest::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), DAQFETCH_PATH);
    if (sim_.port() > 0) {
      env.push_back("EQ_NAMES=" + sim_.eq_names());
      env.push_back("KOR5_DAQ_SERVERS=" + sim_.server_list());
    }
    // The simulator answers at once; the bound only has to hold on a loaded
    // machine (a timed-out call is sent again and changes what is printed).
    bool timeout_given = false;
    // rfind with position 0 can match only at the very start, so this is a prefix test. A test
    // that gives its own EQ_TIMEOUT_MS keeps it and no second value is added.
    for (const std::string& e : env) timeout_given |= e.rfind("EQ_TIMEOUT_MS=", 0) == 0;
    if (!timeout_given) env.push_back("EQ_TIMEOUT_MS=60000");
    return aftest::run_process(args, env, tmp_.path());
  }
  // Created and deleted with the suite, not with a test, hence static; start_sim points the
  // simulator at it.
  static aftest::TempDir* data_;
  aftest::TempDir tmp_;
  DaqSim sim_;
};

aftest::TempDir* Daqfetch::data_ = nullptr;

// The simulator is not started here, so the refusals come from the option parsing alone. Several
// values are picked to look valid after wrapping to 32 bits: 4294967297 is 2^32 + 1 and would
// become run 1, 4294967299 would become scan mode 3, and 0x100000000 would become 0.
TEST_F(Daqfetch, WrongOptionsAreOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--format", "xml"}, "--format"},
      {{"--runs", "x"}, "run range 'x' is refused"},
      {{"--runs", "0-3"}, "run range '0-3' is refused"},
      {{"--depth", "0"}, "--depth"},
      {{"--channels", "--stats", "--runs", "1"}, "exclude each other"},
      {{"--exp", std::string(40, 'e'), "--runs", "1"}, "experiment"},
      // Numbers are read whole and must fit, never wrap into another value.
      {{"--runs", "1-99999999999999"}, "run range '1-99999999999999' is refused"},
      {{"--runs", "4294967297"}, "run range '4294967297' is refused"},
      {{"--runs", "1-2-3"}, "run range '1-2-3' is refused"},
      {{"--runs", "+1"}, "run range '+1' is refused"},
      {{"--runs", " 1"}, "run range ' 1' is refused"},
      {{"--scan-mode", "4294967299", "--runs", "1"}, "scan mode '4294967299' is refused"},
      {{"--scan-mode", "0x100000000", "--runs", "1"}, "scan mode '0x100000000' is refused"},
      {{"--scan-mode", "3x", "--runs", "1"}, "scan mode '3x' is refused"},
      {{"--depth", "4294967297"}, "--depth: '4294967297' is not a whole number"},
      {{"--depth", "12abc"}, "--depth"},
      {{"--depth", "0x10"}, "--depth"},
      {{"--retries", "1.5"}, "--retries"},
      {{"--timeout-ms", "99999999999999999999"}, "--timeout-ms"},
      {{"--table-values", "1e3"}, "--table-values"},
  };
  for (const Case& c : cases) {
    aftest::ProcessResult r = run(c.args);
    EXPECT_EQ(2, r.status) << c.args[0];
    EXPECT_EQ("", r.out) << c.args[0];
    std::vector<std::string> l = lines_of(r.err);
    // Must be an ASSERT: the checks after it index l[0], which does not exist if nothing was
    // printed.
    ASSERT_EQ(1u, l.size()) << r.err;
    // Position 0 means the line begins with the program's name, not merely that it contains it.
    EXPECT_EQ(0u, l[0].find("daqfetch: ")) << l[0];
    EXPECT_NE(std::string::npos, l[0].find(c.says)) << l[0];
  }
}

// The same rule for the simulator's own options. 65536 is one above the largest TCP port,
// 4294967296 would wrap to port 0 in 32 bits, and 18446744073709551617 is 2^64 + 1, which would
// wrap to a start time of 1 even in 64 bits.
TEST_F(Daqfetch, SimulatorRefusesNumbersThatDoNotFit) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--generate", "x", "--runs", "99999999999999999999"}, "--runs"},
      {{"--generate", "x", "--events", "4294967297"}, "--events"},
      {{"--generate", "x", "--start", "18446744073709551617"}, "--start"},
      {{"--generate", "x", "--period-us", "10us"}, "--period-us"},
      {{"--data", "x", "--port", "65536"}, "--port"},
      {{"--data", "x", "--port", "4294967296"}, "--port"},
      {{"--data", "x", "--accept-timeout-ms", "-5"}, "--accept-timeout-ms"},
      {{"--data", "x", "--slow-us", "1.5"}, "--slow-us"},
      {{"--data", "x", "--stop-after", "4294967297"}, "--stop-after"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a = c.args;
    // The simulator's path is put in front by hand and run_process is called directly, because
    // run() would start daqfetch instead.
    a.insert(a.begin(), DAQ_SIM_SERVER_PATH);
    aftest::ProcessResult r = aftest::run_process(a, {}, tmp_.path());
    EXPECT_EQ(2, r.status) << c.says << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    // Checked for the --data cases as well, where it holds trivially; for --generate it proves
    // that the refusal came before the first file was made.
    EXPECT_EQ(0, entries_of(tmp_.file("x"))) << "nothing generated";
  }
}

// Texts of servers and peers reach the terminal with their control bytes
// shown, never acting on it.
TEST_F(Daqfetch, ControlBytesOfServerNamesAreShownNotSent) {
  // The device name carries two terminal sequences: ESC ] 0 ; text BEL sets the window title, and
  // ESC [ 2 J clears the screen. They would take effect if an error line copied the name
  // unchanged.
  const std::string dev = "KOR5.DAQ/D\x1b]0;owned\x07\x1b[2J";
  const std::string names = dev + "=127.0.0.1:" + std::to_string(closed_port());
  // The name maps to a port where nothing listens, so the negotiation fails quickly and the
  // failure line has to quote the server name with the control bytes in it.
  aftest::ProcessResult r =
      run({"--runs", "1", "--timeout-ms", "20", "--servers", dev + "/LOC/"}, {"EQ_NAMES=" + names});
  EXPECT_EQ(4, r.status);
  // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
  // be negative and be taken for a control byte. Newline is the one control byte let through, as
  // it ends the line.
  for (char ch : r.err)
    EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
        << "raw control byte " << static_cast<int>(ch) << " in: " << r.err;
  // The doubled backslashes stand for one backslash in the output, so ESC is expected as the four
  // printable characters \x1b and BEL as \x07.
  EXPECT_NE(std::string::npos, r.err.find("last server KOR5.DAQ/D\\x1b]0;owned\\x07\\x1b[2J/LOC/"))
      << r.err;
}

TEST_F(Daqfetch, HelpNamesEveryOptionAndVariable) {
  aftest::ProcessResult r = run({"--help"});
  EXPECT_EQ(0, r.status);
  // This list is kept by hand: an option or variable added to daqfetch is checked against the help
  // text only once its name is added here.
  for (const char* w : {"--start",
                        "--stop",
                        "--runs",
                        "--exp",
                        "--data-dir",
                        "--catalog-dir",
                        "--config",
                        "--file",
                        "--channel",
                        "--scan-mode",
                        "--handshake",
                        "--channels",
                        "--stats",
                        "--servers",
                        "--facility",
                        "--format",
                        "--out",
                        "--manifest",
                        "--demo",
                        "--verbose",
                        "KOR5_DAQ_SERVERS",
                        "KOR5_EXP_TIMEZONE",
                        "KOR5_DAQ_DATA_PATH_LIST",
                        "KOR5_RUN_CATALOG_DIR",
                        "EQ_NAMES",
                        "EQ_TIMEOUT_MS",
                        "STREAMPORT_MAX_FRAME",
                        "Exit status"})
    EXPECT_NE(std::string::npos, r.out.find(w)) << w;
}

// Status 4 covers the failures of the negotiation; the result number in the line tells them apart.
// Here it is 1, as the request could not be sent, whereas a server that answers with an error
// gives result 4 in a later test.
TEST_F(Daqfetch, UnreachableServerFailsTheNegotiation) {
  const std::string names = "KOR5.DAQ/DAQ.SERVER1=127.0.0.1:" + std::to_string(closed_port());
  aftest::ProcessResult r =
      run({"--runs", "1", "--timeout-ms", "20", "--servers", "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/"},
          {"EQ_NAMES=" + names});
  EXPECT_EQ(4, r.status);
  EXPECT_EQ("", r.out);
  std::vector<std::string> l = lines_of(r.err);
  ASSERT_EQ(1u, l.size()) << r.err;
  EXPECT_EQ(0u, l[0].find("daqfetch: negotiation failed: result 1 (Failed to send request)"))
      << l[0];
}

// A request that can be parsed but makes no sense ends with status 3, apart from 2 for wrong
// options and 4 for a failed negotiation. Equal start and stop times are refused too: the start
// must be strictly earlier.
TEST_F(Daqfetch, RequestFailingTheCheckNamesItsCode) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-c", "BPM.X"},
       "daqfetch: request check failed: code -2 (no start time, run range or file given)"},
      {{"--start", "2026-1-15T10:0:5", "--stop", "2026-1-15T10:0:5"},
       "daqfetch: request check failed: code -10 (the start time is not before the stop time)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a = c.args;
    a.push_back("--servers");
    a.push_back("KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/");
    // A server and a name table are given so that neither can be the reason for the failure. If
    // the check let the request through, the call to this address would fail with a different
    // status.
    aftest::ProcessResult r = run(a, {"EQ_NAMES=KOR5.DAQ/DAQ.SERVER1=127.0.0.1:1"});
    EXPECT_EQ(3, r.status) << r.err;
    // Compares the whole of standard error, so a second line or extra text fails the test as well.
    EXPECT_EQ(std::string(c.line) + "\n", r.err);
  }
}

// Checks exact positions in the output, so it also fixes the order of rows: by event, and within
// an event one row per channel asked for.
TEST_F(Daqfetch, WritesEveryRecordInEachForm) {
  start_sim();
  // JSON lines: one per channel and event, with the generated values.
  aftest::ProcessResult r =
      run({"--runs", "1", "-c", "BPM.X", "-c", "WF.CAV1@0@3@100", "--format", "json"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  ASSERT_EQ(80u, l.size());
  nlohmann::json a = nlohmann::json::parse(l[10]);
  nlohmann::json b = nlohmann::json::parse(l[11]);
  EXPECT_EQ(1005, a["event"]);
  EXPECT_EQ("BPM.X", a["channel"]);
  EXPECT_EQ("scalar", a["kind"]);
  EXPECT_EQ(-8.75, a["values"][0]);
  EXPECT_EQ("2026-01-15T09:00:00.500000Z", a["time"]);
  EXPECT_EQ("WF.CAV1", b["channel"]);
  // The channel was asked for as @0@3@100: start at sample 0, take 3 samples, step by 100. The
  // three values are therefore samples 0, 100 and 200 of the waveform.
  EXPECT_EQ((std::vector<float>{5.0f, 55.0f, 105.0f}), b["values"].get<std::vector<float>>());

  // CSV to a file: a header and the same rows; nothing on standard output.
  const std::string csv = tmp_.file("out.csv");
  r = run({"--runs", "2", "-c", "MAG.SET", "--format", "csv", "--out", csv});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  l = lines_of(aftest::read_file(csv));
  ASSERT_EQ(1u + 4 * 3, l.size());
  EXPECT_EQ("event,time,channel,kind,count,values,attributes,units,subchannel", l[0]);
  EXPECT_EQ("2010,2026-01-15T09:00:15.000000Z,MAG.SET:Q1.K,value,1,4,status=0,,Q1.K", l[4]);

  // The table: a header, then a row per record channel.
  r = run({"--runs", "1", "-c", "CAM.IMG", "-c", "SLOW.TEMP1"});
  ASSERT_EQ(0, r.status) << r.err;
  l = lines_of(r.out);
  ASSERT_EQ(1u + 4 + 2, l.size()) << r.out;
  EXPECT_EQ(0u, l[0].find("EVENT"));
  EXPECT_NE(std::string::npos, l[1].find("CAM.IMG")) << l[1];
  EXPECT_NE(std::string::npos, l[1].find("width=32")) << l[1];
  EXPECT_NE(std::string::npos, l[2].find("SLOW.TEMP1")) << l[2];
  EXPECT_NE(std::string::npos, l[2].find("20")) << l[2];
}

// Enough waveforms that their rows are formatted on the format threads,
// several batches at a time, reading the values where the records hold
// them, while the receiver goes on filling records: every value of every
// event is the one the server sent, in both forms that go through the
// threads.
TEST_F(Daqfetch, WaveformsFormattedInBatchesKeepEveryValue) {
  aftest::TempDir big;
  DaqSimGenOptions g;
  g.events_per_run = 500;
  g.runs = 2;
  ASSERT_EQ(0, daq_sim_generate(big.path().c_str(), g));
  DaqSimConfig c;
  c.dir = big.path();
  ASSERT_FALSE(sim_.start(c));
  for (const std::string form : {"csv", "json"}) {
    SCOPED_TRACE(form);
    aftest::ProcessResult r = run({"--runs", "1-2", "-c", "WF.CAV1", "--format", form});
    ASSERT_EQ(0, r.status) << r.err;
    std::set<uint32_t> events;
    size_t wrong = 0;
    for (const std::string& line : lines_of(r.out)) {
      uint32_t ev = 0;
      std::vector<float> v;
      if (form == "json") {
        nlohmann::json j = nlohmann::json::parse(line);
        ev = j["event"];
        v = j["values"].get<std::vector<float>>();
      } else {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string x; std::getline(in, x, ',');) f.push_back(x);
        if (f.size() < 6 || f[0] == "event") continue;
        ev = static_cast<uint32_t>(std::stoul(f[0]));
        std::istringstream vals(f[5]);
        for (float x; vals >> x;) v.push_back(x);
      }
      events.insert(ev);
      ASSERT_EQ(static_cast<size_t>(DAQ_SIM_WF_LEN), v.size()) << line.substr(0, 80);
      for (int k = 0; k < DAQ_SIM_WF_LEN; k++)
        if (v[k] != daq_sim_wf(ev, k) && wrong++ < 5)
          ADD_FAILURE() << "event " << ev << " value " << k << ": " << v[k];
    }
    EXPECT_EQ(1000u, events.size());
  }
}

// Scan modes, the event jump above them and a configuration file each
// select the events the server sends.
TEST_F(Daqfetch, ScanModeAndConfigurationFileSelectEvents) {
  start_sim();
  // Gives the run range and the channel in a file instead of in options; the case that uses it
  // passes neither --runs nor -c, so the events it gets can only come from here.
  const std::string conf = tmp_.write(
      "req.xml",
      "<?xml version=\"1.0\"?>\n<DAQREQ>\n<RunFirst number=\"2\"/>\n<RunLast number=\"2\"/>\n"
      "<Chan name=\"BPM.Y\"/>\n</DAQREQ>\n");
  struct Case {
    std::vector<std::string> args;
    // Only the beginning of the selection is compared by number; `rows` then fixes how many
    // follow. For scan mode 0x3F the events are 1000, 1003, 1006 and so on up to 1039, which is 14
    // of the 40.
    std::vector<int> first_events;
    size_t rows;
  } cases[] = {
      {{"--runs", "1", "-c", "BPM.X", "--scan-mode", "3"}, {1020, 1021, 1022}, 10},
      {{"--runs", "1", "-c", "BPM.X", "--scan-mode", "0x3F"}, {1000, 1003, 1006}, 14},
      {{"--config", conf}, {2000, 2001, 2002}, 40},
      // Seconds become the request's text in the experiment's zone.
      {{"--start", "1768467601", "--stop", "1768467602", "-c", "BPM.X"}, {1010, 1011}, 10},

  };
  for (const Case& c : cases) {
    std::vector<std::string> a = c.args;
    a.push_back("--format");
    a.push_back("json");
    aftest::ProcessResult r = run(a);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> l = lines_of(r.out);
    // An ASSERT, since the loop below indexes l[i] for the expected first events.
    ASSERT_EQ(c.rows, l.size()) << a[1];
    for (size_t i = 0; i < c.first_events.size(); i++)
      EXPECT_EQ(c.first_events[i], nlohmann::json::parse(l[i])["event"]) << a[1];
  }
}

// Both kinds of request are answered in the negotiation itself. The stream counter of the
// simulator is checked in the middle of the test to prove that neither opened a data stream.
TEST_F(Daqfetch, ChannelListAndStatisticsRequests) {
  start_sim();
  aftest::ProcessResult r = run({"--channels", "--runs", "1", "--format", "json"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  ASSERT_EQ(14u, l.size());
  // Stays null unless the channel turns up in the loop. The search makes the test independent of
  // the order in which channels are listed.
  nlohmann::json mps;
  for (const std::string& s : l) {
    nlohmann::json j = nlohmann::json::parse(s);
    if (j["channel"] == "MPS.STATUS") mps = j;
  }
  ASSERT_FALSE(mps.is_null());
  EXPECT_EQ(4u, mps["bits"].size());
  EXPECT_EQ("BEAM_ON", mps["bits"][0]["name"]);

  r = run({"--stats", "--runs", "1-2", "-c", "ROI.CAM1", "-c", "NOPE", "--format", "json"});
  ASSERT_EQ(0, r.status) << r.err;
  nlohmann::json s = nlohmann::json::parse(r.out);
  EXPECT_EQ(16, s["events"]);  // every 5th event of 80
  EXPECT_EQ(2, s["files"]);
  // A channel the server does not know is reported in the statistics and does not fail the
  // request, so the counts above are those of the remaining channel.
  EXPECT_EQ(std::vector<std::string>{"NOPE"},
            s["not_found_channels"].get<std::vector<std::string>>());
  EXPECT_EQ(0, sim_.counters().streams);

  // The span is that of everything selected, over all the runs.
  r = run({"--stats", "--runs", "1-2", "-c", "BPM.X", "--format", "json"});
  ASSERT_EQ(0, r.status) << r.err;
  s = nlohmann::json::parse(r.out);
  // These options must match those of SetUpTestSuite. The time of run 2 depends on the length of
  // run 1: with 40 events the last event, 39 of run 2, lies 14 + 3.9 s after the start, and only
  // its whole seconds are compared.
  DaqSimGenOptions g;
  g.events_per_run = 40;
  EXPECT_EQ(daq_sim_event_time(g, 1, 0).timeup, s["t_start_sec"].get<uint32_t>());
  EXPECT_EQ(daq_sim_event_time(g, 2, 39).timeup, s["t_stop_sec"].get<uint32_t>());
}

TEST_F(Daqfetch, ManifestRecordsTheRun) {
  start_sim();
  const std::string m = tmp_.file("m.json");
  aftest::ProcessResult r = run({"--runs", "2", "-c", "BPM.Y", "--handshake", "--format", "csv",
                                 "--manifest", m, "--verbose"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("daqfetch: stream counters: events 40")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("READY 40")) << r.err;
  nlohmann::json j = nlohmann::json::parse(aftest::read_file(m));
  EXPECT_NE(std::string::npos, j["request"].get<std::string>().find("<Chan name=\"BPM.Y\"/>"));
  EXPECT_NE(std::string::npos, j["request"].get<std::string>().find("<CommMode mode=\"2\"/>"));
  ASSERT_EQ(1u, j["negotiations"].size());
  EXPECT_EQ(0, j["negotiations"][0]["result"]);
  EXPECT_EQ(sim_.server_list(), j["negotiations"][0]["attempts"][0]["server"]);
  EXPECT_EQ(40, j["negotiations"][0]["reply"]["statistics"]["events"]);
  EXPECT_EQ(40, j["delivered"]["events"]);
  EXPECT_EQ((nlohmann::json{{"BPM.Y", 40}}), j["delivered"]["rows_per_channel"]);
  EXPECT_EQ(0, j["delivered"]["dropped_duplicates"]);
  ASSERT_EQ(1u, j["streams"].size());
  EXPECT_EQ(-3, j["streams"][0]["end_status"]);
  EXPECT_EQ(40, j["streams"][0]["counters"]["ready_sent"]);
  EXPECT_EQ(0, j["exit_status"]);
}

// Without --depth the cache grows to hold many small records once the
// first ones show their size; a depth given is kept.
TEST_F(Daqfetch, CacheDepthRisesForSmallRecordsUnlessGiven) {
  start_sim();
  const struct {
    std::vector<std::string> depth;
    int want;
  } cases[] = {{{}, 1024}, {{"--depth", "300"}, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string m = tmp_.file("depth.json");
    std::vector<std::string> args = {"--runs",   "2",   "-c",         "BPM.Y",
                                     "--format", "csv", "--manifest", m};
    args.insert(args.end(), c.depth.begin(), c.depth.end());
    aftest::ProcessResult r = run(args);
    ASSERT_EQ(0, r.status) << r.err;
    nlohmann::json j = nlohmann::json::parse(aftest::read_file(m));
    ASSERT_EQ(1u, j["streams"].size());
    EXPECT_EQ(c.want, j["streams"][0]["cache_depth"]);
  }
}

// Writes under `root` experiment "wide": one run of `events` events, each
// with `channels` scalar channels.
bool write_wide_set(const std::string& root, int channels, int events) {
  DaqSimCatalog cat;
  cat.exp = "wide";
  for (int c = 0; c < channels; c++) {
    DaqSimChannel ch;
    ch.name = "W" + std::to_string(c);
    ch.block_type = KOR5_BLOCK_SCALAR;
    ch.length = 1;
    ch.rate = 10;
    cat.chans.push_back(ch);
  }
  return daq_sim_write_experiment(root.c_str(), cat, DaqSimGenOptions(), events,
                                  [&](Kor5EventBuilder* b, uint32_t, int i) {
                                    for (const DaqSimChannel& ch : cat.chans)
                                      b->add_scalar(ch.name.c_str(), static_cast<float>(i));
                                  }) == 0;
}

// A record's channels count in what it costs the cache: records of 1024
// channels take about a megabyte each, and the depth stays at its default
// instead of rising for small payloads. Every row is still written, and
// counted under its channel.
TEST_F(Daqfetch, CacheDepthStaysForRecordsOfManyChannels) {
  aftest::TempDir wide;
  ASSERT_TRUE(write_wide_set(wide.path(), 1024, 12));
  DaqSimConfig c;
  c.dir = wide.path();
  ASSERT_FALSE(sim_.start(c));
  const std::string m = tmp_.file("depth.json");
  aftest::ProcessResult r =
      run({"--runs", "1", "--exp", "wide", "--format", "csv", "--manifest", m});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u + 12 * 1024, lines_of(r.out).size());
  nlohmann::json j = nlohmann::json::parse(aftest::read_file(m));
  ASSERT_EQ(1u, j["streams"].size());
  EXPECT_EQ(200, j["streams"][0]["cache_depth"]);
  const nlohmann::json& per = j["delivered"]["rows_per_channel"];
  EXPECT_EQ(1024u, per.size());
  for (const auto& p : per.items()) EXPECT_EQ(12, p.value()) << p.key();
}

// An output that takes nothing (a full disk) gets nothing counted as
// delivered: a manifest read to resume a fetch must not skip what never
// reached the file.
TEST_F(Daqfetch, OutputThatRefusesTheTextGetsNothingCountedAsDelivered) {
  // Writing to /dev/full fails with "no space left", but text held in a buffer appears to be
  // accepted until it is flushed. The counts must therefore be taken from what the flush achieved,
  // not from the rows handed to the buffer.
  start_sim();
  const std::string m = tmp_.file("m.json");
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    aftest::ProcessResult r =
        run({"--runs", "1-2", "--format", format, "-o", "/dev/full", "--manifest", m});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot write the output")) << r.err;
    nlohmann::json j = nlohmann::json::parse(aftest::read_file(m));
    EXPECT_EQ(1, j["exit_status"]);
    EXPECT_EQ(0, j["delivered"]["records"]);
    EXPECT_EQ(0, j["delivered"]["events"]);
    EXPECT_EQ(0, j["delivered"]["rows"]);
    // The table per channel has to be empty, not merely filled with zeros.
    EXPECT_TRUE(j["delivered"]["rows_per_channel"].empty()) << j["delivered"];
  }
}

TEST_F(Daqfetch, ServerErrorEndsWithItsText) {
  start_sim();
  aftest::ProcessResult r = run({"--runs", "1", "--exp", "petra"});
  EXPECT_EQ(4, r.status);
  std::vector<std::string> l = lines_of(r.err);
  ASSERT_EQ(1u, l.size()) << r.err;
  EXPECT_NE(std::string::npos,
            l[0].find("negotiation failed: result 4 (Cannot proceed with the request due to BAD "
                      "reply)"))
      << l[0];
  EXPECT_NE(std::string::npos, l[0].find("ERROR: unknown experiment 'petra'")) << l[0];
}

// The simulator cuts the stream after 5 events, on the second try too. The first try delivers 1000
// to 1004; the one allowed retry adds nothing new, so the total stays at 5 and no event is written
// twice.
TEST_F(Daqfetch, StreamThatKeepsBreakingEndsWithStatusFive) {
  DaqSimConfig c;
  c.stop_after = 5;
  start_sim(c);
  aftest::ProcessResult r =
      run({"--runs", "1", "-c", "BPM.X", "--retries", "1", "--format", "csv"});
  EXPECT_EQ(5, r.status);
  std::vector<std::string> l = lines_of(r.err);
  // One line for the break that is retried and one for the break that ends the run; with --retries
  // 1 there can be no third.
  ASSERT_EQ(2u, l.size()) << r.err;
  EXPECT_EQ("daqfetch: the stream broke (status 6: connection lost) after event 1004; asking again",
            l[0]);
  EXPECT_EQ(
      "daqfetch: the stream broke (status 6: connection lost) after 1 new negotiation(s); 5 "
      "events written",
      l[1]);
  EXPECT_EQ(1u + 5, lines_of(r.out).size()) << "what came is written once";
}

// The simulator sends its stream in the byte order this machine does not use. Retrying cannot
// help, so --retries 0 keeps the output to the one final line.
TEST_F(Daqfetch, ServerOfTheOtherByteOrderEndsWithStatusFive) {
  DaqSimConfig c;
  c.other_order = true;
  start_sim(c);
  aftest::ProcessResult r =
      run({"--runs", "1", "-c", "BPM.X", "--retries", "0", "--format", "csv"});
  EXPECT_EQ(5, r.status) << "exit status 5, not a signal (-1); stderr: " << r.err;
  std::vector<std::string> l = lines_of(r.err);
  ASSERT_EQ(1u, l.size()) << r.err;
  EXPECT_EQ(
      "daqfetch: the stream broke (status 100: the server sends in the other byte order) after 0 "
      "new negotiation(s); 0 events written",
      l[0]);
  EXPECT_LE(lines_of(r.out).size(), 1u) << "no record, at most a header: " << r.out;
}

TEST_F(Daqfetch, DemoFetchesSeveralChannelKindsAndLeavesNothingBehind) {
  // A directory of its own for TMPDIR, so that whatever the demo creates and forgets to remove can
  // be counted. The failing run below uses it again and must leave it empty as well.
  const std::string tmp = tmp_.file("demo");
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
  aftest::ProcessResult r = run({"--demo", "--format", "json"}, {"TMPDIR=" + tmp});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0, entries_of(tmp));
  // The parent directory of this output path does not exist, so opening the file fails.
  aftest::ProcessResult bad = run({"--demo", "-o", tmp_.file("no/such/out")}, {"TMPDIR=" + tmp});
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("daqfetch: cannot write")) << bad.err;
  EXPECT_EQ(0, entries_of(tmp)) << "a failed demo removes its data too";
  std::set<std::string> kinds;
  for (const std::string& s : lines_of(r.out)) kinds.insert(nlohmann::json::parse(s)["kind"]);
  // Compared as a whole set: a kind that is lost fails the test, and so does a new one that is not
  // added here.
  EXPECT_EQ((std::set<std::string>{"scalar", "waveform", "spectrum", "gspectrum", "image", "value",
                                   "update", "slow"}),
            kinds);
}

// Lines of `s` that are JSON objects; the count of lines that are not.
size_t json_lines(const std::string& s, int* bad) {
  *bad = 0;
  size_t n = 0;
  for (const std::string& l : lines_of(s)) {
    // accept() only reports whether the text parses and does not throw as parse() would, so a row
    // cut in the middle is counted in `bad` instead of ending the test with an exception.
    if (nlohmann::json::accept(l))
      n++;
    else
      (*bad)++;
  }
  return n;
}

// SIGINT or SIGTERM while the stream runs: what was received is written in
// whole rows, the manifest says the run was cut short, the demo's data are
// removed, and the status is the shell's for that signal. The simulator
// stalls its stream after 30 events, so the signal lands mid-stream
// however slow the machine is.
TEST_F(Daqfetch, SignalMidStreamKeepsRowsWholeAndMarksTheManifest) {
  struct Case {
    int sig;
    bool demo;
    // A shell reports a process ended by a signal as 128 plus the signal's number: SIGINT is 2,
    // giving 130, and SIGTERM is 15, giving 143.
    int status;
    const char* name;
  } cases[] = {
      {SIGINT, false, 130, "SIGINT"},
      {SIGTERM, false, 143, "SIGTERM"},
      {SIGINT, true, 130, "SIGINT"},
      {SIGTERM, true, 143, "SIGTERM"},
  };
  DaqSimConfig c;
  c.hold_after = 30;
  start_sim(c);
  const std::string tmp = tmp_.file("demo");
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.demo ? " demo" : ""));
    const std::string m = tmp_.file("m.json");
    // The arguments are built here because run() waits for the process to end, and this test has
    // to send it a signal while it is running.
    std::vector<std::string> args = {DAQFETCH_PATH, "--runs",     "1", "--format",
                                     "json",        "--manifest", m};
    std::vector<std::string> env = {"EQ_NAMES=" + sim_.eq_names(),
                                    "KOR5_DAQ_SERVERS=" + sim_.server_list(), "TMPDIR=" + tmp};
    // With --demo the data come from daqfetch's own simulator, not from sim_. It is told
    // separately to hold its stream after 30 events, and the counters of sim_ do not move.
    if (k.demo) {
      args.push_back("--demo");
      args.push_back("--demo-hold-after");
      args.push_back("30");
    }
    // The counter runs on over all the cases, so the 30 events of this case are measured from its
    // value before the process starts.
    const long sent_before = sim_.counters().events_sent;
    aftest::Child ch = aftest::start_process(args, env, tmp_.path());
    ASSERT_GT(ch.pid, 0);
    // Rows of every channel fill the output buffer long before 30 events.
    ASSERT_TRUE(aftest::wait_for(
        [&] { return aftest::read_file(ch.out).find('\n') != std::string::npos; }));
    // The stream is held: the signal lands while nothing more can come.
    if (!k.demo) {
      ASSERT_TRUE(
          aftest::wait_for([&] { return sim_.counters().events_sent >= sent_before + 30; }));
    }
    // Sent only after a whole row has reached the output file. An earlier signal could find
    // nothing received, and the check for more than 0 events below would fail.
    kill(ch.pid, k.sig);
    aftest::ProcessResult r = aftest::wait_process(ch);
    EXPECT_EQ(k.status, r.status) << r.err;
    int bad = 0;
    const size_t rows = json_lines(r.out, &bad);
    EXPECT_EQ(0, bad) << "a row was cut";
    nlohmann::json j = nlohmann::json::parse(aftest::read_file(m));
    EXPECT_EQ(k.name, j["interrupted"]["signal"]);
    EXPECT_EQ(k.status, j["exit_status"]);
    // The manifest and the output are compared with each other instead of with a fixed number,
    // since how far the receiver had got differs from one round to the next.
    EXPECT_EQ(rows, j["delivered"]["rows"].get<size_t>()) << "every row taken was written";
    // Every event the receiver took is written. How many it had taken when
    // the signal came (up to the 30 sent) is the machine's business: a busy
    // one may still have had some in the socket.
    const int received = j["streams"].back()["counters"]["events"];
    EXPECT_GT(received, 0);
    EXPECT_LE(received, 30);
    EXPECT_EQ(received, j["delivered"]["events"]);
    EXPECT_NE(std::string::npos, r.err.find("daqfetch: interrupted by " + std::string(k.name) +
                                            "; " + std::to_string(received) + " events written"))
        << r.err;
    EXPECT_EQ(0, entries_of(tmp)) << "the demo's data are removed";
  }
}

// A stream that waits (here held by the simulator after 3 events) leaves no
// record behind in daqfetch's output buffer: a reader of a slow stream
// sees each record when it comes, not when the fetch ends.
TEST_F(Daqfetch, RecordsReachTheReaderWhileTheStreamWaits) {
  DaqSimConfig c;
  c.hold_after = 3;
  start_sim(c);
  aftest::Child ch = aftest::start_process(
      {DAQFETCH_PATH, "--runs", "1", "--format", "csv", "-c", DAQ_SIM_BPM_X},
      {"EQ_NAMES=" + sim_.eq_names(), "KOR5_DAQ_SERVERS=" + sim_.server_list()}, tmp_.path());
  ASSERT_GT(ch.pid, 0);
  // Counts newlines, not lines, so a row that has been written only in part is not yet counted.
  auto lines_out = [&] {
    const std::string s = aftest::read_file(ch.out);
    return std::count(s.begin(), s.end(), '\n');
  };
  // The header and one row for each of the 3 events, while the stream is
  // held and the process still runs.
  EXPECT_TRUE(aftest::wait_for([&] { return lines_out() == 4; })) << aftest::read_file(ch.out);
  // The held stream would never end by itself, so the process is ended here. The checks after it
  // show that ending adds no row to the four lines already out.
  kill(ch.pid, SIGTERM);
  aftest::ProcessResult r = aftest::wait_process(ch);
  EXPECT_EQ(143, r.status) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(4u, lines.size()) << r.out;
  // Starts at 1 to leave out the header.
  for (size_t i = 1; i < lines.size(); i++)
    EXPECT_NE(std::string::npos, lines[i].find(std::string(",") + DAQ_SIM_BPM_X + ",scalar,1,"))
        << lines[i];
}

// A second signal ends the process at once, even where the first has to
// wait (here a control-system call to a peer that never answers).
TEST_F(Daqfetch, SecondSignalEndsAtOnce) {
  // A listening socket that is never accepted from. The kernel completes the connection all the
  // same, so daqfetch connects, sends its call and then waits for an answer that does not come.
  // The ten-minute call timeout set below keeps that wait from ending on its own.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(ls, 4));
  socklen_t n = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string names = "KOR5.DAQ/DAQ.SERVER1=127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  aftest::Child ch = aftest::start_process(
      {DAQFETCH_PATH, "--runs", "1", "--servers", "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/"},
      {"EQ_NAMES=" + names, "EQ_TIMEOUT_MS=600000"}, tmp_.path());
  ASSERT_GT(ch.pid, 0);
  // The call has reached the silent peer: daqfetch has taken its signals.
  pollfd p{ls, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting on it. This is how the test
  // knows, without any sleep, that daqfetch has got as far as its call.
  ASSERT_EQ(1, poll(&p, 1, 60000));
  // Two different signals are both held pending; the second is the one
  // that ends the process.
  kill(ch.pid, SIGINT);
  kill(ch.pid, SIGTERM);
  aftest::ProcessResult r = aftest::wait_process(ch);
  close(ls);
  // 143 is 128 + 15, the status for SIGTERM. Ending by the first signal would give 130 and the
  // interruption line.
  EXPECT_EQ(143, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("interrupted by")) << "ended before the first's line";
}

// The same usage text as a mistake, not as an answer: it goes to standard error with status 2,
// whereas --help writes to standard output with status 0.
TEST_F(Daqfetch, NoArgumentsGiveTheUsage) {
  aftest::ProcessResult r = run({});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("Usage:")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("--runs")) << r.err;
}

TEST_F(Daqfetch, BothToolsSayTheLibraryVersion) {
  for (const char* tool : {DAQFETCH_PATH, DAQ_SIM_SERVER_PATH}) {
    aftest::ProcessResult r = aftest::run_process({tool, "--version"}, {}, tmp_.path());
    EXPECT_EQ(0, r.status) << r.err;
    // Takes the part after the last slash, so both tool paths have to contain one; strrchr would
    // otherwise return null.
    const std::string name = strrchr(tool, '/') + 1;
    EXPECT_EQ(name + " (ArchiveFeed) " + ARCHIVEFEED_VERSION_STRING + "\n", r.out);
  }
  // The macro is the version of the header this test was compiled with, the function that of the
  // library it is linked to. They differ if the two come from different builds.
  EXPECT_STREQ(ARCHIVEFEED_VERSION_STRING, archivefeed_version());
}

// Times in every accepted form select the same events; a time finer than
// a second bounds the records exactly; the times daqfetch prints are
// accepted back; anything else is refused before a request goes out.
TEST_F(Daqfetch, TimesWithZonesOffsetsAndFractions) {
  start_sim();
  struct Case {
    const char *start, *stop;
    std::vector<int> events;  // BPM.X rows expected
  } cases[] = {
      {"2026-01-15T09:00:01Z", "2026-01-15T09:00:01.3Z", {1010, 1011, 1012}},
      {"2026-01-15T10:00:01+01:00", "2026-01-15T10:00:01.3+0100", {1010, 1011, 1012}},
      {"2026-01-15T04:00:01-05", "2026-01-15T04:00:01.300-05:00", {1010, 1011, 1012}},
      // No zone: the experiment's (CET).
      {"2026-01-15T10:00:01", "2026-01-15T10:00:01.3", {1010, 1011, 1012}},
      {"2026-1-15T10:0:1.5", "2026-1-15T10:0:1.7", {1015, 1016}},
      // As daqfetch prints them.
      {"2026-01-15T09:00:01.500000Z", "2026-01-15T09:00:01.700000Z", {1015, 1016}},
      {"1768467601", "2026-01-15T09:00:01.25Z", {1010, 1011, 1012}},
  };
  for (const Case& c : cases) {
    aftest::ProcessResult r =
        run({"--start", c.start, "--stop", c.stop, "-c", "BPM.X", "--format", "json"});
    ASSERT_EQ(0, r.status) << c.start << ": " << r.err;
    std::vector<int> got;
    for (const std::string& l : lines_of(r.out)) got.push_back(nlohmann::json::parse(l)["event"]);
    EXPECT_EQ(c.events, got) << c.start << " .. " << c.stop;
  }
  // Near misses of the accepted forms: trailing text or a blank, month 13, February 29 in a year
  // that is not a leap year, hour 24, an offset of 25 hours, a date alone and a time without
  // seconds.
  for (const char* bad :
       {"2026-01-15T09:00:00Zjunk", "2026-01-15T09:00:00 ", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-01-15T24:00:00Z", "2026-01-15T09:00:00+25:00", "2026-01-15",
        "2026-01-15T09:00Z", "notatime", "-5"}) {
    aftest::ProcessResult r = run({"--start", bad, "-c", "BPM.X"});
    EXPECT_EQ(2, r.status) << bad;
    EXPECT_EQ(0u, r.err.find("daqfetch: start time '" + std::string(bad) + "' is refused"))
        << r.err;
  }
  // Each fetch asks for the channel list (the units) and then for the data.
  EXPECT_EQ(2 * 7, sim_.counters().requests) << "no refused time reached the server";
}

// The refusal has to name the field that is wrong: the fields after the channel's name are start,
// length, inc and func. An empty field is allowed and leaves that setting at its default, as in
// WF.CAV1@@3.
TEST_F(Daqfetch, ChannelFieldsMustBeNumbers) {
  struct Case {
    const char* chan;
    const char* says;  // "" when accepted
  } cases[] = {
      {"WF.CAV1@x", "its start field 'x' is not"},
      {"WF.CAV1@0@3@1x", "its inc field '1x' is not"},
      {"WF.CAV1@0@3@1@Tx", "its func field 'Tx' is not"},
      {"WF.CAV1@T0.5x", "its start field 'T0.5x' is not"},
      {"WF.CAV1@1@2@3@4@5", "more than four fields"},
      {"WF.CAV1@99999999999", "its start field '99999999999' is not"},
      {"@0@3", "it has no name"},
      {"WF.CAV1@0@3@100", ""},
      {"WF.CAV1@@3", ""},
  };
  // Needed for the accepted cases, which go on to fetch: one waveform channel gives one row for
  // each of the 40 events.
  start_sim();
  for (const Case& c : cases) {
    aftest::ProcessResult r = run({"--runs", "1", "-c", c.chan, "--format", "json"});
    if (c.says[0] == '\0') {
      EXPECT_EQ(0, r.status) << c.chan << ": " << r.err;
      EXPECT_EQ(40u, lines_of(r.out).size()) << c.chan;
      continue;
    }
    EXPECT_EQ(2, r.status) << c.chan;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.find("daqfetch: channel '" + std::string(c.chan) + "' is refused: "))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
}

// A channel the server does not have is no failure by default: the rows of the other channel are
// written and the status is 0. -q silences the warning without changing the result, and --strict
// turns it into status 6 before any row is written.
TEST_F(Daqfetch, UnknownChannelWarnsOrWithStrictFails) {
  start_sim();
  struct Case {
    std::vector<std::string> extra;
    int status;
    size_t rows;
    std::string err;
  } cases[] = {
      {{}, 0, 40, "daqfetch: warning: channel 'NOPE' is not found on the server; it has no rows\n"},
      {{"-q"}, 0, 40, ""},
      {{"--strict"}, 6, 0, "daqfetch: channel 'NOPE' is not found on the server (--strict)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a = {"--runs", "1", "-c", "BPM.X", "-c", "NOPE", "--format", "json"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    aftest::ProcessResult r = run(a);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.rows, lines_of(r.out).size());
    EXPECT_EQ(c.err, r.err);
  }
}

// Three stages: no waiting allowed, waiting that runs out, and waiting that succeeds. The first
// message suggests --busy-retries; once the option is in use, the final message leaves the hint
// out.
TEST_F(Daqfetch, EveryServerBusyHasItsOwnStatusAndCanBeWaitedOut) {
  DaqSimConfig c;
  c.busy = true;
  start_sim(c);
  aftest::ProcessResult r = run({"--runs", "1", "-c", "BPM.X"});
  EXPECT_EQ(7, r.status);
  EXPECT_EQ("daqfetch: every server is busy (result 13); --busy-retries N waits and asks again\n",
            r.err);
  r = run({"--runs", "1", "-c", "BPM.X", "--busy-retries", "2", "--busy-wait", "0"});
  EXPECT_EQ(7, r.status);
  std::vector<std::string> l = lines_of(r.err);
  // Two retries give two "asking again" lines and then the final one. A wait of 0 keeps the test
  // quick.
  ASSERT_EQ(3u, l.size()) << r.err;
  EXPECT_EQ("daqfetch: every server is busy; asking again in 0.0 s (1 of 2)", l[0]);
  EXPECT_EQ("daqfetch: every server is busy; asking again in 0.0 s (2 of 2)", l[1]);
  EXPECT_EQ("daqfetch: every server is busy (result 13)", l[2]);

  // The server takes requests again while daqfetch waits: the retry gets
  // the data. Many short waits, so that the change lands between two
  // tries however slow the machine is.
  aftest::Child ch = aftest::start_process(
      {DAQFETCH_PATH, "--runs", "1", "-c", "BPM.X", "--format", "json", "--busy-retries", "1000",
       "--busy-wait", "0.05"},
      {"EQ_NAMES=" + sim_.eq_names(), "KOR5_DAQ_SERVERS=" + sim_.server_list()}, tmp_.path());
  ASSERT_TRUE(aftest::wait_for(
      [&] { return aftest::read_file(ch.err).find("asking again") != std::string::npos; }, 60000));
  // Done only after the first "asking again" line was seen, so the process is known to have met a
  // busy server. 1000 retries of 0.05 s leave it about 50 s to notice the change.
  sim_.set_busy(false);
  r = aftest::wait_process(ch);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(40u, lines_of(r.out).size());
}

TEST_F(Daqfetch, MissingOrEmptyNameTableIsSaidAtOnce) {
  // The file exists and can be read but holds only blanks and separators, which must be told apart
  // from a file that cannot be opened.
  const std::string empty_file = tmp_.write("names-empty", "\n \n;\n");
  struct Case {
    std::string env;
    const char* says;
  } cases[] = {
      {"EQ_NAMES", "EQ_NAMES is not set"},
      {"EQ_NAMES=", "EQ_NAMES is empty"},
      {"EQ_NAMES= ; ;", "EQ_NAMES is empty"},
      {"EQ_NAMES=@" + tmp_.file("none"), "which cannot be read"},
      {"EQ_NAMES=@" + empty_file, "which holds no entry"},
  };
  // The simulator is not running, so run() adds no EQ_NAMES and the child sees just the form given
  // by the case.
  for (const Case& c : cases) {
    // A timeout that would show: every call made would last a minute.
    aftest::ProcessResult r =
        run({"--runs", "1", "--servers", "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/"},
            {c.env, "EQ_TIMEOUT_MS=60000"});
    EXPECT_EQ(4, r.status) << c.env;
    EXPECT_EQ(0u, r.err.find("daqfetch: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(1u, lines_of(r.err).size()) << r.err;
  }
}

TEST_F(Daqfetch, OutputDashIsStandardOutput) {
  start_sim();
  // A dash as the output name has to mean standard output. The two checks below cover both sides:
  // the header and 40 rows arrive there, and no file of that name is created.
  aftest::ProcessResult r = run({"--runs", "1", "-c", "BPM.X", "--format", "csv", "-o", "-"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(41u, lines_of(r.out).size());
  EXPECT_NE(0, access(tmp_.file("-").c_str(), F_OK)) << "no file named -";
}

// daqfetch | head -1: the reader goes away after one line; daqfetch ends as
// filters do, by SIGPIPE, with nothing on standard error and the demo's
// data removed.
TEST_F(Daqfetch, ClosedOutputPipeEndsQuietly) {
  const std::string tmp = tmp_.file("demo");
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  const std::string err = tmp_.file("pipe.err");
  const std::string tmpdir_env = "TMPDIR=" + tmp;
  // Far more than a pipe holds: writes are still going on when it closes.
  std::vector<const char*> argv = {DAQFETCH_PATH, "--demo", "--runs", "1-3",
                                   "--format",    "json",   "-q",     nullptr};
  // The child's environment is made before fork(), as a threaded parent's
  // child may only make async-signal-safe calls.
  std::vector<std::string> envs;
  // The inherited TMPDIR is left out so that the one added below is the only one; with two entries
  // of the same name it would be open which of them the child sees.
  for (const std::string& kv : aftest::startup_environment)
    if (kv.compare(0, 7, "TMPDIR=") != 0) envs.push_back(kv);
  envs.push_back(tmpdir_env);
  std::vector<char*> envp;
  // The pointers may be taken only now that `envs` is complete: a later push_back could move the
  // strings and leave the pointers dangling. execve also needs the null pointer added after the
  // loop to find the end.
  for (std::string& kv : envs) envp.push_back(&kv[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(p[1], 1);
    dup2(e, 2);
    // The child has to give up its own copy of the read end. While it held one, the pipe would
    // still have a reader after the parent closed its end, and no SIGPIPE would come.
    close(p[0]);
    execve(argv[0], const_cast<char**>(argv.data()), envp.data());
    // Reached only if execve failed. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the parent; 127 is the shell's status for a command that was not
    // found.
    _exit(127);
  }
  // The parent closes its copy of the write end so that fgets sees the end of the pipe if the
  // child dies early, instead of blocking for ever.
  close(p[1]);
  FILE* in = fdopen(p[0], "r");
  char line[4096];
  ASSERT_NE(nullptr, fgets(line, sizeof line, in));
  EXPECT_TRUE(nlohmann::json::accept(std::string(line)));
  // Closes the last read end after one line, as head -1 does. The child's next write to the pipe
  // then raises SIGPIPE.
  fclose(in);
  int st = 0;
  // Polls with WNOHANG so that a child that does not end fails the test after 60 s instead of
  // hanging it.
  ASSERT_TRUE(aftest::wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 60000));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << "status " << st;
  EXPECT_EQ("", aftest::read_file(err));
  EXPECT_EQ(0, entries_of(tmp));
}

// The simulator's set-up lines, used by a shell as a user would.
TEST_F(Daqfetch, SimulatorEnvironmentWorksInAShell) {
  const std::string names = tmp_.file("names");
  // The script tries both ways of finding the simulator: the variables set by eval of what
  // --print-env prints, and the names file passed as EQ_NAMES=@file. The trap kills the background
  // simulator however the script ends, and set -e stops it at the first command that fails.
  const std::string script =
      "set -e\n"
      "eval \"$(" DAQ_SIM_SERVER_PATH " --data '" +
      data_->path() + "' --print-env --names-file '" + names +
      "')\"\n"
      "trap 'kill $DAQ_SIM_PID' EXIT\n" DAQFETCH_PATH
      " --runs 1 -c BPM.X --format csv | wc -l\n"
      "EQ_NAMES=@'" +
      names + "' " DAQFETCH_PATH " --runs 2 -c BPM.Y --format csv | wc -l\n";
  aftest::ProcessResult r = aftest::run_process({"/bin/sh", "-c", script}, {}, tmp_.path());
  EXPECT_EQ(0, r.status) << r.err;
  // Both fetches give the CSV header and 40 rows, so 41 lines each.
  EXPECT_EQ((std::vector<std::string>{"41", "41"}), lines_of(r.out)) << r.err;
}

// Against the simulator's channel list: units and subchannel names in CSV
// and JSON, named bits, and --wide.
TEST_F(Daqfetch, OutputColumnsFromTheChannelList) {
  start_sim();
  aftest::ProcessResult r = run({"--runs", "1", "-c", "BPM.X", "-c", "GSPEC.BAM", "-c",
                                 "MPS.STATUS", "-c", "SLOW.TEMP1", "--format", "json", "--bits"});
  ASSERT_EQ(0, r.status) << r.err;
  std::map<std::string, nlohmann::json> first;
  for (const std::string& l : lines_of(r.out)) {
    nlohmann::json j = nlohmann::json::parse(l);
    // emplace does nothing when the key exists, so the map keeps the first row of each channel and
    // the later ones are ignored.
    first.emplace(j["channel"].get<std::string>(), j);
  }
  EXPECT_EQ("mm", first["BPM.X"]["units"]);
  EXPECT_EQ("degC", first["SLOW.TEMP1"]["units"]);
  EXPECT_EQ("a.u.", first["GSPEC.BAM[0]"]["units"]);
  EXPECT_EQ("BAM1", first["GSPEC.BAM[0]"]["subchannel"]);
  EXPECT_EQ("BAM2", first["GSPEC.BAM[1]"]["subchannel"]);
  EXPECT_TRUE(first["GSPEC.BAM[0]"]["groups"].is_number_integer());
  const nlohmann::json& mps = first["MPS.STATUS"];
  ASSERT_TRUE(mps["values"][0].is_number_integer());
  std::vector<std::string> set;
  const char* names[] = {"BEAM_ON", "RF_OK", "VAC_OK", "MAG_OK"};
  // Rebuilds the expected names from the row's own value: bit 0 set means BEAM_ON, bit 1 RF_OK,
  // and so on. A value of 5, for example, would give BEAM_ON and VAC_OK.
  for (int b = 0; b < 4; b++)
    if (mps["values"][0].get<long long>() & (1LL << b)) set.push_back(names[b]);
  EXPECT_EQ(set, mps["bits"].get<std::vector<std::string>>());

  r = run(
      {"--runs", "1", "-c", "BPM.X", "-c", "BPM.Y", "-c", "WF.CAV1", "--wide", "--format", "csv"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  // With --wide an event is one row with a column for each scalar channel, so there are 40 rows
  // and a header where the long form would have a row per channel.
  ASSERT_EQ(41u, l.size());
  EXPECT_EQ("event,time,BPM.X,BPM.Y", l[0]);
  EXPECT_EQ("1005,2026-01-15T09:00:00.500000Z,-8.75,4.375", l[6]);
  // Ties the text compared above to the generator's own function, so a change of the generated
  // values is noticed here and not taken for a formatting error.
  EXPECT_EQ(4.375f, daq_sim_bpm_y(1005));
  EXPECT_EQ("daqfetch: --wide: 'WF.CAV1' is not a scalar channel; it is left out\n", r.err);
  r = run({"--runs", "1", "-c", "BPM.X", "--wide", "--format", "json"});
  ASSERT_EQ(0, r.status) << r.err;
  // There is no header in JSON, so event 1005 is at index 5 here and not 6 as in the CSV.
  nlohmann::json w = nlohmann::json::parse(lines_of(r.out).at(5));
  EXPECT_EQ(1005, w["event"]);
  EXPECT_EQ(-8.75, w["BPM.X"]);
}

}  // namespace

// Exact texts of the request and reply dumps.
#include <gtest/gtest.h>
#include <math.h>

#include <sstream>
#include <string>
#include <vector>

#include "af_diag.h"
#include "protocol_fixtures.h"

namespace {

using aftest::push;
using aftest::Rep;
using aftest::Req;

// Captures what the dump prints, so a test can compare the text as a whole. The two overloads let
// the tests treat requests and replies alike.
std::string dump(daq_server_request* r) {
  return aftest::capture_stdout([&] { print_daq_request(r); });
}
std::string dump(daq_server_reply* r) {
  return aftest::capture_stdout([&] { print_daq_reply(r); });
}

// Fixes the search path, so the "Data Dir" line of a request without its own directory does not
// depend on the environment the tests run in.
class Dumps : public ::testing::Test {
 protected:
  aftest::ScopedEnv path_{"KOR5_DAQ_DATA_PATH_LIST", "/p1:/p2"};
};

TEST_F(Dumps, NullPrintsNothing) {
  // The casts pick the overload; a bare nullptr would fit both.
  EXPECT_EQ(dump(static_cast<daq_server_request*>(nullptr)), "");
  EXPECT_EQ(dump(static_cast<daq_server_reply*>(nullptr)), "");
}

TEST_F(Dumps, CleanRequest) {
  Req q;
  // An unset run range and empty lists leave no trace: no run line and no list headings. The
  // experiment's label is "Experimnt" when there is a name and "Experiment" when it is empty, as
  // in FullRequest.
  EXPECT_EQ(dump(q.get()),
            "======DAQ_REQUEST=ID=0=====\n"
            "TStart:\tUnknown\n"
            "TStop:\tUnknown\n"
            "Experimnt:\t'linac'\n"
            "Data Dir:\tfrom ENV KOR5_DAQ_DATA_PATH_LIST -> '/p1:/p2'\n"
            "Catalog Dir:\tDefault ('/daq/kor5/adm/')\n"
            "Conf File:\tNone\n"
            "Scan Mode: 0xf\tComm Mode: 1\tReq  Type: 1\n"
            "========DAQ_REQUEST_END====================\n");
}

TEST_F(Dumps, FullRequest) {
  Req q;
  // The id is printed as a signed number, so the largest 32-bit value appears as -1.
  q->id = 0xFFFFFFFFu;
  AF_SET(q->t_start, "2024-3-15T8:30:0");
  // Printed in parentheses after the text. The stop below has no seconds set and ends right after
  // its text.
  q->t_start_sec = 1710487800;
  AF_SET(q->t_stop, "2024-3-15T9:0:0");
  q->run_first = 7;
  q->run_last = 9;
  q->exp[0] = '\0';
  AF_SET(q->ddir, "/daq/data");
  AF_SET(q->cdir, "/daq/cat/");
  AF_SET(q->conf_file, "/etc/req.xml");
  q->scan_mode = 0x2A;
  q->comm_mode = 2;
  q->req_type = 3;
  // The four channels show when a parameter gets a line. Unset ones print nothing but the name.
  // Zeros print start, length, tstart, tlength and func but leave out inc and tinc, for which only
  // the positive values of GIVEN appear. NaN prints nothing, since every ordering comparison with
  // it is false.
  q.chan("ALL_UNSET");
  q.chan("ZEROS", 0, 0, 0, 0, 0.0f, 0.0f, 0.0f);
  q.chan("GIVEN", 1, 2, 3, 4, 0.5f, 1.5f, 2.5f);
  q.chan("NANS", -1, -1, -1, -1, NAN, NAN, NAN);
  q.file("a.raw");
  q.file("b.raw");
  EXPECT_EQ(dump(q.get()),
            "======DAQ_REQUEST=ID=-1=====\n"
            "TStart:\t'2024-3-15T8:30:0'\t(1710487800)\n"
            "TStop:\t'2024-3-15T9:0:0'\n"
            "Runs First:\t 7\tLast\t9\n"
            "Experiment:\tUnknown\n"
            "Data Dir:\t'/daq/data'\n"
            "Catalog Dir:\t'/daq/cat/'\n"
            "Conf File:\t'/etc/req.xml'\n"
            "Scan Mode: 0x2a\tComm Mode: 2\tReq  Type: 3\n"
            "---Channel-list---(4)\n"
            "[1] 'ALL_UNSET'\n"
            "[2] 'ZEROS'\n"
            "[2]  start: 0\n"
            "[2] length: 0\n"
            "[2]  tstart: 0.000000\n"
            "[2] tlength: 0.000000\n"
            "[2]   func: 0\n"
            "[3] 'GIVEN'\n"
            "[3]  start: 1\n"
            "[3] length: 2\n"
            "[3]    inc: 3\n"
            "[3]  tstart: 0.500000\n"
            "[3] tlength: 1.500000\n"
            "[3]    tinc: 2.500000\n"
            "[3]   func: 4\n"
            "[4] 'NANS'\n"
            "---File-list---\n"
            "[1] 'a.raw'\n"
            "[2] 'b.raw'\n"
            "========DAQ_REQUEST_END====================\n");
}

TEST_F(Dumps, RunLines) {
  struct Case {
    int first, last;
    const char* line;  // null: no run line
  };
  // A negative first run prints no line, whatever the last one is. First run 0 means all runs,
  // even with a last run of 9. A last run of 0 or -1 leaves the single run 7, and only a real
  // range such as 3 to 4 names both ends.
  const Case cases[] = {{-1, 5, nullptr},
                        {0, 9, "Runs:\tALL\n"},
                        {7, 0, "Run \t 7\n"},
                        {7, -1, "Run \t 7\n"},
                        {3, 4, "Runs First:\t 3\tLast\t4\n"}};
  for (const Case& c : cases) {
    Req q;
    q->run_first = c.first;
    q->run_last = c.last;
    const std::string out = dump(q.get());
    // The run line stands between the stop and the experiment, so this slice is exactly that line,
    // or empty when there is none. It relies on the request having no stop text and keeping its
    // default experiment.
    const size_t at = out.find("TStop:\tUnknown\n") + strlen("TStop:\tUnknown\n");
    const size_t end = out.find("Experimnt:");
    EXPECT_EQ(out.substr(at, end - at), c.line != nullptr ? c.line : "") << c.first;
  }
}

TEST_F(Dumps, StartTimeWithoutSecondsEndsTheLine) {
  Req q;
  // The dump shows the text as it is, without parsing it, so any text will do.
  AF_SET(q->t_start, "x");
  q->t_start_sec = 0;
  // Including the next label in the search proves that nothing, such as "(0)", stands between the
  // text and the end of the line.
  EXPECT_NE(dump(q.get()).find("TStart:\t'x'\nTStop:"), std::string::npos);
}

TEST(DumpsDataPath, DefaultListHasFifteenAbsolutePathsPoolFirst) {
  // A plain TEST, not the fixture, because the variable has to be absent for the built-in list to
  // be used.
  aftest::ScopedEnv none("KOR5_DAQ_DATA_PATH_LIST", nullptr);
  Req q;
  const std::string out = dump(q.get());
  const std::string prefix = "Data Dir: \t Default list: ";
  const size_t at = out.find(prefix);
  // Must stop the test here: the positions below are computed from `at` and mean nothing if the
  // prefix was not found.
  ASSERT_NE(at, std::string::npos) << out;
  const size_t start = at + prefix.size();
  const std::string list = out.substr(start, out.find('\n', start) - start);
  std::vector<std::string> paths;
  std::stringstream ss(list);
  for (std::string p; std::getline(ss, p, ':');) paths.push_back(p);
  ASSERT_EQ(paths.size(), 15u) << list;
  // An empty path fails here as well, since p[0] of an empty string is the null character.
  for (const std::string& p : paths) EXPECT_EQ(p[0], '/') << p;
  EXPECT_NE(paths[0].find("pool"), std::string::npos);
}

TEST_F(Dumps, ReplyWithAllLists) {
  Rep r;
  r->request.id = 3;
  r->stat.t_start_sec = 100;
  r->stat.t_stop_sec = 200;
  r->stat.files = 2;
  r->stat.fids = 1;
  r->stat.events = 50;
  // Printed as hexadecimal in capitals, so -1 appears as 0xFFFFFFFF, while the scan mode uses
  // small letters (0xf).
  r->stat.data_loc = -1;
  r->stat.avail = 4;
  push(r->stat.file_list, "f1");
  push(r->stat.file_list, "f2");
  push(r->stat.nf_chan_list, "c1");
  push(r->stat.nf_file_list, "n1");
  r->port = 6000;
  AF_SET(r->host, "dhost");
  AF_SET(r->reason, "fine");
  // The embedded request is dumped in full first, then the counters, then the lists in a fixed
  // order: found files, missing channels, missing files. The counters' line has no separator after
  // either time, so "100" runs straight into "Tstop".
  EXPECT_EQ(dump(r.get()),
            "+++++++++++DAQ_REPLY+++++++++++++\n"
            "======DAQ_REQUEST=ID=3=====\n"
            "TStart:\tUnknown\n"
            "TStop:\tUnknown\n"
            "Experimnt:\t'linac'\n"
            "Data Dir:\tfrom ENV KOR5_DAQ_DATA_PATH_LIST -> '/p1:/p2'\n"
            "Catalog Dir:\tDefault ('/daq/kor5/adm/')\n"
            "Conf File:\tNone\n"
            "Scan Mode: 0xf\tComm Mode: 1\tReq  Type: 1\n"
            "========DAQ_REQUEST_END====================\n"
            "------STATISTICS--------\n"
            "Tstart(sec):100Tstop(sec):200Files:2\tFids:1\tEvents:50\tData Loc:0xFFFFFFFF"
            "\tAvail.:4\n"
            "____Found_File_list___\n"
            "[1] 'f1'\n"
            "[2] 'f2'\n"
            "____Not_Found_Channel_list___\n"
            "[1] 'c1'\n"
            "____Not_Found_File_list___\n"
            "[1] 'n1'\n"
            "------------------------\n"
            ">>>>>> Port 6000 <<<<<\n"
            ">>>>>> Host 'dhost' <<<<<\n"
            ">>>>>> Comment 'fine' <<<<<\n"
            "++++++++DAQ_REPLY_END+++++++++++++++\n");
}

TEST_F(Dumps, ReplyWithOnlyNotFoundFiles) {
  Rep r;
  push(r->stat.nf_file_list, "lost.raw");
  const std::string out = dump(r.get());
  // Starting the search at the end of the counters' line shows that no other list comes in
  // between.
  EXPECT_NE(out.find("\tAvail.:0\n____Not_Found_File_list___\n[1] 'lost.raw'\n"
                     "------------------------\n"),
            std::string::npos)
      << out;
  // The four underscores matter: "____Not_Found_File_list" has only one before "Found", so the
  // heading that is present does not match.
  EXPECT_EQ(out.find("____Found_File_list"), std::string::npos);
  EXPECT_EQ(out.find("Channel_list"), std::string::npos);
  EXPECT_NE(out.find("Tstart(sec):-1Tstop(sec):-1Files:0"), std::string::npos);
}

// A sink set by the application receives exactly what standard output
// would have shown, in the same order, and standard output gets
// nothing; clearing it restores standard output.
TEST_F(Dumps, DiagnosticsGoToTheSinkInsteadOfStandardOutput) {
  Rep r;
  push(r->stat.nf_file_list, "lost.raw");
  // Taken before the sink is set, as the reference for both directions.
  const std::string on_stdout = dump(r.get());
  ASSERT_FALSE(on_stdout.empty());

  std::string captured;
  // The sink appends, because one dump can reach it in several calls. A lambda without captures
  // converts to a plain function pointer, so the target string travels through the user pointer.
  af_set_diag_sink([](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
                   &captured);
  const std::string while_set = dump(r.get());
  // A null function removes the sink even though a user pointer is still passed.
  af_set_diag_sink(nullptr, &captured);
  EXPECT_EQ(while_set, "");
  EXPECT_EQ(captured, on_stdout);

  EXPECT_EQ(dump(r.get()), on_stdout);
  // Unchanged after another dump, so the removed sink was not called again.
  EXPECT_EQ(captured, on_stdout);
}

// Texts longer than the formatting buffer on the stack arrive whole.
TEST_F(Dumps, SinkReceivesLongTextsWhole) {
  std::string captured;
  af_set_diag_sink([](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
                   &captured);
  // Far longer than a typical line, to get past the fixed buffer.
  const std::string name(5000, 'n');
  // The result counts the whole text, not just the part that fits a buffer: "[1] '" has 5
  // characters and the closing quote and newline 2, so 5000 + 7 = 5007.
  EXPECT_EQ(af_diag_printf("[%d] '%s'\n", 1, name.c_str()), static_cast<int>(name.size()) + 7);
  // Removed before `captured` goes out of scope; a sink left in place would write to a dead string
  // in later tests.
  af_set_diag_sink(nullptr, nullptr);
  EXPECT_EQ(captured, "[1] '" + name + "'\n");
}

}  // namespace

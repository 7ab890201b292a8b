// The environment variables the libraries read, set empty, oversized or
// malformed: each gives a clear refusal or the documented default, never a
// crash or a hang.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "daq_server_util.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "kor5_evutl.h"
#include "stream_port.h"
#include "test_support.h"

namespace {

const size_t kMiB = 1024 * 1024;

// nullptr: the variable is unset.
struct EnvCase {
  const char* name;
  // Borrowed: a string whose c_str() is put here must outlive the table of cases.
  const char* value;
};

std::string big(char c) { return std::string(kMiB, c); }

// ------------------------------------------------------ KOR5_DAQ_SERVERS

TEST(ServerListEnv, IsTakenAsItStandsAndABadListFailsCleanly) {
  const std::string huge = big('S');
  const std::vector<EnvCase> cases = {{"empty", ""},
                                      {"one_mib", huge.c_str()},
                                      {"no_slashes", "not-a-server"},
                                      {"only_colon", ":"},
                                      {"format", "%s%n%x/DAQ/X/"}};
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The list comes from the case, the empty name table offers no endpoint for it, and the short
    // timeout bounds each attempt.
    aftest::ScopedEnv env("KOR5_DAQ_SERVERS", c.value);
    aftest::ScopedEnv names("EQ_NAMES", "");
    aftest::ScopedEnv tmo("EQ_TIMEOUT_MS", "50");
    EqCall call;
    EqDAQconnect con(&call, "KOR5");
    ASSERT_NE(nullptr, con.get_server_names());
    // Even a text that is no server list is kept byte for byte; it is connect() that fails on it.
    EXPECT_EQ(std::string(c.value), con.get_server_names());
    char exp[] = "linac";
    con.set_experiment(exp);
    // One run, push mode and the data type complete the request, so that the failure below comes
    // from the server list and not from a missing field.
    con.set_run_first(1);
    con.set_run_last(1);
    con.set_comm_mode(KOR5_DAQ_COMM_PUSH);
    con.set_request_type(KOR5_DAQ_REQ_DATA);
    int code = 0;
    // The captured text is not examined. Capturing keeps whatever is printed about a 1 MiB list
    // out of the test log.
    std::string out = aftest::capture_stdout([&] { code = con.connect(nullptr); });
    // No server could be asked: that is a failure to send, never success.
    EXPECT_EQ(CON_ERR_FSEND, code) << con.get_reply_error();
    // Only the empty list has its message pinned; the others are held to the code alone.
    if (c.value[0] == '\0') {
      EXPECT_STREQ("No DAQ server to send the request to", con.get_reply_error());
    }
  }
}

TEST(ServerListEnv, UnsetGivesTheCompiledListOfTheFacility) {
  aftest::ScopedEnv env("KOR5_DAQ_SERVERS", nullptr);
  EqDAQconnect kor5(nullptr, "KOR5"), qora(nullptr, "QORA"), other(nullptr, nullptr);
  // The length pins the whole compiled list, so any edit to that list that alters its length needs
  // a new number here. The 21 below is the length of "KOR5.DAQ/DAQ.SERVER1/".
  EXPECT_EQ(209u, strlen(kor5.get_server_names()));
  EXPECT_EQ(0, strncmp("KOR5.DAQ/DAQ.SERVER1/", kor5.get_server_names(), 21));
  EXPECT_EQ(0, strncmp("QORA.DAQ/DAQ.SERVER1/", qora.get_server_names(), 21));
  // A null facility gets the same list as KOR5.
  EXPECT_STREQ(kor5.get_server_names(), other.get_server_names());
}

// ------------------------------------------------------------- EQ_NAMES

TEST(NameTableEnv, BadTablesMakeCallsFailWithAnErrorCode) {
  aftest::TempDir dir;
  // The path is needed before the file exists, because the file's only line is "@" and its own
  // path. Reading it leads back to itself, and the call must still return.
  std::string loop = dir.file("loop");
  dir.write("loop", "@" + loop + "\n");
  std::string include_loop = "@" + loop;
  std::string missing = "@" + dir.file("missing");
  const std::string huge = big('x');
  const std::string huge_seps = big(';');
  // A port of 1048576 nines, which overflows every integer type.
  const std::string huge_entry = "KOR5.DAQ/X=127.0.0.1:" + std::string(kMiB, '9');
  const std::vector<EnvCase> cases = {
      {"unset", nullptr},
      {"empty", ""},
      {"one_mib", huge.c_str()},
      {"one_mib_of_separators", huge_seps.c_str()},
      {"one_mib_port", huge_entry.c_str()},
      {"only_equals", "="},
      {"no_endpoint", "KOR5.DAQ/X="},
      {"no_port", "KOR5.DAQ/X=127.0.0.1"},
      {"port_zero", "KOR5.DAQ/X=127.0.0.1:0"},
      {"port_too_big", "KOR5.DAQ/X=127.0.0.1:99999"},
      {"port_not_a_number", "KOR5.DAQ/X=127.0.0.1:http"},
      {"bad_host", "KOR5.DAQ/*=256.256.256.256:1"},
      {"bracket", "KOR5.DAQ/X=[::1:5"},
      {"missing_file", missing.c_str()},
      {"file_includes_itself", include_loop.c_str()},
      {"device_only", "X=127.0.0.1:1"},
  };
  // Bounds the cases whose entry does parse and leads to a connection attempt.
  aftest::ScopedEnv tmo("EQ_TIMEOUT_MS", "100");
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    aftest::ScopedEnv env("EQ_NAMES", c.value);
    EqCall call;
    EqAdr a;
    // The KOR5.DAQ/X entries above name the same facility and device as this address, which puts
    // the fault in what follows their equals sign.
    a.adr("KOR5.DAQ/X/LOC/DAQ.REQ");
    EqData src, dst;
    src.set_xml("<DAQREQ/>");
    // The outcome is read from dst, which must carry both a non-zero code and a text.
    std::string out = aftest::capture_stdout([&] { call.set(&a, &src, &dst); });
    EXPECT_NE(0, dst.error());
    EXPECT_STRNE("", dst.get_error_string());
  }
}

// ---------------------------------------------------- KOR5_EXP_TIMEZONE

// 2026-01-15T10:00:00 and one hour later, read in the experiment's zone.
TEST(ExperimentZoneEnv, AnyValueConvertsAndLeavesTheCallersTZ) {
  const std::string huge = big('A');
  // The leading slash makes this 1 MiB value an absolute path, where the one before it is a bare
  // name.
  const std::string huge_path = "/" + big('p');
  const std::vector<EnvCase> cases = {
      {"unset", nullptr},
      {"empty", ""},
      {"utc", "UTC"},
      {"one_mib", huge.c_str()},
      {"one_mib_path", huge_path.c_str()},
      {"offset_out_of_range", "XYZ+99:99"},
      {"relative_path", "../../../../etc/passwd"},
      {"directory", "/"},
      {"missing_file", ":/nonexistent/zone"},
      {"controls", "\x01\x02\x1b"},
      {"zone_name", "Europe/Berlin"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    aftest::ScopedEnv env("KOR5_EXP_TIMEZONE", c.value);
    // A known TZ for the caller. Converting in another zone may involve changing TZ for the
    // process, and the checks below require that it is set to the same value afterwards.
    aftest::ScopedEnv tz("TZ", "UTC0");
    daq_server_request r;
    clean_request(&r);
    r.id = 7;
    strcpy(r.t_start, "2026-1-15T10:0:0");
    strcpy(r.t_stop, "2026-1-15T11:0:0");
    strcpy(r.exp, "linac");
    r.comm_mode = KOR5_DAQ_COMM_PUSH;
    r.req_type = KOR5_DAQ_REQ_DATA;
    // Validation is also what turns the two time texts into t_start_sec and t_stop_sec.
    EXPECT_EQ(0, validate_daq_request(&r, false));
    ASSERT_NE(nullptr, getenv("TZ"));
    EXPECT_STREQ("UTC0", getenv("TZ"));
    // Both texts are read in the same zone with no clock change between them, so the hour survives
    // whatever zone is used.
    EXPECT_EQ(3600, r.t_stop_sec - r.t_start_sec);
    // Whatever the zone, the time is within the largest offset a zone rule
    // can state (24:59:59) of the UTC reading.
    const int utc = 1768471200;
    // 25 hours are 90000 s. Central European time, for example, differs from the UTC reading by
    // 3600 s.
    EXPECT_LT(abs(r.t_start_sec - utc), 25 * 3600);
    if (c.value == nullptr) {
      // 10:00 CET is 09:00 UTC, which is 1768471200 - 3600 = 1768467600.
      EXPECT_EQ(1768467600, r.t_start_sec);  // CET by default
    }
    clean_request(&r);
  }
}

// ------------------------------------------------- STREAMPORT_MAX_FRAME

// Feeds a frame header that claims `len` bytes; the framer's verdict.
int verdict(uint32_t len) {
  // A new framer for each call starts with no bytes left over, and it is built while the caller's
  // STREAMPORT_MAX_FRAME is in force.
  StreamFramer f;
  kor5_eventheader h;
  memset(&h, 0, sizeof h);
  // The pattern has to be right, so that the length is the only thing the framer can object to.
  h.pattern = KOR5_EVENT_PATTERN;
  h.event_length = len;
  f.feed(reinterpret_cast<const char*>(&h), sizeof h);
  // The body is never fed. A length within the bound therefore gives SP_NOTHING, as the frame is
  // still incomplete, and one above it gives SP_ERR_FRAME from the header alone.
  return f.next();
}

TEST(FrameBoundEnv, MalformedValuesGiveTheDefaultBound) {
  const std::string huge = std::string(kMiB, '9');
  struct Case {
    const char* name;
    const char* value;
    bool takes_8k;    // a frame of 8 KiB fits
    bool takes_300m;  // a frame of 300 MiB fits (the default bound is 256 MiB)
  };
  // Malformed values must not be read by their leading digits: "12abc" taken as 12 or "1kB" as
  // 1024 would refuse the 8192-byte frame, yet both rows expect it to fit. Among the valid ones,
  // 4096 and 1k (1024) are below 8192, 64K (65536) takes it but not 300 MiB, and 1G takes both.
  const std::vector<Case> cases = {
      {"unset", nullptr, true, false},      {"empty", "", true, false},
      {"not_a_number", "abc", true, false}, {"zero", "0", true, false},
      {"negative", "-1", true, false},      {"trailing_junk", "12abc", true, false},
      {"bad_suffix", "1kB", true, false},   {"one_mib_of_digits", huge.c_str(), true, false},
      {"four_k", "4096", false, false},     {"one_k_suffix", "1k", false, false},
      {"sixty_four_k", "64K", true, false}, {"one_g", "1G", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aftest::ScopedEnv env("STREAMPORT_MAX_FRAME", c.value);
    EXPECT_EQ(c.takes_8k ? SP_NOTHING : SP_ERR_FRAME, verdict(8192));
    // 300u << 20 is 314572800 bytes, above the default of 268435456 and below 1G, 1073741824.
    EXPECT_EQ(c.takes_300m ? SP_NOTHING : SP_ERR_FRAME, verdict(300u << 20));
  }
}

// ---------------------------------------- KOR5_DAQ_DATA_PATH_LIST, catalog

TEST(DumpAndCatalogEnv, OversizedAndHostileValuesArePrintedOrRefused) {
  const std::string huge = big('D');
  // The format text would read or write stray memory if it were printed as a format string, and
  // the last value holds the terminal sequence that clears the screen.
  const char* values[] = {"", "%s%n%x%s", huge.c_str(), "/a:/b:\x1b[2J"};
  for (const char* v : values) {
    aftest::ScopedEnv env("KOR5_DAQ_DATA_PATH_LIST", v);
    daq_server_request r;
    clean_request(&r);
    r.id = 1;
    // Capturing also keeps the escape sequence from reaching the terminal that runs the tests.
    std::string out = aftest::capture_stdout([&] { print_daq_request(&r); });
    EXPECT_FALSE(out.empty());
    clean_request(&r);
  }
  // A catalog directory that does not fit the request's field is not cut
  // into a wrong path: the request names "Unknown".
  aftest::ScopedEnv cat("KOR5_RUN_CATALOG_DIR", huge.c_str());
  daq_server_request r;
  clean_request(&r);
  r.id = 1;
  std::string doc;
  create_xml_daq_request(&r, doc, 1);
  // The failure message shows only the first 400 bytes, since the document could be very long if
  // the directory were written into it.
  EXPECT_NE(std::string::npos, doc.find("<CDir name=\"Unknown\"/>")) << doc.substr(0, 400);
  clean_request(&r);
}

}  // namespace

// The request document: exact text of the writer, the readers' rules, round
// trips, and names that try to break out of their attribute.
#include <float.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol_fixtures.h"

namespace {

using aftest::Req;

// Requests are built in memory, written with create_xml_daq_request and compared with literal
// text, while hand-written documents go through parse_daq_request and are judged by return code,
// printed text and resulting fields. Two tables, WriteCase and ReadCase, carry most of the rules,
// each run by one parameterised test whose cases supply small functions to fill or check a
// request. The later tests join the two halves: writer output is fed back to the reader and
// compared through same_requests. The fixture's catalog variable matters throughout, because the
// writer takes the CDir value from it when the request has none.
const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Every test here sees the same catalog directory.
class RequestDoc : public ::testing::Test {
 protected:
  // As a fixture member this is in place before a test body starts. Requests with an empty cdir
  // are therefore written with "/daq/test/adm/", which empty_texts and
  // RoundTripDocumentedExceptions expect.
  aftest::ScopedEnv cat_{"KOR5_RUN_CATALOG_DIR", "/daq/test/adm/"};
};

// Shared by the exact-text test and the round trip, so a changed value here also needs a change in
// the literal document below. Experiment, scan mode and request type are left alone on purpose:
// their defaults "linac", 15 and 1 must show up in the text.
void fill_reference(Req& q) {
  q->id = 1234;
  AF_SET(q->t_start, "2024-3-15T8:30:0");
  AF_SET(q->t_stop, "2024-3-15T9:0:0");
  AF_SET(q->ddir, "/daq/data");
  AF_SET(q->cdir, "/daq/cat/");
  q->comm_mode = 2;
  // With only a name given, the expected element has no parameter attributes; the next channel
  // gives all seven parameters and gets all seven attributes.
  q.chan("LINAC/BPM1/X");
  q.chan("LINAC/TOROID/WF", 0, 100, 2, 1, 0.5f, 1.25f, 0.01f);
  q.file("run_0001.raw");
}

TEST_F(RequestDoc, ReferenceRequestIsWrittenExactly) {
  Req q;
  fill_reference(q);
  // The old content must vanish: a last argument of 1 starts a new document with the header,
  // whereas 0 appends to what is there.
  std::string out = "dropped";
  char* text = create_xml_daq_request(q.get(), out, 1);
  // This compares addresses, not text: the result points into out's own buffer, so it lasts only
  // as long as out is neither changed nor destroyed.
  EXPECT_EQ(text, out.c_str());
  // One whole-string comparison fixes element order, line ends and number format together. Floats
  // carry six decimals, so 0.5f becomes 0.500000, and ConfFile is written even when its text is
  // empty.
  EXPECT_EQ(out, std::string(kHeader) +
                     "<DAQREQ>\n"
                     "<ReqId id=\"1234\"/>\n"
                     "<TStart time=\"2024-3-15T8:30:0\"/>\n"
                     "<TStop time=\"2024-3-15T9:0:0\"/>\n"
                     "<Exp name=\"linac\"/>\n"
                     "<DDir name=\"/daq/data\"/>\n"
                     "<CDir name=\"/daq/cat/\"/>\n"
                     "<ScanMode mode=\"15\"/>\n"
                     "<ReqType type=\"1\"/>\n"
                     "<CommMode mode=\"2\"/>\n"
                     "<Chan name=\"LINAC/BPM1/X\"/>\n"
                     "<Chan name=\"LINAC/TOROID/WF\" start=\"0\" length=\"100\" inc=\"2\" "
                     "func=\"1\" tstart=\"0.500000\" tlength=\"1.250000\" tinc=\"0.010000\"/>\n"
                     "<File name=\"run_0001.raw\"/>\n"
                     "<ConfFile file=\"\"/>\n"
                     "</DAQREQ>\n");
}

TEST_F(RequestDoc, NestedElementIsAppendedWithoutHeader) {
  Req q;
  q->id = 5;
  std::string out = "<DAQREP>\n";
  create_xml_daq_request(q.get(), out, 0);
  // Searching backwards from position 0 can match only at position 0, which makes this a "starts
  // with" check: the reply's opening tag stays in front and the request follows directly.
  EXPECT_EQ(out.rfind("<DAQREP>\n<DAQREQ>\n<ReqId id=\"5\"/>\n", 0), 0u) << out;
  EXPECT_EQ(out.find("<?xml"), std::string::npos);
}

// The strings are searched for anywhere in the document. One that spans two lines also proves that
// the elements are neighbours and in that order.
struct WriteCase {
  const char* name;
  std::function<void(Req&)> setup;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class RequestWriter : public RequestDoc, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RequestWriter, WritesTheElementsOfItsConditions) {
  Req q;
  // A valid id is set before the case's own setup, so a case such as high_id_is_negative can still
  // replace it.
  q->id = 1;
  GetParam().setup(q);
  std::string out;
  create_xml_daq_request(q.get(), out, 1);
  for (const std::string& s : GetParam().present) EXPECT_NE(out.find(s), std::string::npos) << s;
  for (const std::string& s : GetParam().absent) EXPECT_EQ(out.find(s), std::string::npos) << s;
}

// The function at the end turns each case name into part of the test name, so names must be unique
// and hold only letters, digits and underscores. Among the channel cases, note that a zero start,
// tstart or func is written, while a zero inc or tinc is left out just as -1 is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestWriter,
    ::testing::Values(
        WriteCase{"seconds_as_utc_text",
                  [](Req& q) { q->t_start_sec = 86400; },
                  {"<TStart time=\"1970-1-2T0:0:0\"/>\n"},
                  {"<TStop"}},
        WriteCase{"text_wins_over_seconds",
                  [](Req& q) {
                    // Both forms of the stop time are set. The text goes out as it stands, without
                    // being checked as a time, and the seconds are ignored.
                    AF_SET(q->t_stop, "any text");
                    q->t_stop_sec = 86400;
                  },
                  {"<TStop time=\"any text\"/>\n"},
                  {"<TStart"}},
        WriteCase{"no_times", [](Req&) {}, {}, {"<TStart", "<TStop", "<RunFirst", "<RunLast"}},
        WriteCase{"run_first_zero",
                  [](Req& q) {
                    // Zero is a real run number here, so RunFirst appears, while the equal RunLast
                    // is omitted. Nothing is lost by that, since the reader sets the last run from
                    // a lone first one.
                    q->run_first = 0;
                    q->run_last = 0;
                  },
                  {"<RunFirst number=\"0\"/>\n"},
                  {"<RunLast"}},
        WriteCase{"run_range",
                  [](Req& q) {
                    q->run_first = 3;
                    q->run_last = 9;
                  },
                  {"<RunFirst number=\"3\"/>\n<RunLast number=\"9\"/>\n"},
                  {}},
        WriteCase{"empty_texts",
                  [](Req& q) { q->exp[0] = '\0'; },
                  {"<Exp name=\"linac\"/>\n<DDir name=\"\"/>\n<CDir name=\"/daq/test/adm/\"/>\n",
                   "<ConfFile file=\"\"/>\n</DAQREQ>\n"},
                  {}},
        WriteCase{"high_id_is_negative",
                  [](Req& q) { q->id = 0x80000000u; },
                  {"<ReqId id=\"-2147483648\"/>\n"},
                  {}},
        WriteCase{"scan_mode_decimal",
                  [](Req& q) { q->scan_mode = 0x35; },
                  {"<ScanMode mode=\"53\"/>\n"},
                  {}},
        WriteCase{"channel_zero_params",
                  [](Req& q) { q.chan("C", 0, -1, 0, -1, 0.0f, -1.0f, 0.0f); },
                  {"<Chan name=\"C\" start=\"0\" tstart=\"0.000000\"/>\n"},
                  {}},
        // The widest numbers are written whole, none cut by the formatting.
        WriteCase{"channel_widest_numbers",
                  [](Req& q) {
                    // FLT_MAX printed with six decimals takes 46 characters: 39 digits, the point
                    // and 6 more. Infinity is written as "inf", unlike NaN, which the next case
                    // expects to be left out.
                    q.chan("W", INT_MAX, INT_MAX, INT_MAX, INT_MAX, FLT_MAX, FLT_MAX, INFINITY);
                  },
                  {"<Chan name=\"W\" start=\"2147483647\" length=\"2147483647\" "
                   "inc=\"2147483647\" func=\"2147483647\" "
                   "tstart=\"340282346638528859811704183484516925440.000000\" "
                   "tlength=\"340282346638528859811704183484516925440.000000\" tinc=\"inf\"/>\n"},
                  {}},
        WriteCase{"channel_nan_not_written",
                  [](Req& q) { q.chan("N", -1, -1, -1, 0, NAN, NAN, NAN); },
                  {"<Chan name=\"N\" func=\"0\"/>\n"},
                  {}},
        WriteCase{"null_channel_skipped",
                  [](Req& q) {
                    // A null entry is passed over without ending the list: "B" still follows,
                    // directly after CommMode.
                    q->chan_list.push_back(nullptr);
                    q.chan("B");
                  },
                  {"<CommMode mode=\"1\"/>\n<Chan name=\"B\"/>\n<ConfFile"},
                  {}},
        WriteCase{"files_in_order",
                  [](Req& q) {
                    // The names are added in reverse alphabetical order, so a writer that sorted
                    // them would be noticed.
                    q.file("b");
                    q.file("a");
                  },
                  {"<File name=\"b\"/>\n<File name=\"a\"/>\n"},
                  {}}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST_F(RequestDoc, FailedCatalogLookupWritesUnknown) {
  // Longer than the writer's 1024-byte buffer: the lookup fails.
  const std::string huge(1100, 'c');
  // Replaces the fixture's value for this test. The writer still returns a document, with
  // "Unknown" as the catalog directory, so the failed lookup shows only in the text.
  aftest::ScopedEnv env("KOR5_RUN_CATALOG_DIR", huge.c_str());
  Req q;
  q->id = 1;
  std::string out;
  create_xml_daq_request(q.get(), out, 1);
  EXPECT_NE(out.find("<CDir name=\"Unknown\"/>\n"), std::string::npos);
}

// --- reader ---

struct ReadCase {
  const char* name;
  std::string body;  // the document after the header
  // 0 is a completed read and -1 a missing root or a refused value; a positive number counts XML
  // errors met after the root was found.
  int rc;
  // Compared exactly, so an empty string demands that the reader prints nothing.
  std::string printed;
  // Runs whatever the return code was, which lets a case look at what a refused read leaves behind
  // in the request.
  std::function<void(daq_server_request&)> check;
};

class RequestReader : public RequestDoc, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RequestReader, FollowsTheRules) {
  Req q;
  q->id = 777;  // a sentinel: only a read root resets it
  // If this channel is gone afterwards, a root element has emptied the lists; if it is still
  // there, no root was read.
  q.chan("PRESET");
  // The reader takes a writable char pointer, so the document is built in a local string rather
  // than passed as a literal.
  std::string doc = std::string(kHeader) + GetParam().body;
  int rc = 0;
  std::string printed = aftest::capture_stdout([&] { rc = parse_daq_request(&doc[0], q.get()); });
  EXPECT_EQ(rc, GetParam().rc);
  EXPECT_EQ(printed, GetParam().printed);
  GetParam().check(q.r);
}

// Used where no DAQREQ root is found: the request must keep both the sentinel id and the preset
// channel. The size is asserted first because the next line indexes the list.
const auto kUnchanged = [](daq_server_request& r) {
  EXPECT_EQ(r.id, 777u);
  ASSERT_EQ(r.chan_list.size(), 1u);
  EXPECT_STREQ(r.chan_list[0]->name, "PRESET");
};

// Ids are read as signed numbers and stored unsigned: "abc" gives 0 and is refused, while "-1" is
// accepted and becomes 4294967295. Scan modes are hexadecimal only with a 0x or 0X prefix, so "1F"
// stops at the F and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReader,
    ::testing::Values(
        ReadCase{"no_root", "<OTHER><ReqId id=\"5\"/></OTHER>", -1, "", kUnchanged},
        ReadCase{"garbage", "this is no xml", -1, "", kUnchanged},
        ReadCase{"elements_before_root_ignored",
                 "<X><ReqId id=\"5\"/><Exp name=\"before\"/><DAQREQ><ReqId id=\"6\"/></DAQREQ></X>",
                 0, "",
                 [](daq_server_request& r) {
                   // The id 5 and the experiment "before" stand ahead of the root and have no
                   // effect. The root itself then resets the request, which restores "linac" and
                   // drops PRESET.
                   EXPECT_EQ(r.id, 6u);
                   EXPECT_STREQ(r.exp, "linac");
                   EXPECT_TRUE(r.chan_list.empty());
                 }},
        ReadCase{"zero_id", "<DAQREQ><ReqId id=\"0\"/><Exp name=\"after\"/></DAQREQ>", -1,
                 "parse_daq_request() invalid request Id 0\n",
                 [](daq_server_request& r) {
                   // The refused value is stored before the check fails, as it is for a bad type
                   // or communication mode. A request is therefore not usable as it stands after
                   // -1.
                   EXPECT_EQ(r.id, 0u);
                   EXPECT_STREQ(r.exp, "linac");  // the read stopped at ReqId
                 }},
        ReadCase{"text_id_is_zero", "<DAQREQ><ReqId id=\"abc\"/></DAQREQ>", -1,
                 "parse_daq_request() invalid request Id 0\n", [](daq_server_request&) {}},
        ReadCase{"negative_id_wraps", "<DAQREQ><ReqId id=\"-1\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) { EXPECT_EQ(r.id, 0xFFFFFFFFu); }},
        ReadCase{"bad_type", "<DAQREQ><ReqId id=\"1\"/><ReqType type=\"4\"/></DAQREQ>", -1,
                 "parse_daq_request() invalid request type 4\n",
                 [](daq_server_request& r) { EXPECT_EQ(r.req_type, 4); }},
        ReadCase{"bad_comm", "<DAQREQ><CommMode mode=\"3\"/></DAQREQ>", -1,
                 "parse_daq_request() invalid communication mode 3\n",
                 [](daq_server_request& r) { EXPECT_EQ(r.comm_mode, 3); }},
        ReadCase{"scan_modes", "<DAQREQ><ScanMode mode=\"0x1F\"/><ReqType type=\"2\"/></DAQREQ>", 0,
                 "",
                 [](daq_server_request& r) {
                   // 0x1F is 16 + 15 = 31, the same value the next case gives in decimal.
                   EXPECT_EQ(r.scan_mode, 31);
                   EXPECT_EQ(r.req_type, 2);
                 }},
        ReadCase{"scan_mode_decimal", "<DAQREQ><ScanMode mode=\"31\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) { EXPECT_EQ(r.scan_mode, 31); }},
        ReadCase{"scan_mode_hex_without_x", "<DAQREQ><ScanMode mode=\"1F\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) { EXPECT_EQ(r.scan_mode, 1); }},
        ReadCase{"scan_mode_upper_x", "<DAQREQ><ScanMode mode=\"0X23\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) { EXPECT_EQ(r.scan_mode, 0x23); }},
        ReadCase{"chan_without_name_ignored",
                 "<DAQREQ><Chan start=\"1\"/><Chan name=\"ONLY\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) {
                   // The nameless Chan adds no entry, and its start of 1 does not carry over to
                   // the channel after it.
                   ASSERT_EQ(r.chan_list.size(), 1u);
                   const kor5_chan_prms& p = r.chan_list[0]->prms;
                   EXPECT_STREQ(r.chan_list[0]->name, "ONLY");
                   // -1 marks a parameter as not given, and the writer leaves such a parameter out
                   // again.
                   EXPECT_EQ(p.start, -1);
                   EXPECT_EQ(p.length, -1);
                   EXPECT_EQ(p.inc, -1);
                   EXPECT_EQ(p.func, -1);
                   EXPECT_EQ(p.tstart, -1.0f);
                   EXPECT_EQ(p.tlength, -1.0f);
                   EXPECT_EQ(p.tinc, -1.0f);
                 }},
        ReadCase{"chan_params",
                 "<DAQREQ><Chan name=\"W\" start=\" 3\" length=\"8x\" inc=\"no\" func=\"-2\" "
                 "tstart=\"1.5\" tlength=\"2e1\" tinc=\"0.25\"/></DAQREQ>",
                 0, "",
                 [](daq_server_request& r) {
                   ASSERT_EQ(r.chan_list.size(), 1u);
                   const kor5_chan_prms& p = r.chan_list[0]->prms;
                   // Numbers are read leniently: leading space is skipped and reading stops at the
                   // first unfit character, so "8x" gives 8. Text without digits gives 0, which
                   // differs from the -1 of a missing attribute.
                   EXPECT_EQ(p.start, 3);
                   EXPECT_EQ(p.length, 8);
                   EXPECT_EQ(p.inc, 0);
                   EXPECT_EQ(p.func, -2);
                   EXPECT_EQ(p.tstart, 1.5f);
                   EXPECT_EQ(p.tlength, 20.0f);
                   EXPECT_EQ(p.tinc, 0.25f);
                 }},
        ReadCase{"run_last_before_first",
                 "<DAQREQ><RunLast number=\"3\"/><RunFirst number=\"5\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) {
                   // RunFirst fills in the last run only when none has been read yet. Here RunLast
                   // came earlier, so 3 stays, and a range that runs backwards is accepted.
                   EXPECT_EQ(r.run_first, 5);
                   EXPECT_EQ(r.run_last, 3);
                 }},
        ReadCase{"lone_run_first", "<DAQREQ><RunFirst number=\"7\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) {
                   // With no RunLast in the document, the range becomes the single run 7 to 7.
                   EXPECT_EQ(r.run_first, 7);
                   EXPECT_EQ(r.run_last, 7);
                 }},
        ReadCase{"long_texts_cut",
                 "<DAQREQ><TStart time=\"" + std::string(40, 't') + "\"/><Exp name=\"" +
                     std::string(40, 'e') + "\"/><DDir name=\"" + std::string(1100, 'd') +
                     "\"/><ConfFile file=\"" + std::string(1100, 'f') + "\"/></DAQREQ>",
                 0, "",
                 [](daq_server_request& r) {
                   // Long values are cut without a message and the read still succeeds: 40
                   // characters become 30, and 1100 become 1022.
                   EXPECT_EQ(std::string(r.t_start), std::string(30, 't'));
                   EXPECT_EQ(std::string(r.exp), std::string(30, 'e'));
                   EXPECT_EQ(std::string(r.ddir), std::string(1022, 'd'));
                   EXPECT_EQ(std::string(r.conf_file), std::string(1022, 'f'));
                 }},
        ReadCase{"missing_attribute_ignored",
                 "<DAQREQ><Exp/><ReqId/><File/><ScanMode x=\"1\"/></DAQREQ>", 0, "",
                 [](daq_server_request& r) {
                   // An element without its attribute leaves the value set by the root. The id
                   // stays 0 yet the read returns 0, because the id is checked only when a ReqId
                   // attribute is read, not at the end of the document.
                   EXPECT_STREQ(r.exp, "linac");
                   EXPECT_EQ(r.id, 0u);
                   EXPECT_TRUE(r.file_list.empty());
                   EXPECT_EQ(r.scan_mode, 15);
                 }},
        ReadCase{"names_are_case_sensitive", "<DAQREQ><exp name=\"x\"/><EXP name=\"y\"/></DAQREQ>",
                 0, "", [](daq_server_request& r) { EXPECT_STREQ(r.exp, "linac"); }},
        ReadCase{"second_root_resets",
                 "<X><DAQREQ><ReqId id=\"1\"/><File name=\"a\"/></DAQREQ><DAQREQ><File "
                 "name=\"b\"/></DAQREQ></X>",
                 0, "",
                 [](daq_server_request& r) {
                   // The second root discards everything from the first, including id 1 and file
                   // "a". It has no ReqId of its own, so the id ends as 0.
                   EXPECT_EQ(r.id, 0u);
                   ASSERT_EQ(r.file_list.size(), 1u);
                   EXPECT_STREQ(r.file_list[0], "b");
                 }},
        ReadCase{"broken_after_root_gives_error_count",
                 "<DAQREQ><ReqId id=\"3\"/><File name=\"a\"/>", 1, "",
                 [](daq_server_request& r) {
                   // The unclosed root counts as one error, and what was read before it stays in
                   // the request. A caller that tests only for negative codes would take this for
                   // success.
                   EXPECT_EQ(r.id, 3u);
                   EXPECT_EQ(r.file_list.size(), 1u);
                 }}),
    [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST_F(RequestDoc, ReaderRejectsNullRequestAndNullText) {
  char doc[] = "<DAQREQ/>";
  // Null arguments give 1, not the -1 of a document that was refused.
  EXPECT_EQ(parse_daq_request(doc, nullptr), 1);
  Req q;
  EXPECT_EQ(parse_daq_request(nullptr, q.get()), 1);
}

// Both argument orders are tried, so a comparison that looked only at the entries of its first
// argument would be caught. The result for equal requests is 1; a difference gives another code,
// such as the -6 further down.
void expect_same_request(daq_server_request* a, daq_server_request* b) {
  EXPECT_EQ(same_requests(a, b), 1);
  EXPECT_EQ(same_requests(b, a), 1);
}

TEST_F(RequestDoc, RoundTripGivesTheSameRequest) {
  Req q;
  fill_reference(q);
  // Written in decimal as 35 and read back as 35. It differs from the default 15, so a lost
  // ScanMode element would show.
  q->scan_mode = 0x23;
  AF_SET(q->conf_file, "/etc/daq/req.xml");
  // 100.125 has an exact binary form and fits in six decimals, so it can be compared for equality
  // after the trip through text.
  q.chan("SPECIAL", 5, 6, 7, 8, 100.125f, 0.0f, 3.5f);
  q.file("run_0002.raw");
  std::string out;
  create_xml_daq_request(q.get(), out, 1);
  Req back;
  ASSERT_EQ(parse_daq_request(&out[0], back.get()), 0);
  expect_same_request(q.get(), back.get());
  EXPECT_STREQ(back->ddir, "/daq/data");
  // Index 2 is the channel added here, behind the two from fill_reference.
  EXPECT_EQ(back->chan_list[2]->prms.tstart, 100.125f);
}

TEST_F(RequestDoc, RoundTripDocumentedExceptions) {
  Req q;
  q->id = 3;
  q->t_start_sec = 86400;                           // seconds only: comes back as text
  q->exp[0] = '\0';                                 // comes back as "linac"
  q->run_first = 4;                                 // run_last -1: comes back as 4
  AF_SET(q->ddir, std::string(1500, 'd').c_str());  // cut at 1022 (array holds 1023)
  std::string out;
  create_xml_daq_request(q.get(), out, 1);
  Req back;
  ASSERT_EQ(parse_daq_request(&out[0], back.get()), 0);
  EXPECT_STREQ(back->t_start, "1970-1-2T0:0:0");
  // The reader stores the time as text only and does not turn it back into seconds.
  EXPECT_EQ(back->t_start_sec, 0);
  EXPECT_STREQ(back->exp, "linac");
  EXPECT_STREQ(back->cdir, "/daq/test/adm/");
  EXPECT_EQ(back->run_first, 4);
  EXPECT_EQ(back->run_last, 4);
  EXPECT_EQ(strlen(back->ddir), 1022u);
  // same_requests looks at the run range, not at the times, here.
  EXPECT_EQ(same_requests(back.get(), q.get()), -6);
}

TEST_F(RequestDoc, FileReaderAppendsWithoutReset) {
  aftest::TempDir dir;
  Req src;
  src->id = 11;
  src.chan("DOC1");
  src.chan("DOC2", 1);
  std::string text;
  create_xml_daq_request(src.get(), text, 1);
  std::string path = dir.write("req.xml", text);

  Req q;
  q->id = 99;
  q.chan("OWN1");
  q.chan("OWN2");
  // Unlike the in-memory reader, this one keeps the channels already present and adds the
  // document's behind them: 2 + 2 = 4. Single values are still overwritten, so id 99 becomes 11.
  ASSERT_EQ(parse_daq_request_from_file(&path[0], q.get()), 0);
  ASSERT_EQ(q->chan_list.size(), 4u);
  EXPECT_STREQ(q->chan_list[0]->name, "OWN1");
  EXPECT_STREQ(q->chan_list[1]->name, "OWN2");
  EXPECT_STREQ(q->chan_list[2]->name, "DOC1");
  EXPECT_STREQ(q->chan_list[3]->name, "DOC2");
  EXPECT_EQ(q->id, 11u);

  Req m;
  m.chan("OWN1");
  // The same text read from memory drops OWN1 first, which leaves the two channels of the
  // document.
  ASSERT_EQ(parse_daq_request(&text[0], m.get()), 0);
  ASSERT_EQ(m->chan_list.size(), 2u);
  EXPECT_STREQ(m->chan_list[0]->name, "DOC1");

  std::string missing = dir.file("missing.xml");
  // A file that can't be read gives -1, the same code as a refused document, while a null request
  // gives 1 even with a good path.
  EXPECT_EQ(parse_daq_request_from_file(&missing[0], q.get()), -1);
  EXPECT_EQ(parse_daq_request_from_file(&path[0], nullptr), 1);
  std::string bad = dir.write("bad.xml", "<DAQREQ><ReqType type=\"9\"/></DAQREQ>");
  std::string printed;
  int rc = 0;
  // A refused value from a file is reported under the name parse_daq_request(), so the message
  // does not tell which of the two readers was called.
  printed = aftest::capture_stdout([&] { rc = parse_daq_request_from_file(&bad[0], q.get()); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(printed, "parse_daq_request() invalid request type 9\n");
}

// --- hostile names ---

const char kSmuggle[] = "x\"/>\n<ConfFile file=\"/etc/evil\"/>\n<File name=\"y";

TEST_F(RequestDoc, EscapedValuesCannotInjectElements) {
  Req q;
  q->id = 8;
  // Unescaped, this name would close its own File element, add a ConfFile and open a second File.
  q.file(kSmuggle);
  std::string out;
  create_xml_daq_request(q.get(), out, 1);
  // Quotes, ampersands and angle brackets become entities, and the line break becomes &#10;. A raw
  // line break inside an attribute would be turned into a space by an XML parser.
  EXPECT_NE(out.find("<File name=\"x&quot;/&gt;&#10;&lt;ConfFile file=&quot;/etc/evil&quot;/&gt;"
                     "&#10;&lt;File name=&quot;y\"/>\n"),
            std::string::npos)
      << out;
  Req back;
  ASSERT_EQ(parse_daq_request(&out[0], back.get()), 0);
  // An empty configuration file and a single file entry show that the whole text came back as one
  // name.
  EXPECT_STREQ(back->conf_file, "");
  ASSERT_EQ(back->file_list.size(), 1u);
  EXPECT_STREQ(back->file_list[0], kSmuggle);
}

TEST_F(RequestDoc, HostileNamesRoundTripExactly) {
  // Each name tests one hazard: "amp&amp;" must not be decoded twice, tab, line feed and carriage
  // return must not turn into spaces, outer blanks must stay, and the last name holds two-byte
  // UTF-8 characters.
  const std::vector<std::string> names = {"quote\"d",
                                          "a<b>c",
                                          "amp&amp;",
                                          "tab\there",
                                          "new\nline",
                                          "cr\rret",
                                          "'single'",
                                          "  lead and trail  ",
                                          "\xc3\xa9l\xc3\xa9ment"};
  Req q;
  q->id = 12;
  // Every name is used both as a channel and as a file, since the two are separate elements with
  // their own lists.
  for (const std::string& n : names) q.chan(n.c_str(), 1);
  for (const std::string& n : names) q.file(n.c_str());
  // These values stay below the reader's length limits (this one has 18 characters, the limit is
  // 30), so any difference afterwards comes from escaping and not from cutting.
  AF_SET(q->t_start, "2024-1-1T0:0:0 \"&<");
  AF_SET(q->exp, "e\"x<p&");
  AF_SET(q->ddir, "/d\tir\n\"");
  AF_SET(q->cdir, "/c<d>ir");
  AF_SET(q->conf_file, "/conf\"/><File name=\"z.xml");
  std::string out;
  create_xml_daq_request(q.get(), out, 1);
  Req back;
  ASSERT_EQ(parse_daq_request(&out[0], back.get()), 0) << out;
  expect_same_request(q.get(), back.get());
  ASSERT_EQ(back->file_list.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Comparing with a std::string compares the characters, not the pointers.
    EXPECT_EQ(back->chan_list[i]->name, names[i]);
    EXPECT_EQ(back->file_list[i], names[i]);
  }
  EXPECT_STREQ(back->ddir, "/d\tir\n\"");
  EXPECT_STREQ(back->conf_file, "/conf\"/><File name=\"z.xml");
}

// The element macros are tested directly, without a request. Each call appends one line to s, and
// the last one shows that a host name can't add a Reason element to a reply.
TEST(ElementWriters, EscapeEveryValue) {
  std::string s;
  EMPTY_TAG_ATTRN(s, "A", "v", "plain");
  EMPTY_TAG_ATTRN(s, "B", "v", "q\"<&>\t");
  EMPTY_TAG_2ATTRN(s, "Reply", "rep", "12", "host", "h\"/><Reason com=\"x");
  EXPECT_EQ(s,
            "<A v=\"plain\"/>\n"
            "<B v=\"q&quot;&lt;&amp;&gt;&#9;\"/>\n"
            "<Reply rep=\"12\" host=\"h&quot;/&gt;&lt;Reason com=&quot;x\"/>\n");
}

}  // namespace

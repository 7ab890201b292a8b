// The reply document: exact full and short replies, the reader's parts and
// tests, the description block, round trips, and validate_daq_reply.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kor5_xml.h"
#include "protocol_fixtures.h"

namespace {

using aftest::push;
using aftest::Rep;
using aftest::Req;

// The writers under test put this declaration in front of every document compared here, and the
// reader cases prepend it to their bodies, so one constant serves both directions.
const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The variable is set before each test body runs. ReplyReader derives from this class, so the
// parameterized cases run with the same setting.
class ReplyDoc : public ::testing::Test {
 protected:
  aftest::ScopedEnv cat_{"KOR5_RUN_CATALOG_DIR", "/daq/test/adm/"};
};

// Owns a description list for the life of a test.
struct Descr {
  // The list owns its records whether add() made them or parse_daq_reply() put them there, so a
  // test must not delete one itself.
  std::vector<chan_descr_2010*> v;
  ~Descr() { free_chan_descr_list(&v); }
  // The returned pointer stays owned by the list; it lets a test alter fields afterwards, such as
  // dtype, subchannels or bits. Fields not set here keep the values of a fresh record, which is
  // why the expected Channel line shows devtype 0 and an empty descr.
  chan_descr_2010* add(const char* name, const char* units) {
    chan_descr_2010* d = new chan_descr_2010();
    snprintf(d->name, sizeof d->name, "%s", name);
    snprintf(d->units, sizeof d->units, "%s", units);
    snprintf(d->type_name, sizeof d->type_name, "float");
    d->dtype = 7;
    d->length = 1;
    d->rate = 10.0f;
    v.push_back(d);
    return d;
  }
};

// Fills the record that kReferenceBody spells out, so the two must be changed together. The
// experiment name, scan mode and communication mode of that text are not set here, so a change in
// how they default also shows up in the exact comparisons.
void fill_reference(daq_server_reply* r) {
  daq_server_request& q = r->request;
  q.id = 77;
  AF_SET(q.t_start, "2024-3-15T8:30:0");
  // -1 means that no run is given, and the expected text accordingly has no RunFirst element.
  q.run_first = -1;
  AF_SET(q.ddir, "/daq/data");
  AF_SET(q.cdir, "/daq/cat/");
  q.req_type = 2;
  // The entry and its name come from calloc and strdup, as in Req::chan, because the record takes
  // them over and they are released when the Rep is cleaned.
  daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
  e->name = strdup("LINAC/BPM1/X");
  // The values are positional and the order is not that of Req::chan: the third one, 10, is the
  // length. The entries of -1 are unset and leave no attribute, so only start 0 and length 10
  // appear in the document.
  e->prms = {0, -1, 10, -1, -1.0f, -1.0f, -1.0f};
  q.chan_list.push_back(e);
  push(q.file_list, "req.raw");
  // The port must be above 0 for the host to be written at all; see
  // PortZeroOrNegativeWritesNoHost.
  r->port = 40123;
  AF_SET(r->host, "127.0.0.1");
  AF_SET(r->reason, "OK 3 files");
  // The statistics carry their times as plain seconds, here 1800 apart, and these go into the
  // document as numbers, unlike the request's TStart, which is a text.
  r->stat.t_start_sec = 1710487800;
  r->stat.t_stop_sec = 1710489600;
  r->stat.files = 3;
  r->stat.fids = 2;
  r->stat.events = 1500;
  // Written in hexadecimal: 31 is 1 * 16 + 15, hence 0x1F in the expected text.
  r->stat.data_loc = 31;
  r->stat.avail = 1;
  push(r->stat.nf_chan_list, "LINAC/NOPE");
  push(r->stat.nf_chan_list, "LINAC/NOPE2");
  push(r->stat.file_list, "/daq/data/run1.raw");
  push(r->stat.file_list, "/daq/data/run2.raw");
  push(r->stat.file_list, "/daq/data/run3.raw");
}

// Stops after the Avail element with Statistics and DAQREP still open, so that a test can append
// either the closing tags alone or a description block followed by them. Lists and fields left
// unset, such as the request's stop time and the files not found, have no element.
const char kReferenceBody[] =
    "<DAQREP>\n"
    "<DAQREQ>\n"
    "<ReqId id=\"77\"/>\n"
    "<TStart time=\"2024-3-15T8:30:0\"/>\n"
    "<Exp name=\"linac\"/>\n"
    "<DDir name=\"/daq/data\"/>\n"
    "<CDir name=\"/daq/cat/\"/>\n"
    "<ScanMode mode=\"15\"/>\n"
    "<ReqType type=\"2\"/>\n"
    "<CommMode mode=\"1\"/>\n"
    "<Chan name=\"LINAC/BPM1/X\" start=\"0\" length=\"10\"/>\n"
    "<File name=\"req.raw\"/>\n"
    "<ConfFile file=\"\"/>\n"
    "</DAQREQ>\n"
    "<Reply rep=\"40123\" host=\"127.0.0.1\"/>\n"
    "<Reason com=\"OK 3 files\"/>\n"
    "<Statistics>\n"
    "<TStart secs=\"1710487800\"/>\n"
    "<TStop secs=\"1710489600\"/>\n"
    "<Files num=\"3\"/>\n"
    "<FIds num=\"2\"/>\n"
    "<Events num=\"1500\"/>\n"
    "<DataLoc code=\"0x1F\"/>\n"
    "<NFChan name=\"LINAC/NOPE\"/>\n"
    "<NFChan name=\"LINAC/NOPE2\"/>\n"
    "<File name=\"/daq/data/run1.raw\"/>\n"
    "<File name=\"/daq/data/run2.raw\"/>\n"
    "<File name=\"/daq/data/run3.raw\"/>\n"
    "<Avail num=\"1\"/>\n";

TEST_F(ReplyDoc, ReferenceReplyIsWrittenExactly) {
  Rep r;
  fill_reference(r.get());
  // The old text must vanish: a full reply replaces what the string held and does not append to
  // it.
  std::string out = "old content";
  char* text = create_xml_daq_reply(r.get(), out, nullptr);
  // The result is the string's own buffer, not a copy, so it is good only as long as the string
  // lives and is not changed.
  EXPECT_EQ(text, out.c_str());
  EXPECT_EQ(out, std::string(kHeader) + kReferenceBody + "</Statistics>\n</DAQREP>\n");
  // An empty list writes no block either.
  Descr none;
  std::string out2;
  create_xml_daq_reply(r.get(), out2, &none.v);
  EXPECT_EQ(out2, out);
}

// The block belongs inside Statistics, behind Avail. The rate 10.0f is written as 10, without
// decimals.
TEST_F(ReplyDoc, ReferenceReplyWithDescriptionsIsWrittenExactly) {
  Rep r;
  fill_reference(r.get());
  Descr d;
  d.add("LINAC/BPM1/X", "mm");
  std::string out;
  create_xml_daq_reply(r.get(), out, &d.v);
  EXPECT_EQ(out, std::string(kHeader) + kReferenceBody +
                     "<ChanDescrList>\n"
                     "<Channel name=\"LINAC/BPM1/X\" dtype=\"7\" devtype=\"0\" type=\"float\" "
                     "length=\"1\" units=\"mm\" descr=\"\" rate=\"10\"/>\n"
                     "</ChanDescrList>\n"
                     "</Statistics>\n</DAQREP>\n");
}

// The reader refuses a negative port, so the writer turns -5 into 0 and the document can still be
// read back. The host has no meaning without a port and is left out, which the empty host of the
// read record confirms.
TEST_F(ReplyDoc, PortZeroOrNegativeWritesNoHost) {
  for (int port : {0, -5}) {
    Rep r;
    r->request.id = 1;
    r->port = port;
    AF_SET(r->host, "ignored");
    std::string out;
    create_xml_daq_reply(r.get(), out, nullptr);
    EXPECT_NE(out.find("<Reply rep=\"0\"/>\n"), std::string::npos) << port;
    EXPECT_EQ(out.find("ignored"), std::string::npos);
    Rep back;
    ASSERT_EQ(parse_daq_reply(&out[0], back.get(), nullptr), 0);
    EXPECT_EQ(back->port, 0);
    EXPECT_STREQ(back->host, "");
  }
}

// A negative code does not survive the round trip. The writer prints the 32 bits of -2 as
// unsigned, 0xFFFFFFFE; the reader turns them into -2 again and then rejects the value because it
// is below 0.
TEST_F(ReplyDoc, NegativeDataLocationIsWrittenAsEightHexDigits) {
  Rep r;
  r->request.id = 1;
  r->stat.data_loc = -2;
  std::string out;
  create_xml_daq_reply(r.get(), out, nullptr);
  EXPECT_NE(out.find("<DataLoc code=\"0xFFFFFFFE\"/>\n"), std::string::npos);
  Rep back;
  std::string printed =
      aftest::capture_stdout([&] { EXPECT_EQ(parse_daq_reply(&out[0], back.get(), nullptr), -1); });
  EXPECT_EQ(printed, "parse_daq_reply() invalid data location code  -2\n");
}

// The numbers of the document read as "%d" (and "0x%X" for the data
// location) print them, the extremes and the sign included.
TEST_F(ReplyDoc, NumbersAreWrittenAsPrintfPrintsThem) {
  // The smallest int is spelled as a subtraction because 2147483648 does not fit an int, so its
  // negation would not be an int constant.
  for (int v : {0, 7, -1, 10, -45, 1000000000, -2147483647 - 1, 2147483647}) {
    Rep r;
    r->request.id = 1;
    r->port = v;
    r->stat.events = v;
    r->stat.data_loc = v;
    daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
    e->name = strdup("C");
    // All four integer parameters get the same value, so their order does not matter here. The
    // three times stay at -1 and must add no attribute.
    e->prms = {v, v, v, v, -1.0f, -1.0f, -1.0f};
    r->request.chan_list.push_back(e);
    Descr d;
    d.add("C", "mm")->dtype = v;
    std::string out;
    create_xml_daq_reply(r.get(), out, &d.v);
    char want[160];
    // With -1 this expects Events num -1 but DataLoc code 0xFFFFFFFF: the same bits, signed in one
    // element and unsigned in the other. The cast is there because %X takes an unsigned argument.
    snprintf(want, sizeof want, "<Events num=\"%d\"/>\n<DataLoc code=\"0x%X\"/>\n", v,
             static_cast<unsigned>(v));
    EXPECT_NE(out.find(want), std::string::npos) << v << "\n" << out;
    snprintf(want, sizeof want, "<Channel name=\"C\" dtype=\"%d\" ", v);
    EXPECT_NE(out.find(want), std::string::npos) << v;
    std::string chan = "<Chan name=\"C\"";
    // Start, length and func count as given from 0 upwards, but inc only above 0. So 7 yields all
    // four attributes, 0 yields start, length and func, and -1 leaves the bare name.
    if (v >= 0) chan += " start=\"" + std::to_string(v) + "\" length=\"" + std::to_string(v) + "\"";
    if (v > 0) chan += " inc=\"" + std::to_string(v) + "\"";
    if (v >= 0) chan += " func=\"" + std::to_string(v) + "\"";
    // Closing the element in the searched text proves that no further attribute follows.
    EXPECT_NE(out.find(chan + "/>\n"), std::string::npos) << v;
    // A positive port brings the host attribute with it even when the host is empty. For the other
    // values the element is rep 0, which PortZeroOrNegativeWritesNoHost covers.
    if (v > 0) {
      snprintf(want, sizeof want, "<Reply rep=\"%d\" host=\"\"/>\n", v);
      EXPECT_NE(out.find(want), std::string::npos) << v;
    }
  }
}

TEST(ShortReply, WritesIdPortAndReasonExactly) {
  std::string out = "old";
  char info[] = "BUSY";
  // The variant without a port argument writes rep 0, and like the full writer it replaces the old
  // text.
  char* text = get_simple_reply(info, out, 12);
  EXPECT_EQ(text, out.c_str());
  EXPECT_EQ(out, std::string(kHeader) +
                     "<DAQREP>\n<DAQREQ>\n<ReqId id=\"12\"/>\n</DAQREQ>\n"
                     "<Reply rep=\"0\"/>\n<Reason com=\"BUSY\"/>\n</DAQREP>\n");
  char proc[] = "Processing \"run\" <1>";
  // The id is unsigned in the call but printed as signed: 0x80000001 is 2147483649, and less
  // 4294967296 that gives -2147483647. The quotes and angle brackets of the reason must come out
  // as entities.
  get_simple_reply_with_port(proc, out, 0x80000001u, 0);
  EXPECT_EQ(out, std::string(kHeader) +
                     "<DAQREP>\n<DAQREQ>\n<ReqId id=\"-2147483647\"/>\n</DAQREQ>\n"
                     "<Reply rep=\"0\"/>\n<Reason com=\"Processing &quot;run&quot; &lt;1&gt;\"/>\n"
                     "</DAQREP>\n");
  // An id of 0 means no id: the DAQREQ element stays but is empty. The short form writes no host
  // even when the port is positive.
  get_simple_reply_with_port(proc, out, 0, 7001);
  EXPECT_EQ(out,
            std::string(kHeader) +
                "<DAQREP>\n<DAQREQ>\n</DAQREQ>\n"
                "<Reply rep=\"7001\"/>\n<Reason com=\"Processing &quot;run&quot; &lt;1&gt;\"/>\n"
                "</DAQREP>\n");
}

TEST(ShortReply, ReadsBackWithCleanStatistics) {
  std::string out;
  char info[] = "Processing";
  get_simple_reply_with_port(info, out, 0, 7001);
  Rep back;
  // A leftover value that the document does not mention. It must read back as 0, which shows that
  // the reader empties the record before filling it.
  back->request.id = 5;
  ASSERT_EQ(parse_daq_reply(&out[0], back.get(), nullptr), 0);
  EXPECT_EQ(back->request.id, 0u);
  // Without a Statistics element the times hold their unset value, -1, and not 0, which would be a
  // valid time.
  EXPECT_EQ(back->stat.t_start_sec, -1);
  EXPECT_EQ(back->stat.t_stop_sec, -1);
  EXPECT_EQ(back->port, 7001);
  EXPECT_STREQ(back->reason, "Processing");
  // The same record is read into a second time, so the port 7001 of the first reply must give way
  // to 0.
  get_simple_reply(info, out, 44);
  ASSERT_EQ(parse_daq_reply(&out[0], back.get(), nullptr), 0);
  EXPECT_EQ(back->request.id, 44u);
  EXPECT_EQ(back->port, 0);
}

// Each part of a reply goes through the writer and back through the reader, with descriptions that
// carry subchannels and bits.
TEST_F(ReplyDoc, FullReplyRoundTripWithDescriptions) {
  Rep r;
  fill_reference(r.get());
  // The reference reply has no files that were not found, so one is added to cover that list too.
  push(r->stat.nf_file_list, "lost.raw");
  // An XML parser turns a literal newline or tab in an attribute into a space. The reason can only
  // come back equal if the writer puts them out as character references.
  AF_SET(r->reason, "done: \"3\" files & <no> errors\n\tsecond line");
  Descr d;
  d.add("LINAC/BPM1/X", "mm");
  chan_descr_2010* wf = d.add("LINAC/TOROID/WF", "mA");
  wf->subchannels = {"CH1", "CH2"};
  // The bit record passes to the description and is released with the list. The count nbits is a
  // separate field, so it is set by hand to match the size of bits.
  bit_descr* b = new bit_descr();
  b->bit = 3;
  snprintf(b->name, sizeof b->name, "FAULT");
  snprintf(b->descr, sizeof b->descr, "a fault");
  wf->bits.push_back(b);
  wf->nbits = 1;
  std::string out;
  create_xml_daq_reply(r.get(), out, &d.v);

  Rep back;
  Descr got;
  ASSERT_EQ(parse_daq_reply(&out[0], back.get(), &got.v), 0);
  // same_requests() answers 1 for equal requests, the other way round from strcmp.
  EXPECT_EQ(same_requests(&back->request, &r->request), 1);
  EXPECT_EQ(back->port, 40123);
  EXPECT_STREQ(back->host, "127.0.0.1");
  EXPECT_STREQ(back->reason, r->reason);
  const daq_server_stat& s = back->stat;
  EXPECT_EQ(s.t_start_sec, 1710487800);
  EXPECT_EQ(s.t_stop_sec, 1710489600);
  EXPECT_EQ(s.files, 3);
  EXPECT_EQ(s.fids, 2);
  EXPECT_EQ(s.events, 1500);
  EXPECT_EQ(s.data_loc, 31);
  EXPECT_EQ(s.avail, 1);
  // Comparing the lists directly would compare char pointers, which always differ between the two
  // records; turning them into strings compares the text.
  auto strings = [](const std::vector<char*>& l) {
    return std::vector<std::string>(l.begin(), l.end());
  };
  EXPECT_EQ(strings(s.nf_chan_list), strings(r->stat.nf_chan_list));
  EXPECT_EQ(strings(s.nf_file_list), strings(r->stat.nf_file_list));
  EXPECT_EQ(strings(s.file_list), strings(r->stat.file_list));
  // Request and statistics both use an element called File. Finding only req.raw here shows that
  // the three data files did not end up in the request.
  EXPECT_EQ(strings(back->request.file_list), std::vector<std::string>{"req.raw"});
  ASSERT_EQ(got.v.size(), 2u);
  EXPECT_STREQ(got.v[0]->name, "LINAC/BPM1/X");
  EXPECT_STREQ(got.v[0]->units, "mm");
  EXPECT_EQ(got.v[1]->subchannels, wf->subchannels);
  ASSERT_EQ(got.v[1]->bits.size(), 1u);
  EXPECT_EQ(got.v[1]->bits[0]->bit, 3);
  EXPECT_STREQ(got.v[1]->bits[0]->name, "FAULT");
  EXPECT_EQ(got.v[1]->nbits, 1);

  // With a null list the block is cut out all the same.
  Rep back2;
  ASSERT_EQ(parse_daq_reply(&out[0], back2.get(), nullptr), 0);
  EXPECT_EQ(back2->stat.events, 1500);
}

// Each text would close its own attribute and start new elements if it were written unescaped. All
// of them must come back as plain text.
TEST_F(ReplyDoc, HostileStatusHostAndListNamesRoundTrip) {
  Rep r;
  r->request.id = 2;
  r->port = 9;
  AF_SET(r->host, "h\"/><Reply rep=\"-1");
  // Read as markup, this would set a file count of -1 and make the read fail; as text it leaves
  // the count at 0.
  AF_SET(r->reason, "x\"/><Statistics><Files num=\"-1\"/>");
  // The carriage return needs a character reference as well, since a parser otherwise normalises
  // it away.
  push(r->stat.nf_chan_list, "c&\"<>\t\n\r");
  push(r->stat.file_list, "f\"/></Statistics><DAQREP>");
  Descr d;
  // The reader cuts the description block out between its tags. A raw end tag inside a channel
  // name would end the block too early, so the name must not contain one once written.
  d.add("N\"/></ChanDescrList><ChanDescrList>", "u<&>");
  std::string out;
  create_xml_daq_reply(r.get(), out, &d.v);
  Rep back;
  Descr got;
  ASSERT_EQ(parse_daq_reply(&out[0], back.get(), &got.v), 0) << out;
  EXPECT_STREQ(back->host, r->host);
  EXPECT_STREQ(back->reason, r->reason);
  EXPECT_EQ(back->stat.files, 0);
  ASSERT_EQ(back->stat.nf_chan_list.size(), 1u);
  EXPECT_STREQ(back->stat.nf_chan_list[0], "c&\"<>\t\n\r");
  ASSERT_EQ(back->stat.file_list.size(), 1u);
  EXPECT_STREQ(back->stat.file_list[0], r->stat.file_list[0]);
  ASSERT_EQ(got.v.size(), 1u);
  EXPECT_STREQ(got.v[0]->name, d.v[0]->name);
  EXPECT_STREQ(got.v[0]->units, "u<&>");
}

// --- reader rules ---

struct ReplyCase {
  // Becomes part of the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  std::string body;  // after the header
  // 0 when the document was read, -1 when a value is refused or there is no DAQREP, and above 0
  // when the parser found the XML malformed.
  int rc;
  std::string printed;
  // Runs after failed reads too, to show what had been stored before the reader gave up.
  std::function<void(daq_server_reply&)> check;
};

// Takes the environment setting from ReplyDoc and adds the case as parameter.
class ReplyReader : public ReplyDoc, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyReader, FollowsTheRules) {
  Rep r;
  r->port = 4242;  // a sentinel: only a read DAQREP resets it
  std::string doc = std::string(kHeader) + GetParam().body;
  int rc = 0;
  std::string printed =
      aftest::capture_stdout([&] { rc = parse_daq_reply(&doc[0], r.get(), nullptr); });
  EXPECT_EQ(rc, GetParam().rc);
  EXPECT_EQ(printed, GetParam().printed);
  GetParam().check(r.r);
}

// Refused numbers end the read with -1 and a message naming the value, whereas malformed XML gives
// a positive result and prints nothing. In the last case the description block has no end tag, so
// it is not cut out and the parser itself meets the unclosed element, though it has read the file
// count by then.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyReader,
    ::testing::Values(
        ReplyCase{"no_reply_root", "<DAQREQ><ReqId id=\"3\"/></DAQREQ>", -1, "",
                  [](daq_server_reply& r) {
                    // The sentinel survives and the id 3 is not taken: a request outside a DAQREP
                    // is ignored.
                    EXPECT_EQ(r.port, 4242);
                    EXPECT_EQ(r.request.id, 0u);
                  }},
        ReplyCase{"elements_before_root_skipped",
                  "<X><Reply rep=\"5\"/><DAQREP><Reason com=\"r\"/></DAQREP></X>", 0, "",
                  [](daq_server_reply& r) {
                    // The port is neither 5 nor the sentinel: the Reply in front of the root was
                    // skipped, and the root itself reset the field to 0.
                    EXPECT_EQ(r.port, 0);
                    EXPECT_STREQ(r.reason, "r");
                  }},
        ReplyCase{"negative_port_rejected_host_not_read",
                  "<DAQREP><Reply rep=\"-3\" host=\"h\"/></DAQREP>", -1,
                  "parse_daq_reply() invalid reply -3\n",
                  [](daq_server_reply& r) {
                    // The number is stored before it is tested, so the refused -3 stays in the
                    // record, while the host of the same element is no longer read.
                    EXPECT_EQ(r.port, -3);
                    EXPECT_STREQ(r.host, "");
                  }},
        ReplyCase{"zero_request_id", "<DAQREP><DAQREQ><ReqId id=\"0\"/></DAQREQ></DAQREP>", -1,
                  "parse_daq_request() invalid request Id 0\n", [](daq_server_reply&) {}},
        ReplyCase{"bad_request_type", "<DAQREP><DAQREQ><ReqType type=\"0\"/></DAQREQ></DAQREP>", -1,
                  "parse_daq_reply() invalid reply type 0\n",
                  [](daq_server_reply& r) { EXPECT_EQ(r.request.req_type, 0); }},
        ReplyCase{"bad_comm_mode", "<DAQREP><DAQREQ><CommMode mode=\"5\"/></DAQREQ></DAQREP>", -1,
                  "parse_daq_reply() invalid communication mode 5\n", [](daq_server_reply&) {}},
        ReplyCase{"second_root_empties_again",
                  "<X><DAQREP><Reply rep=\"8\" host=\"a\"/><Statistics><Files num=\"2\"/>"
                  "</Statistics></DAQREP><DAQREP><Reason com=\"second\"/></DAQREP></X>",
                  0, "",
                  [](daq_server_reply& r) {
                    // Port 8, host a and the 2 files of the first DAQREP are gone, as the second
                    // one starts from an empty record.
                    EXPECT_EQ(r.port, 0);
                    EXPECT_STREQ(r.host, "");
                    EXPECT_EQ(r.stat.files, 0);
                    EXPECT_STREQ(r.reason, "second");
                  }},
        ReplyCase{"parts_decide_the_meaning",
                  "<DAQREP><DAQREQ><TStart time=\"2024-1-1T0:0:0\"/><TStart secs=\"5\"/>"
                  "<File name=\"rq\"/></DAQREQ><Statistics><TStart secs=\"123\"/>"
                  "<TStart time=\"x\"/><File name=\"st\"/><ReqId id=\"0\"/></Statistics></DAQREP>",
                  0, "",
                  [](daq_server_reply& r) {
                    // In the request only TStart's time attribute counts, in the statistics only
                    // its secs. The ReqId of 0 among the statistics is ignored too; inside DAQREQ
                    // it would fail the read.
                    EXPECT_STREQ(r.request.t_start, "2024-1-1T0:0:0");
                    EXPECT_EQ(r.stat.t_start_sec, 123);
                    ASSERT_EQ(r.request.file_list.size(), 1u);
                    EXPECT_STREQ(r.request.file_list[0], "rq");
                    ASSERT_EQ(r.stat.file_list.size(), 1u);
                    EXPECT_STREQ(r.stat.file_list[0], "st");
                  }},
        ReplyCase{"reply_and_reason_anywhere",
                  "<DAQREP><Statistics><Reply rep=\"6\" host=\"hh\"/><Reason com=\"c\"/>"
                  "<Files num=\"4\"/></Statistics></DAQREP>",
                  0, "",
                  [](daq_server_reply& r) {
                    EXPECT_EQ(r.port, 6);
                    EXPECT_STREQ(r.host, "hh");
                    EXPECT_EQ(r.stat.files, 4);  // still in the statistics part
                  }},
        ReplyCase{"missing_num_changes_nothing",
                  "<DAQREP><Statistics><Files/><Events num=\"9\"/></Statistics></DAQREP>", 0, "",
                  [](daq_server_reply& r) {
                    // A Files element without num is no error: the count keeps its cleaned value
                    // and reading goes on to the next element.
                    EXPECT_EQ(r.stat.files, 0);
                    EXPECT_EQ(r.stat.events, 9);
                  }},
        ReplyCase{"negative_files", "<DAQREP><Statistics><Files num=\"-1\"/></Statistics></DAQREP>",
                  -1, "parse_daq_reply() invalid number of files -1\n", [](daq_server_reply&) {}},
        ReplyCase{"negative_fids", "<DAQREP><Statistics><FIds num=\"-2\"/></Statistics></DAQREP>",
                  -1, "parse_daq_reply() invalid number if FIds -2\n", [](daq_server_reply&) {}},
        ReplyCase{"negative_events",
                  "<DAQREP><Statistics><Events num=\"-3\"/></Statistics></DAQREP>", -1,
                  "parse_daq_reply() invalid number of events  -3\n", [](daq_server_reply&) {}},
        ReplyCase{"negative_avail", "<DAQREP><Statistics><Avail num=\"-4\"/></Statistics></DAQREP>",
                  -1, "parse_daq_reply() invalid number of available services -4\n",
                  [](daq_server_reply&) {}},
        ReplyCase{"decimal_data_location",
                  "<DAQREP><Statistics><DataLoc code=\"31\"/><TStop secs=\"-7\"/></Statistics>"
                  "</DAQREP>",
                  0, "",
                  [](daq_server_reply& r) {
                    // The code is accepted in decimal as well as with the 0x prefix that the
                    // writer uses.
                    EXPECT_EQ(r.stat.data_loc, 31);
                    // Unlike the counts, the times are not tested for a negative value.
                    EXPECT_EQ(r.stat.t_stop_sec, -7);
                  }},
        ReplyCase{"run_first_only_while_minus_one",
                  "<DAQREP><DAQREQ><RunLast number=\"0\"/><RunFirst number=\"5\"/></DAQREQ>"
                  "</DAQREP>",
                  0, "",
                  [](daq_server_reply& r) {
                    EXPECT_EQ(r.request.run_first, 5);
                    // RunLast came first and had already replaced the -1, so RunFirst leaves it
                    // alone, even though 0 is below 5. The read does not test the order of the
                    // runs; validate_daq_reply does.
                    EXPECT_EQ(r.request.run_last, 0);
                  }},
        ReplyCase{"lone_run_first", "<DAQREP><DAQREQ><RunFirst number=\"5\"/></DAQREQ></DAQREP>", 0,
                  "",
                  [](daq_server_reply& r) {
                    EXPECT_EQ(r.request.run_first, 5);
                    // With no RunLast the last run is still -1 when RunFirst is read, so it takes
                    // the same number and the range is the single run 5.
                    EXPECT_EQ(r.request.run_last, 5);
                  }},
        ReplyCase{"long_host_and_reason_cut",
                  "<DAQREP><Reply rep=\"1\" host=\"" + std::string(40, 'h') + "\"/><Reason com=\"" +
                      std::string(1100, 'r') + "\"/></DAQREP>",
                  0, "",
                  [](daq_server_reply& r) {
                    // Text that is too long is cut without an error: 40 characters become 30 for
                    // the host, and 1100 become 1022 for the reason.
                    EXPECT_EQ(std::string(r.host), std::string(30, 'h'));
                    EXPECT_EQ(std::string(r.reason), std::string(1022, 'r'));
                  }},
        ReplyCase{"unfinished_document_counts_errors", "<DAQREP><Reply rep=\"3\"/><Statistics>", 1,
                  "", [](daq_server_reply& r) { EXPECT_EQ(r.port, 3); }},
        ReplyCase{"only_block_start_tag_goes_to_parser",
                  "<DAQREP><Statistics><ChanDescrList><Channel name=\"A\"/><Files num=\"2\"/>"
                  "</Statistics></DAQREP>",
                  1, "", [](daq_server_reply& r) { EXPECT_EQ(r.stat.files, 2); }}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

TEST_F(ReplyDoc, ReaderRejectsNullReplyWithoutTouchingTheList) {
  std::string out;
  char info[] = "x";
  get_simple_reply(info, out, 1);
  // A null reply gives 1 here, while validate_daq_reply answers -1 for one.
  EXPECT_EQ(parse_daq_reply(&out[0], nullptr, nullptr), 1);
}

TEST_F(ReplyDoc, BlockWithOnlyAStartTagReadsNoDescriptions) {
  char doc[] = "<DAQREP><Statistics><ChanDescrList><Channel name=\"A\"/></Statistics></DAQREP>";
  Rep r;
  Descr got;
  // The missing end tag leaves the block in the document, where the unclosed element makes the XML
  // malformed. Descriptions are taken only from a complete block, so channel A is not added.
  EXPECT_GT(parse_daq_reply(doc, r.get(), &got.v), 0);
  EXPECT_TRUE(got.v.empty());
}

TEST_F(ReplyDoc, BrokenBlockIsReportedAndTheReplyStillRead) {
  char doc[] =
      "<DAQREP><Reply rep=\"4\"/><Statistics><ChanDescrList><Channel name=\"A\">"
      "</ChanDescrList><Files num=\"6\"/></Statistics></DAQREP>";
  Rep r;
  Descr got;
  int rc = 0;
  std::string printed = aftest::capture_stdout([&] { rc = parse_daq_reply(doc, r.get(), &got.v); });
  // The block is parsed apart from the rest, so its failure is only printed. The reply without the
  // block is well formed, which is why the Files element behind it is still read.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(printed, "parse_daq_reply() Failed to  parse_descr_list_read() ret: 1\n");
  EXPECT_TRUE(got.v.empty());
  EXPECT_EQ(r->port, 4);
  EXPECT_EQ(r->stat.files, 6);
}

TEST_F(ReplyDoc, StrayEndTagBeforeTheBlockIsNotABlock) {
  // An end tag in front of the start tag must not give a block of negative
  // length; the block is looked for behind its start tag.
  char doc[] =
      "<DAQREP><!-- </ChanDescrList> --><Statistics><ChanDescrList><Channel name=\"A\"/>"
      "</ChanDescrList><Files num=\"1\"/></Statistics></DAQREP>";
  Rep r;
  Descr got;
  ASSERT_EQ(parse_daq_reply(doc, r.get(), &got.v), 0);
  ASSERT_EQ(got.v.size(), 1u);
  EXPECT_STREQ(got.v[0]->name, "A");
  EXPECT_EQ(r->stat.files, 1);
}

// --- validate_daq_reply ---

class ValidateReply : public ::testing::Test {
 protected:
  // Built before SetUp changes the zone and destroyed after the test, so the earlier TZ comes back
  // even when an assertion ends the test early.
  aftest::ZoneGuard zone_;
  void SetUp() override {
    // The request's times are converted in the local zone; the expected seconds hold only in UTC,
    // and tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ValidateReply, ConvertsTimesAndHandsOutPortAndHost) {
  Rep r;
  r->port = 5000;
  AF_SET(r->host, "streamhost");
  AF_SET(r->request.t_start, "1970-1-2T0:0:0");
  AF_SET(r->request.t_stop, "1970-1-3T0:0:0");
  int port = 0;
  char* host = nullptr;
  EXPECT_EQ(validate_daq_reply(r.get(), &port, &host), 0);
  // Midnight at the start of the second day of 1970 is one day after the epoch, 24 * 3600 = 86400
  // seconds.
  EXPECT_EQ(r->request.t_start_sec, 86400);
  EXPECT_EQ(r->request.t_stop_sec, 2 * 86400);
  EXPECT_EQ(port, 5000);
  // The host handed out points into the reply record, so it must not be freed and is good only as
  // long as the record.
  EXPECT_EQ(host, r->host);
  // Both output pointers are optional.
  EXPECT_EQ(validate_daq_reply(r.get(), nullptr, nullptr), 0);
}

TEST_F(ValidateReply, EmptyStopIsNow) {
  Rep r;
  AF_SET(r->request.t_start, "2020-1-1T0:0:0");
  // The clock is read before and after the call, so the stop time must lie between the two
  // readings, however slow the machine is.
  const time_t before = time(nullptr);
  EXPECT_EQ(validate_daq_reply(r.get(), nullptr, nullptr), 0);
  EXPECT_GE(r->request.t_stop_sec, static_cast<int>(before));
  EXPECT_LE(r->request.t_stop_sec, static_cast<int>(time(nullptr)));
}

TEST_F(ValidateReply, FailuresHandOutNothing) {
  EXPECT_EQ(validate_daq_reply(nullptr, nullptr, nullptr), -1);
  struct Case {
    const char* start;
    const char* stop;
    int first, last, rc;
  };
  // A malformed start gives -7, a malformed stop -8, and a last run below the first -9. The run
  // test applies with an empty start as well as with a valid one, as the last two cases show with
  // runs 5 to 3.
  const Case cases[] = {{"2020-1-1T0:0", "", -1, -1, -7},
                        {"2020-1-1T0:0:0", "2020-1-2", -1, -1, -8},
                        {"", "", 5, 3, -9},
                        {"2020-1-1T0:0:0", "", 5, 3, -9}};
  for (const Case& c : cases) {
    Rep r;
    r->port = 1;
    AF_SET(r->request.t_start, c.start);
    AF_SET(r->request.t_stop, c.stop);
    r->request.run_first = c.first;
    r->request.run_last = c.last;
    // A value that no reply here holds, so that any write to the output on a failing path would be
    // noticed.
    int port = -100;
    char* host = nullptr;
    EXPECT_EQ(validate_daq_reply(r.get(), &port, &host), c.rc) << c.start << "|" << c.stop;
    EXPECT_EQ(port, -100);
    EXPECT_EQ(host, nullptr);
  }
}

// An empty start skips the whole time conversion. The stop text is then not even looked at, so
// garbage gives 0 rather than -8 and both seconds keep their earlier values.
TEST_F(ValidateReply, EmptyStartChangesNoSeconds) {
  Rep r;
  r->request.t_start_sec = 11;
  r->request.t_stop_sec = 22;
  AF_SET(r->request.t_stop, "garbage");
  EXPECT_EQ(validate_daq_reply(r.get(), nullptr, nullptr), 0);
  EXPECT_EQ(r->request.t_start_sec, 11);
  EXPECT_EQ(r->request.t_stop_sec, 22);
}

}  // namespace

// Channel-description lists: exact dump, round trips through text and file,
// failure handling.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "kor5_xml.h"
#include "test_support.h"

namespace {

// Builds channel-description lists by hand, writes them with dump_chan_desr, reads them back with
// parse_descr_list_read and compares text and records. make and add_bit allocate with new; the
// records go into the vector of a List, whose destructor hands them to free_chan_descr_list.
// fill_reference supplies the three records shared by the exact dump and both round trips, and
// expect_same compares them field by field. The failure tests put a record named KEEP in the list
// first and check that it outlives each refused read.
chan_descr_2010* make(const char* name, int dtype, const char* type, int length, const char* units,
                      const char* descr, float rate) {
  chan_descr_2010* d = new chan_descr_2010();
  snprintf(d->name, sizeof d->name, "%s", name);
  d->dtype = dtype;
  // Derived from dtype but never equal to it (7 gives 107), so a dump or parse that mixed up the
  // two fields would show.
  d->devtype = dtype + 100;
  snprintf(d->type_name, sizeof d->type_name, "%s", type);
  d->length = length;
  snprintf(d->units, sizeof d->units, "%s", units);
  snprintf(d->descr, sizeof d->descr, "%s", descr);
  d->rate = rate;
  return d;
}

void add_bit(chan_descr_2010* d, int n, const char* name, const char* descr) {
  bit_descr* b = new bit_descr();
  b->bit = n;
  snprintf(b->name, sizeof b->name, "%s", name);
  snprintf(b->descr, sizeof b->descr, "%s", descr);
  d->bits.push_back(b);
  // nbits is stored apart from the vector, so it is refreshed after each push; expect_same
  // compares both.
  d->nbits = static_cast<int>(d->bits.size());
}

// Owns a list for the life of a test.
struct List {
  std::vector<chan_descr_2010*> v;
  // Also runs when a failed ASSERT leaves the test early. Pass a List by reference: a copy would
  // hold the same pointers and release them again.
  ~List() { free_chan_descr_list(&v); }
};

// One record without children, one with Sub children and one with Bit children. The quotes, angle
// bracket, ampersand, tab and newline in the descriptions make the writer escape and the parser
// undo it.
void fill_reference(List& l) {
  l.v.push_back(make("LINAC/BPM1/X", 7, "float", 1, "mm", "beam position \"x\"", 10.0f));
  chan_descr_2010* wf = make("LINAC/TOROID/WF", 12, "float waveform", 512, "mA", "a<b & c", 1.1f);
  wf->subchannels = {"CH1", "CH2"};
  l.v.push_back(wf);
  chan_descr_2010* st = make("LINAC/VAC/STATUS", 3, "status", 1, "", "vacuum\tstatus", 0.5f);
  add_bit(st, 0, "OPEN", "valve open");
  add_bit(st, 7, "FAULT", "pump fault\n");
  l.v.push_back(st);
}

void expect_same(const chan_descr_2010& a, const chan_descr_2010& b) {
  EXPECT_STREQ(a.name, b.name);
  EXPECT_EQ(a.dtype, b.dtype);
  EXPECT_EQ(a.devtype, b.devtype);
  EXPECT_STREQ(a.type_name, b.type_name);
  EXPECT_EQ(a.length, b.length);
  EXPECT_STREQ(a.units, b.units);
  EXPECT_STREQ(a.descr, b.descr);
  EXPECT_EQ(a.rate, b.rate);
  EXPECT_EQ(a.subchannels, b.subchannels);
  EXPECT_EQ(a.nbits, b.nbits);
  // The loop below indexes both vectors with one counter, so unequal sizes must stop here. The
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.bits.size(), b.bits.size());
  for (size_t i = 0; i < a.bits.size(); ++i) {
    EXPECT_EQ(a.bits[i]->bit, b.bits[i]->bit);
    EXPECT_STREQ(a.bits[i]->name, b.bits[i]->name);
    EXPECT_STREQ(a.bits[i]->descr, b.bits[i]->descr);
  }
}

TEST(ChanDescr, FreshRecordIsEmpty) {
  chan_descr_2010 d;
  EXPECT_STREQ(d.name, "");
  EXPECT_STREQ(d.units, "");
  EXPECT_EQ(d.nbits, 0);
  EXPECT_TRUE(d.bits.empty());
  EXPECT_EQ(d.rate, 0.0f);
}

TEST(ChanDescr, XmlDumpIsExact) {
  List l;
  fill_reference(l);
  std::string out = "before|";
  ASSERT_EQ(dump_chan_desr(&l.v, nullptr, DUMP_XML_FILE, 0, -1, &out, nullptr), 0);
  // The text set beforehand must still lead the result, as the dump appends to the string. Tab and
  // newline are expected as character references because an XML parser may turn raw ones in an
  // attribute into spaces.
  EXPECT_EQ(out,
            "before|<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ChanDescrList>\n"
            "<Channel name=\"LINAC/BPM1/X\" dtype=\"7\" devtype=\"107\" type=\"float\" "
            "length=\"1\" units=\"mm\" descr=\"beam position &quot;x&quot;\" rate=\"10\"/>\n"
            "<Channel name=\"LINAC/TOROID/WF\" dtype=\"12\" devtype=\"112\" type=\"float "
            "waveform\" length=\"512\" units=\"mA\" descr=\"a&lt;b &amp; c\" "
            "rate=\"1.10000002\">\n"
            "<Sub name=\"CH1\"/>\n"
            "<Sub name=\"CH2\"/>\n"
            "</Channel>\n"
            "<Channel name=\"LINAC/VAC/STATUS\" dtype=\"3\" devtype=\"103\" type=\"status\" "
            "length=\"1\" units=\"\" descr=\"vacuum&#9;status\" rate=\"0.5\">\n"
            "<Bit n=\"0\" name=\"OPEN\" descr=\"valve open\"/>\n"
            "<Bit n=\"7\" name=\"FAULT\" descr=\"pump fault&#10;\"/>\n"
            "</Channel>\n"
            "</ChanDescrList>\n");
  // The root is opened and closed with exactly the texts the tag writers give.
  std::string st, et;
  START_TAG(st, get_chan_descr_root_tag(0, 0));
  END_TAG(et, get_chan_descr_root_tag(0, 0));
  EXPECT_NE(out.find(st), std::string::npos);
  EXPECT_NE(out.find(et), std::string::npos);
}

// Every rate is written as "%.9g" prints it (whole rates by a path of
// their own) and reads back unchanged.
TEST(ChanDescr, RatesAreWrittenAsPrintfPrintsThemAndReadBack) {
  // The values surround the switch to exponent form: 999999936 is the largest float below 1e9 and
  // still prints in nine digits, while 1e9 prints as 1e+09. 16777217 has no float of its own and
  // is stored as 16777216.
  for (float rate : {10.0f, 0.0f, -0.0f, 1.0f, -5.0f, 12.5f, 0.001f, 1.1f, 999999936.0f, 1e9f,
                     -1e9f, 3e10f, 16777217.0f, INFINITY, -INFINITY}) {
    List l;
    l.v.push_back(make("C", 7, "float", 1, "mm", "", rate));
    std::string out;
    ASSERT_EQ(dump_chan_desr(&l.v, nullptr, DUMP_XML_FILE, 0, -1, &out, nullptr), 0);
    char want[64];
    // The closing "/>" pins the whole value: without it, a wanted 10 would also match a written
    // 100.
    snprintf(want, sizeof want, " rate=\"%.9g\"/>", static_cast<double>(rate));
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    List back;
    ASSERT_EQ(parse_descr_list_read(&out[0], &back.v, false, true), 0) << rate;
    ASSERT_EQ(back.v.size(), 1u);
    EXPECT_EQ(back.v[0]->rate, rate);
    // -0.0f equals 0.0f, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(signbit(back.v[0]->rate), signbit(rate)) << rate;
  }
}

TEST(ChanDescr, RoundTripThroughTextAppendsBehindExistingRecords) {
  List l;
  fill_reference(l);
  std::string text;
  ASSERT_EQ(dump_chan_desr(&l.v, nullptr, DUMP_XML_FILE, 0, -1, &text, nullptr), 0);
  List back;
  back.v.push_back(make("KEEP", 1, "x", 1, "", "", 0.0f));
  ASSERT_EQ(parse_descr_list_read(&text[0], &back.v, false, true), 0);
  ASSERT_EQ(back.v.size(), 4u);
  EXPECT_STREQ(back.v[0]->name, "KEEP");
  // KEEP holds index 0, so reference record i is found at i + 1.
  for (size_t i = 0; i < 3; ++i) expect_same(*l.v[i], *back.v[i + 1]);
  // Without append the list is emptied first.
  ASSERT_EQ(parse_descr_list_read(&text[0], &back.v, false, false), 0);
  // Three rather than seven: the four records held before the call are gone.
  ASSERT_EQ(back.v.size(), 3u);
  expect_same(*l.v[0], *back.v[0]);
}

TEST(ChanDescr, RoundTripThroughFile) {
  aftest::TempDir dir;
  std::string path = dir.file("descr.xml");
  List l;
  fill_reference(l);
  ASSERT_EQ(dump_chan_desr(&l.v, &path[0], DUMP_XML_FILE, 0, -1, nullptr, nullptr), 0);
  List back;
  ASSERT_EQ(parse_descr_list_read(&path[0], &back.v, true, false), 0);
  ASSERT_EQ(back.v.size(), 3u);
  for (size_t i = 0; i < 3; ++i) expect_same(*l.v[i], *back.v[i]);
}

TEST(ChanDescr, FailedReadLeavesTheListAsItWas) {
  List back;
  back.v.push_back(make("KEEP", 1, "x", 1, "", "", 0.0f));
  // Broken after the first record: the record read before the fault goes.
  char broken[] = "<ChanDescrList><Channel name=\"A\"/><Channel name=\"B\"></ChanDescrList>";
  // Malformed text gives a positive code, whereas a wrong root, a null argument or an unopenable
  // file gives -1. Record A is complete before the fault at B, yet it must not stay in the list.
  EXPECT_GT(parse_descr_list_read(broken, &back.v, false, true), 0);
  ASSERT_EQ(back.v.size(), 1u);
  EXPECT_STREQ(back.v[0]->name, "KEEP");
  char no_root[] = "<Other><Channel name=\"A\"/></Other>";
  EXPECT_EQ(parse_descr_list_read(no_root, &back.v, false, true), -1);
  EXPECT_EQ(back.v.size(), 1u);
  EXPECT_EQ(parse_descr_list_read(nullptr, &back.v, false, true), -1);
  char missing[] = "/nonexistent/descr.xml";
  EXPECT_EQ(parse_descr_list_read(missing, &back.v, true, true), -1);
  EXPECT_EQ(back.v.size(), 1u);
}

TEST(ChanDescr, LongValuesAreCutToTheirFields) {
  std::string longname(400, 'n');
  std::string doc = "<ChanDescrList><Channel name=\"" + longname + "\" units=\"" +
                    std::string(50, 'u') + "\"><Bit n=\"3\" name=\"" + std::string(100, 'b') +
                    "\"/></Channel></ChanDescrList>";
  List back;
  ASSERT_EQ(parse_descr_list_read(&doc[0], &back.v, false, false), 0);
  ASSERT_EQ(back.v.size(), 1u);
  // The expected lengths leave one byte of each field for the terminator: 400 characters become
  // 255, 50 become 31 and 100 become 63.
  EXPECT_EQ(std::string(back.v[0]->name), std::string(255, 'n'));
  EXPECT_EQ(std::string(back.v[0]->units), std::string(31, 'u'));
  ASSERT_EQ(back.v[0]->bits.size(), 1u);
  EXPECT_EQ(std::string(back.v[0]->bits[0]->name), std::string(63, 'b'));
  EXPECT_EQ(back.v[0]->nbits, 1);
}

TEST(ChanDescr, DumpRejectsNullListAndUnknownMode) {
  std::string out;
  EXPECT_NE(dump_chan_desr(nullptr, nullptr, DUMP_XML_FILE, 0, -1, &out, nullptr), 0);
  List l;
  fill_reference(l);
  EXPECT_NE(dump_chan_desr(&l.v, nullptr, 99, 0, -1, &out, nullptr), 0);
  // With neither a path nor a string there is nowhere to write, so the valid list and mode do not
  // help.
  EXPECT_NE(dump_chan_desr(&l.v, nullptr, DUMP_XML_FILE, 0, -1, nullptr, nullptr), 0);
  char bad_file[] = "/nonexistent/dir/x.xml";
  EXPECT_NE(dump_chan_desr(&l.v, bad_file, DUMP_XML_FILE, 0, -1, nullptr, nullptr), 0);
  // Checked before the text dump below fills the string: the refused calls given it must not have
  // left a partial document.
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(dump_chan_desr(&l.v, nullptr, DUMP_TEXT, 0, -1, &out, nullptr), 0);
  EXPECT_NE(out.find("LINAC/TOROID/WF\tfloat waveform (12/112)\tlength 512"), std::string::npos);
  EXPECT_NE(out.find("\tbit 7 FAULT"), std::string::npos);
}

TEST(ChanDescr, FreeAcceptsNull) {
  free_chan_descr_list(nullptr);
  // A null element has to be passed over, and the vector still ends up empty.
  std::vector<chan_descr_2010*> v = {nullptr};
  free_chan_descr_list(&v);
  EXPECT_TRUE(v.empty());
}

}  // namespace

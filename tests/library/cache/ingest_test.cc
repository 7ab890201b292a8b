// DAQEqEventStore: events made by the builder become records of typed
// containers; full caches are taken over or refuse; a lying event ends its
// walk inside its own bytes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eq_data_cache.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

using Sub = kor5_serv_block_subhead_2010;

// Gives n values one apart, so ramp(4) is 0.5, 1.5, 2.5, 3.5. Floats hold these exactly, which
// lets the tests compare with EXPECT_EQ or memcmp and needs no tolerance. A different start, such
// as 100, 200 or 300, tells apart the arrays of several blocks in one event.
std::vector<float> ramp(int n, float from = 0.5f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++) v[i] = from + static_cast<float>(i);
  return v;
}

// An event copied into a heap buffer of exactly `size` bytes (default: its
// event_length), so that the sanitizer sees any read past it.
struct Exact {
  // Owns the bytes, so the pointer from hd() is good only while this object lives. Memory from new
  // char[] is aligned for the header struct, which makes the cast in hd() usable.
  std::unique_ptr<char[]> mem;
  kor5_eventheader* hd() { return reinterpret_cast<kor5_eventheader*>(mem.get()); }
};
// A size below the event's cuts its tail off, as if the sender had stopped early. The std::min
// keeps the copy inside both buffers. With a size above the event's, the extra bytes would stay
// uninitialised.
Exact exact(const std::vector<char>& ev, size_t size = 0) {
  if (size == 0) size = ev.size();
  Exact e{std::unique_ptr<char[]>(new char[size])};
  memcpy(e.mem.get(), ev.data(), std::min(size, ev.size()));
  return e;
}

// Return code and printed text of one ingestion, kept together because many failures are reported
// by text alone while the code stays 0.
struct Result {
  int rc;
  std::string out;
};

// Ingests under the cache lock, as the receiver does; captures the output.
Result ingest(DAQEqEventStore* s, kor5_eventheader* hd, char* buf = nullptr, int how = 0) {
  // The lambda writes rc by reference while the return value of capture_stdout becomes the text.
  // Both are complete once the capture has ended, so r must be declared before it.
  Result r{0, ""};
  r.out = aftest::capture_stdout([&] {
    s->lock();
    r.rc = s->daq_data_to_cache(hd, buf, how);
    s->unlock();
  });
  return r;
}
// The heap copy is destroyed when this returns. Whatever a test reads from the cache afterwards
// must therefore be the store's own memory; a container still pointing into the event would make
// the sanitizer report a read of freed memory.
Result ingest(DAQEqEventStore* s, const std::vector<char>& ev, int how = 0) {
  Exact e = exact(ev);
  return ingest(s, e.hd(), nullptr, how);
}

// Offset of channel block `i` in an event made by the builder.
size_t block_at(const std::vector<char>& ev, int i) {
  // Starts behind the event header and the one server header, then hops from block to block by
  // ldata, which counts the subheader as well as the payload. The hops trust the lengths in the
  // event: once the ldata of a block has been poked, the blocks behind it can no longer be
  // located. Take offsets first, or corrupt the later block first.
  size_t pos = KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE;
  for (int k = 0; k < i; k++) {
    int32_t ldata;
    // Copied with memcpy because a block can start at an offset that is not a multiple of four,
    // for instance behind a 3-byte raw payload.
    memcpy(&ldata, ev.data() + pos + offsetof(Sub, ldata), 4);
    pos += static_cast<size_t>(ldata);
  }
  return pos;
}
// Overwrites four bytes in host byte order with no check of the offset. The vector keeps its size,
// so a poked length or count is just a claim that the real bytes may not back.
void poke32(std::vector<char>* ev, size_t off, int32_t v) { memcpy(ev->data() + off, &v, 4); }
// The offset counts from the first payload byte behind the subheader, so offset 0 of a waveform is
// its sample count and offset 0 of an update or generic spectrum block is its entry count.
void poke_payload(std::vector<char>* ev, int block, size_t off, int32_t v) {
  poke32(ev, block_at(*ev, block) + KOR5_SUBHEAD_SIZE + off, v);
}
void poke_ldata(std::vector<char>* ev, int block, int32_t v) {
  poke32(ev, block_at(*ev, block) + offsetof(Sub, ldata), v);
}
// Assumes that the server header follows the event header directly, which is how the builder lays
// out an event and how block_at walks it.
void poke_nchan(std::vector<char>* ev, int32_t v) {
  poke32(ev, KOR5_EVHEAD_SIZE + offsetof(kor5_serv_block_head_2010, nchan), v);
}
void poke_evlen(std::vector<char>* ev, uint32_t v) {
  poke32(ev, offsetof(kor5_eventheader, event_length), static_cast<int32_t>(v));
}

// Keeps the order of the entries, so a comparison with a Names list checks positions as well as
// presence. A null record gives an empty list; a test that must tell it from an empty record has
// to check the pointer itself.
std::vector<std::string> names(eq_data_cache_record* r) {
  std::vector<std::string> n;
  if (r != nullptr)
    for (eq_data_cache_entry* e : r->entry) n.push_back(e->name);
  return n;
}
using Names = std::vector<std::string>;

// Returns the container of the first entry with this name, or null when there is none. The record
// itself must not be null. For a slow-data entry the result is null too, since such an entry has a
// block in place of a container.
EqData* data_of(eq_data_cache_record* r, const char* name) {
  for (eq_data_cache_entry* e : r->entry)
    if (strcmp(e->name, name) == 0) return e->data->data;
  return nullptr;
}

// A wrong record count is reported but does not stop the test, so the result can be null or one of
// several records. The time search is the fallback for a record numbered 0xFFFFFFFF, which a
// number search passes over, as oldest_by_pass does.
eq_data_cache_record* only(DAQEqEventStore& s) {
  EXPECT_EQ(s.GetNRecords(false), 1);
  return s.FindFirstRecord(EQCACHE_FIND_EVNUM) != nullptr ? s.FindFirstRecord(EQCACHE_FIND_EVNUM)
                                                          : s.FindFirstRecord(EQCACHE_FIND_TIME);
}

// 1999 microseconds tell cutting from rounding: the millisecond field of a spectrum must become 1,
// not 2.
const time_stamp kT{1700000000u, 1999u};
// Wider than 16 bits on purpose of the checks: the 16-bit status of a time header keeps 0x2345,
// while the 32-bit fields must show the whole 0x12345.
constexpr uint32_t kEv = 0x12345;

// --------------------------------------------------------------- each kind

class OneOfEach : public ::testing::Test {
 protected:
  // Builds one event with eleven blocks. Their order matters, since the tests expect the entries
  // in the order in which the blocks were added.
  void SetUp() override {
    b.begin(kEv, kT);
    b.add_float_waveform("WF", wf.data(), 8, 7);
    b.add_scalar("SC", 2.5f);
    b.add_int_array("IA", iv, 3);
    b.add_raw("RAW", "xyz", 3);
    b.add_spectrum("SP", 1.f, 0.5f, sp.data(), 6);
    // The second pair has an empty name, which must come out as UNKNOWN. The last argument, 3, is
    // the error word that each resulting string carries as f2_data.
    b.add_name_value("NV", {"I", "", "T"}, {1.f, 2.f, 3.f}, 3);
    fh.width = 4;
    fh.height = 2;
    fh.bpp = 1;
    fh.frame = 11;
    fh.scale_y = 2.f;
    fh.length = 8;
    b.add_image("CAM", fh, px);
    // The two projections differ in start, step and number of points, so a mix-up of the
    // subchannels would show in the checks.
    b.add_roi_spectrum("R2", KOR5_BLOCK_IMG_ROI2,
                       {{0.f, 1.f, x.data(), 5}, {10.f, 2.f, y.data(), 3}});
    b.add_roi_spectrum("R3", KOR5_BLOCK_IMG_ROI3,
                       {{0.f, 1.f, x.data(), 5}, {10.f, 2.f, y.data(), 3}, {0.f, 0.f, nullptr, 0}});
    // The group is 2 x 3, so it uses the first six samples of wf. Its copy g1 is cut to 1 x 2 and
    // uses the first two, with another mask, so that a reader stepping wrongly from the first
    // subchannel to the second finds wrong sizes or values.
    g0.start = 3;
    g0.inc = 4;
    g0.groups = 2;
    g0.group_size = 3;
    g0.group_inc = 0.25f;
    g0.data = wf.data();
    g0.stat.mask = 0xC3;
    // Fills all 32 words with different values. The last eight are later compared as raw bytes
    // with an integer array, so their float bit patterns have to pass through without conversion.
    for (int i = 0; i < 32; i++) g0.stat.val[i] = static_cast<float>(i) + 0.5f;
    g1 = g0;
    g1.groups = 1;
    g1.group_size = 2;
    g1.stat.mask = 0x3C;
    b.add_gspectrum("GS", {g0, g1});
    // One block with two channels, each with its own status and time. The status of VAC is
    // negative to check that the sign survives the change to float.
    b.add_update("UPD", {{"MAG.I", 2, 1600000000, 1.5f}, {"VAC", -1, 17, -2.f}}, 9);
    b.finish();
  }
  std::vector<float> wf = ramp(8), sp = ramp(6, 100), x = ramp(5, 200), y = ramp(3, 300);
  int iv[3] = {4, 5, -6};
  unsigned char px[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  kor5_image_ext_frame_head fh{};
  Kor5GSpectSub g0{}, g1{};
  Kor5EventBuilder b;
  DAQEqEventStore s;
};

// Eleven blocks give twelve entries: the update block leaves no entry named UPD but one for each
// channel listed in it.
TEST_F(OneOfEach, EveryBlockLandsAsItsContainer) {
  Result r = ingest(&s, b.bytes());
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  eq_data_cache_record* rec = only(s);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->event_number, kEv);
  EXPECT_EQ(rec->time.timeup, kT.timeup);
  EXPECT_EQ(rec->time.timelow, kT.timelow);
  EXPECT_EQ(rec->flags, 0);
  EXPECT_EQ(names(rec),
            (Names{"WF", "SC", "IA", "RAW", "SP", "NV", "CAM", "R2", "R3", "GS", "MAG.I", "VAC"}));

  struct Kind {
    const char* name;
    int dtype, devtype, type, length;
  } kinds[] = {
      {"WF", 1, 7, DATA_A_FLOAT, 8},         {"SC", 2, 2, DATA_FLOAT, 1},
      {"IA", 3, 3, DATA_A_INT, 3},           {"RAW", 8, 8, DATA_NULL, 0},
      {"SP", 13, 13, DATA_A_TS_SPECTRUM, 1}, {"NV", 16, 16, DATA_A_USTR, 3},
      {"CAM", 22, 22, DATA_IMAGE, 1},        {"R2", 25, 25, DATA_A_TS_SPECTRUM, 2},
      {"R3", 26, 26, DATA_A_TS_SPECTRUM, 3}, {"GS", 27, 27, DATA_A_TS_GSPECTRUM, 2},
      {"MAG.I", 33, 9, DATA_A_USTR, 1},      {"VAC", 33, 9, DATA_A_USTR, 1},
  };
  // Each kind is checked in two halves: the block type and device type kept beside the container,
  // and the data type and length inside it. WF shows the split, with block type 1 and the device
  // type 7 that was passed to the builder.
  for (const Kind& k : kinds) {
    char name[64];
    snprintf(name, sizeof name, "%s", k.name);
    eq_data_cache_entry* e = s.FindChannel(rec, name);
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->data->dtype, k.dtype) << k.name;
    EXPECT_EQ(e->data->devtype, k.devtype) << k.name;
    // Entries made from an event hold a container and no slow-data block; a slow-data entry is the
    // other way round.
    EXPECT_EQ(e->data->slblock, nullptr) << k.name;
    ASSERT_NE(e->data->data, nullptr) << k.name;
    EXPECT_EQ(e->data->data->type(), k.type) << k.name;
    EXPECT_EQ(e->data->data->length(), k.length) << k.name;
    // Channels of an update block carry their own time inside the string item, so the time and
    // number of their container stay 0. The other kinds get the event's time and number.
    bool upd = k.dtype == 33;
    EXPECT_EQ(e->data->data->get_time_sec(), upd ? 0 : static_cast<time_t>(kT.timeup)) << k.name;
    EXPECT_EQ(e->data->data->get_time_usec(), upd ? 0u : kT.timelow) << k.name;
    EXPECT_EQ(e->data->data->get_mpnum(), upd ? 0 : static_cast<int64_t>(kEv)) << k.name;
  }
}

TEST_F(OneOfEach, PlainValuesImageAndNameValuePairs) {
  ASSERT_EQ(ingest(&s, b.bytes()).rc, 0);
  eq_data_cache_record* rec = only(s);
  // 32 bytes are the eight float samples.
  EXPECT_EQ(memcmp(data_of(rec, "WF")->get_float_array(), wf.data(), 32), 0);
  EXPECT_EQ(data_of(rec, "SC")->get_float(0), 2.5f);
  EXPECT_EQ(data_of(rec, "IA")->get_int_array()[2], -6);

  EqData* cam = data_of(rec, "CAM");
  EXPECT_EQ(memcmp(cam->get_image_header(), &fh, sizeof fh), 0);
  EXPECT_EQ(cam->get_image_length(), 8);
  EXPECT_EQ(memcmp(cam->get_image_data(), px, 8), 0);
  EXPECT_STREQ(cam->get_image_comm(), "CAM");

  EqData* nv = data_of(rec, "NV");
  // Each text is the channel name, a colon and the pair's name; the empty name of the second pair
  // is replaced by UNKNOWN.
  const char* texts[] = {"NV:I", "NV:UNKNOWN", "NV:T"};
  for (int k = 0; k < 3; k++) {
    const USTR* u = nv->get_ustr(k);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->i1_data, static_cast<int>(kEv));
    EXPECT_EQ(u->f1_data, static_cast<float>(k + 1));
    EXPECT_EQ(u->f2_data, 3.0f);  // the block's error word
    EXPECT_EQ(u->tm, static_cast<time_t>(kT.timeup));
    EXPECT_STREQ(u->str_data.str_data_val, texts[k]);
  }

  // An update item keeps the event number in i1_data, the value in f1_data and the status as a
  // float in f2_data. Its time is the channel's own 1600000000, not the time of the event that
  // brought it.
  const USTR* mag = data_of(rec, "MAG.I")->get_ustr(0);
  EXPECT_EQ(mag->i1_data, static_cast<int>(kEv));
  EXPECT_EQ(mag->f1_data, 1.5f);
  EXPECT_EQ(mag->f2_data, 2.0f);
  EXPECT_EQ(mag->tm, 1600000000);
  EXPECT_STREQ(mag->str_data.str_data_val, "MAG.I");
  EXPECT_EQ(data_of(rec, "VAC")->get_ustr(0)->f2_data, -1.0f);
}

TEST_F(OneOfEach, SpectraCarryTheirTimeHeadersCommentsAndSamples) {
  ASSERT_EQ(ingest(&s, b.bytes()).rc, 0);
  eq_data_cache_record* rec = only(s);
  // One header is reused for the later calls, so every successful get_spectrum or get_gspectrum
  // has to fill it afresh before it is checked.
  EqTsHeader h{};
  const SPECTRUM* sp1 = data_of(rec, "SP")->get_spectrum(0, &h);
  ASSERT_NE(sp1, nullptr);
  EXPECT_EQ(h.tsec, kT.timeup);
  EXPECT_EQ(h.tmsec, 1);  // 1999 us
  EXPECT_EQ(h.status, 0x2345);
  EXPECT_STREQ(sp1->comment.comment_val, "SP");
  // The length counts the terminating zero: two characters and one more make 3.
  EXPECT_EQ(sp1->comment.comment_len, 3u);
  EXPECT_EQ(sp1->tm, static_cast<time_t>(kT.timeup));
  // The spectrum itself holds the full event number; just the short status in the time header is
  // cut to 16 bits.
  EXPECT_EQ(sp1->status, kEv);
  EXPECT_EQ(sp1->s_start, 1.f);
  EXPECT_EQ(sp1->s_inc, 0.5f);
  ASSERT_EQ(sp1->d_spect_array.d_spect_array_len, 6u);
  EXPECT_EQ(memcmp(sp1->d_spect_array.d_spect_array_val, sp.data(), 24), 0);

  struct Roi {
    const char* chan;
    int k;
    const char* comment;
    unsigned points;
    const float* data;
    float start;
  } rois[] = {
      {"R2", 0, "R2_PROJ_X", 5, x.data(), 0.f}, {"R2", 1, "R2_PROJ_Y", 3, y.data(), 10.f},
      {"R3", 0, "R3_PROJ_X", 5, x.data(), 0.f}, {"R3", 1, "R3_PROJ_Y", 3, y.data(), 10.f},
      {"R3", 2, "R3_SUM", 0, nullptr, 0.f},
  };
  // Every subchannel is named after its channel and its place: index 0 gets _PROJ_X, 1 gets
  // _PROJ_Y and 2 gets _SUM. The third one of R3 has no points, so its samples are not compared.
  for (const Roi& r : rois) {
    const SPECTRUM* e = data_of(rec, r.chan)->get_spectrum(r.k, &h);
    ASSERT_NE(e, nullptr) << r.comment;
    EXPECT_STREQ(e->comment.comment_val, r.comment);
    EXPECT_EQ(e->comment.comment_len, strlen(r.comment) + 1);
    EXPECT_EQ(e->s_start, r.start) << r.comment;
    EXPECT_EQ(e->status, kEv);
    EXPECT_EQ(h.status, 0x2345);
    ASSERT_EQ(e->d_spect_array.d_spect_array_len, r.points) << r.comment;
    if (r.points > 0) {
      EXPECT_EQ(memcmp(e->d_spect_array.d_spect_array_val, r.data, r.points * 4), 0);
    }
  }

  const Kor5GSpectSub* want[] = {&g0, &g1};
  // Unlike the ROI spectra, both generic spectra carry the plain channel name as comment, so they
  // can be told apart by index alone.
  for (int k = 0; k < 2; k++) {
    const GSPECTRUM* g = data_of(rec, "GS")->get_gspectrum(k, &h);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(h.tmsec, 1);
    EXPECT_STREQ(g->comment.comment_val, "GS");
    EXPECT_EQ(g->id, static_cast<int>(kEv));
    EXPECT_EQ(g->status, kEv);
    EXPECT_EQ(g->tm, static_cast<time_t>(kT.timeup));
    EXPECT_EQ(g->s_start, 3.f);
    EXPECT_EQ(g->groups, want[k]->groups);
    EXPECT_EQ(g->group_size, want[k]->group_size);
    EXPECT_EQ(g->group_inc, 0.25f);
    EXPECT_EQ(g->stat_mask, want[k]->stat.mask);
    // 32 words bit for bit: 24 floats, then 8 ints.
    EXPECT_EQ(memcmp(g->statistics, want[k]->stat.val, 96), 0);
    // The first 24 words fill 96 bytes of statistics; the other eight, 32 bytes, go to
    // timing_param. Comparing bytes and not values is what shows that the integers were not
    // converted from float.
    EXPECT_EQ(memcmp(g->timing_param, want[k]->stat.val + 24, 32), 0);
    ASSERT_EQ(g->d_gspect_array.d_gspect_array_len,
              static_cast<unsigned>(want[k]->groups * want[k]->group_size));
    // 2 x 3 samples make 24 bytes for the first and 1 x 2 make 8 for the second. Both start at
    // wf[0], because each subchannel was given the same data pointer.
    EXPECT_EQ(memcmp(g->d_gspect_array.d_gspect_array_val, wf.data(),
                     g->d_gspect_array.d_gspect_array_len * 4),
              0);
  }
}

TEST(Ingest, SpectrumTimeHeaderFromTheEventTime) {
  struct Case {
    uint32_t us, ev;
    unsigned short ms, status;
  } cases[] = {{999, 1, 0, 1}, {1000, 2, 1, 2}, {999999, 0x1FFFF, 999, 0xFFFF}, {0, 0x10000, 0, 0}};
  // The cases sit at the edges: 999 us is still 0 ms and 1000 us is 1, 999999 us is 999, and the
  // numbers 0x1FFFF and 0x10000 keep just their low halves, 0xFFFF and 0.
  for (const Case& c : cases) {
    DAQEqEventStore s;
    Kor5EventBuilder b;
    b.begin(c.ev, time_stamp{12, c.us});
    float v = 1;
    b.add_spectrum("S", 0, 1, &v, 1);
    ASSERT_EQ(ingest(&s, b.finish()).rc, 0);
    EqTsHeader h{};
    ASSERT_NE(data_of(only(s), "S")->get_spectrum(0, &h), nullptr);
    EXPECT_EQ(h.tsec, 12u) << c.us;
    EXPECT_EQ(h.tmsec, c.ms) << c.us;
    EXPECT_EQ(h.status, c.status) << c.ev;
  }
}

// --------------------------------------------------------------- entries

TEST(Ingest, RepeatedChannelNamesShareOneEntry) {
  // The third block finds the entry that the first one made and refills its container: the scalar
  // becomes an array of four, the device type becomes 3, and the entry stays in front of Y.
  DAQEqEventStore s;
  Kor5EventBuilder b;
  b.begin(5, kT);
  std::vector<float> v = ramp(4);
  b.add_scalar("X", 1.f);
  b.add_scalar("Y", 2.f);
  b.add_float_waveform("X", v.data(), 4, 3);
  ASSERT_EQ(ingest(&s, b.finish()).rc, 0);
  eq_data_cache_record* rec = only(s);
  ASSERT_EQ(names(rec), (Names{"X", "Y"}));
  EXPECT_EQ(rec->entry[0]->data->dtype, 1);
  EXPECT_EQ(rec->entry[0]->data->devtype, 3);
  EXPECT_EQ(rec->entry[0]->data->data->type(), DATA_A_FLOAT);
  EXPECT_EQ(rec->entry[0]->data->data->get_float(3), v[3]);
}

// Records and entries freed by a removal are used again for later events:
// what they held before must not show through.
TEST(Ingest, RecordsAfterRemovalsHoldOnlyTheNewEvent) {
  // Three records are filled with strings and with a scalar whose error is 5, then two are
  // removed. A later event whose channels have other types shows whether old strings, lengths or
  // errors survive reuse.
  DAQEqEventStore s;
  for (uint32_t ev = 1; ev <= 3; ev++) {
    Kor5EventBuilder b;
    b.begin(ev, time_stamp{kT.timeup + ev, 0});
    b.add_name_value("A", {"p", "q"}, {1.f, 2.f}, 7);
    b.add_scalar("B", 3.f, 0, 5);
    ASSERT_EQ(ingest(&s, b.finish()).rc, 0);
  }
  // RemRecord returns false on success. Position 0 is given twice because the remaining records
  // move up after a removal, so events 1 and 2 go and event 3 stays.
  ASSERT_FALSE(s.RemRecord(0, true));
  ASSERT_FALSE(s.RemRecord(0, true));
  std::vector<float> v = ramp(3);
  Kor5EventBuilder b;
  b.begin(9, time_stamp{kT.timeup + 9, 0});
  b.add_float_waveform("B", v.data(), 3);
  const char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  b.add_raw("C", raw, sizeof raw);
  ASSERT_EQ(ingest(&s, b.finish()).rc, 0);
  ASSERT_EQ(s.GetNRecords(false), 2);
  eq_data_cache_record* rec = s.FindRecord(9);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->flags, 0);
  ASSERT_EQ(names(rec), (Names{"B", "C"}));
  EqData* wb = data_of(rec, "B");
  EXPECT_EQ(wb->type(), DATA_A_FLOAT);
  EXPECT_EQ(wb->length(), 3);
  // The earlier events stored error 5 under this name, so 0 proves that the container was cleared
  // before it was filled.
  EXPECT_EQ(wb->error(), 0);
  EXPECT_EQ(wb->get_float(2), v[2]);
  EXPECT_EQ(wb->get_time_sec(), static_cast<time_t>(kT.timeup + 9));
  EXPECT_EQ(wb->get_mpnum(), 9);
  // A raw block gives its container the time and number only.
  EqData* c = data_of(rec, "C");
  EXPECT_EQ(c->type(), DATA_NULL);
  EXPECT_EQ(c->length(), 0);
  EXPECT_EQ(c->error(), 0);
  EXPECT_EQ(c->get_mpnum(), 9);
  EXPECT_EQ(rec->entry[0]->data->dtype, KOR5_BLOCK_FLOAT_WF);
  EXPECT_EQ(rec->entry[0]->data->slblock, nullptr);
  // The record left from before is untouched.
  eq_data_cache_record* old = s.FindRecord(3);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(names(old), (Names{"A", "B"}));
  EXPECT_EQ(data_of(old, "A")->type(), DATA_A_USTR);
  EXPECT_EQ(data_of(old, "B")->get_float(0), 3.f);
}

TEST(Ingest, UnknownTypesAreDroppedWithWhatTheyNamed) {
  // The unknown blocks are dropped without a message and with return code 0. An unknown block also
  // removes an entry of its name that an earlier block of the same event has filled: A was
  // converted first and is gone at the end.
  DAQEqEventStore s;
  Kor5EventBuilder b;
  b.begin(5, kT);
  b.add_scalar("A", 1.f);
  b.add_block("U", 99, "abcd", 4);
  b.add_scalar("B", 2.f);
  b.add_block("A", (4 << 16) | 77, "abcd", 4);  // same name as the first: it goes
  b.add_scalar("C", 3.f);
  Result r = ingest(&s, b.finish());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(names(only(s)), (Names{"B", "C"}));
}

// --------------------------------------------------------------- full cache

std::vector<char> event(uint32_t ev, uint32_t sec,
                        const std::vector<std::pair<const char*, float>>& ch) {
  // Makes a finished event of scalars alone, with the given number and whole seconds, which is all
  // the tests of order and takeover need.
  Kor5EventBuilder b;
  b.begin(ev, time_stamp{sec, 0});
  for (const auto& c : ch) b.add_scalar(c.first, c.second);
  return b.finish();
}

TEST(IngestFull, RefusesWithZeroAndTakesTheOldestOverInPlace) {
  DAQEqEventStore s;
  // SetDepth returns false on success. With two places the third event finds the cache full.
  ASSERT_FALSE(s.SetDepth(2));
  ASSERT_EQ(ingest(&s, event(1, 20, {{"A", 1.f}, {"B", 2.f}})).rc, 0);
  ASSERT_EQ(ingest(&s, event(2, 10, {{"A", 3.f}})).rc, 0);
  // Event 2 has the higher number but the earlier time, 10 s against 20 s. A takeover by time must
  // therefore pick it, where one by number would pick event 1.
  eq_data_cache_record* oldest = s.FindFirstRecord(EQCACHE_FIND_TIME);
  ASSERT_EQ(oldest->event_number, 2u);
  EqData* a_box = data_of(oldest, "A");
  // The mark is set so that the check of flags after the takeover can show that refilling a record
  // clears it.
  s.SetRecordSeen(true, oldest);

  // With how 0 there is no rule for choosing a record, so the event is refused. Repeating it shows
  // that a refusal uses up nothing.
  for (int i = 0; i < 3; i++) {
    Result r = ingest(&s, event(3, 30, {{"A", 4.f}}), 0);
    EXPECT_EQ(r.rc, EQCACHE_ERROR_WEIRED);
    EXPECT_EQ(r.out, "daq_data_to_cache() !!!! Failed to find first record in FULL cache !!!!!\n");
  }
  EXPECT_EQ(s.GetNRecords(false), 2);
  EXPECT_EQ(s.FindRecord(3), nullptr);

  // Every record seen: an unseen search finds none to take over.
  s.SetRecordSeen(true, s.FindRecord(1));
  EXPECT_EQ(ingest(&s, event(3, 30, {{"A", 4.f}}), EQCACHE_FIND_TIME | EQCACHE_FIND_NOTSEEN).rc,
            EQCACHE_ERROR_WEIRED);
  // Record 2 stays marked as seen. The takeover below asks for time alone, without the unseen
  // condition, so the mark does not protect the record.
  s.SetRecordSeen(false, s.FindRecord(1));

  Result r = ingest(&s, event(3, 30, {{"B", 5.f}, {"C", 6.f}}), EQCACHE_FIND_TIME);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(s.GetNRecords(false), 2);
  EXPECT_EQ(s.FindFirstIndx(EQCACHE_FIND_EVNUM), 0);  // record 1 kept its place
  eq_data_cache_record* again = s.FindRecord(3);
  EXPECT_EQ(again, oldest);  // refilled in place, position 1
  EXPECT_EQ(s.FindLastIndx(EQCACHE_FIND_TIME), 1);
  EXPECT_EQ(again->time.timeup, 30u);
  EXPECT_EQ(again->flags, 0);
  // A channel the new event lacks keeps its old container and contents.
  EXPECT_EQ(names(again), (Names{"A", "B", "C"}));
  // The same container at the same address: a takeover by an event refills entries by name and
  // does not rebuild them. Readers of such a record must expect values from an older event, here
  // the 3.0 of event 2 in a record that now carries number 3.
  EXPECT_EQ(data_of(again, "A"), a_box);
  EXPECT_EQ(a_box->get_float(0), 3.f);
  EXPECT_EQ(data_of(again, "B")->get_float(0), 5.f);

  // The next takeover is record 1 (20 s), which held A and B.
  EqData* b1 = data_of(s.FindRecord(1), "B");
  // The cache now holds event 1 at 20 s and event 3 at 30 s, so event 1 is the oldest. Its B is
  // refilled with 7 and its A keeps 1.
  ASSERT_EQ(ingest(&s, event(4, 40, {{"B", 7.f}}), EQCACHE_FIND_TIME).rc, 0);
  eq_data_cache_record* r4 = s.FindRecord(4);
  ASSERT_NE(r4, nullptr);
  EXPECT_EQ(names(r4), (Names{"A", "B"}));
  EXPECT_EQ(data_of(r4, "B"), b1);
  EXPECT_EQ(b1->get_float(0), 7.f);
  EXPECT_EQ(data_of(r4, "A")->get_float(0), 1.f);
}

// A record taken over may hold two entries of one name (an application can
// add entries); a block of that name goes to the first of them, in small
// records and in records of many entries alike, and once a block of an
// unknown type has taken the first away, the next block of that name finds
// the one that is now first.
class FirstOfName : public ::testing::TestWithParam<int> {
 protected:
  // One record of GetParam() filler channels around two entries named "A":
  // the first made by the ingestion (position 1), the second added by hand
  // at the end.
  void SetUp() override {
    // With a single place, every later event has to take over the record prepared here.
    ASSERT_FALSE(s.SetDepth(1));
    std::vector<std::pair<const char*, float>> ch;
    // The strings are all in place before their c_str() pointers are collected, and the vector is
    // not resized afterwards. Growing it later could move the strings and leave the pointers in ch
    // dangling.
    fillers.resize(static_cast<size_t>(GetParam()));
    for (int i = 0; i < GetParam(); i++) fillers[static_cast<size_t>(i)] = "F" + std::to_string(i);
    // One filler goes in front of A, which puts A at position 1, and the others follow. With two
    // fillers the record is F0, A, F1 and then the A added by hand.
    ch.push_back({fillers[0].c_str(), 0.f});
    ch.push_back({"A", 1.f});
    for (size_t i = 1; i < fillers.size(); i++) ch.push_back({fillers[i].c_str(), 0.f});
    ASSERT_EQ(ingest(&s, event(1, 10, ch)).rc, 0);
    rec = only(s);
    first = rec->entry[1]->data->data;
    auto* e = new eq_data_cache_entry;
    strcpy(e->name, "A");
    e->data = new EqData_dtype{nullptr, new EqData, KOR5_BLOCK_FLOAT_WF, 0};
    e->data->data->init();
    // The test keeps plain pointers to both containers and compares addresses later, so it can
    // tell which of the two entries a block reached even though their names are equal.
    second = e->data->data;
    rec->entry.push_back(e);
  }
  std::vector<std::string> fillers;
  DAQEqEventStore s;
  eq_data_cache_record* rec = nullptr;
  EqData* first = nullptr;
  EqData* second = nullptr;
};

TEST_P(FirstOfName, BlockGoesToTheFirstEntryOfItsName) {
  ASSERT_EQ(ingest(&s, event(2, 20, {{"A", 5.f}}), EQCACHE_FIND_TIME).rc, 0);
  ASSERT_EQ(only(s), rec);
  // No entry was added: the block found an existing A, and the fillers stayed although the new
  // event lacks them.
  ASSERT_EQ(rec->entry.size(), fillers.size() + 2);
  EXPECT_EQ(rec->entry[1]->data->data, first);
  EXPECT_EQ(first->get_float(0), 5.f);
  EXPECT_EQ(first->get_mpnum(), 2);
  EXPECT_EQ(second->type(), DATA_NULL);  // untouched
  EXPECT_EQ(rec->entry.back()->data->data, second);
}

TEST_P(FirstOfName, AfterTheFirstIsDroppedTheNextOneIsFirst) {
  Kor5EventBuilder b;
  b.begin(2, time_stamp{20, 0});
  b.add_block("A", 99, "abcd", 4);  // unknown type: the first "A" goes
  b.add_scalar("A", 6.f);
  b.add_scalar("NEW", 7.f);
  ASSERT_EQ(ingest(&s, b.finish(), EQCACHE_FIND_TIME).rc, 0);
  ASSERT_EQ(only(s), rec);
  ASSERT_EQ(rec->entry.size(), fillers.size() + 2);
  // With two fillers the record goes from F0, A, F1, A to F0, F1, A once the first A is dropped,
  // so the second A moves from position 3 to 2, which is fillers.size(). A lookup that remembered
  // the old positions would miss it or hit a neighbour. NEW then brings the size back to
  // fillers.size() + 2.
  EXPECT_EQ(rec->entry[fillers.size()]->data->data, second);
  EXPECT_EQ(second->get_float(0), 6.f);
  EXPECT_EQ(std::string(rec->entry.back()->name), "NEW");
  int named_a = 0;
  for (eq_data_cache_entry* e : rec->entry) named_a += strcmp(e->name, "A") == 0;
  EXPECT_EQ(named_a, 1);
}

// Few entries are scanned, many are looked up by their index.
INSTANTIATE_TEST_SUITE_P(Sizes, FirstOfName, ::testing::Values(2, 40, 600));

// The oldest-record searches against a plain pass over the records, through
// a long random mix of what changes the order of a cache: events in and
// out of time and number order (ties and the largest keys included) into
// new records or taken over in place, removals anywhere, seen marks.
class PeekStore : public DAQEqEventStore {
 public:
  using EqEventStore::record_at;
};

// The reference for the store's searches: one pass that keeps the smallest key. It returns the
// position, or -1 when no record qualifies.
int oldest_by_pass(PeekStore& s, int how) {
  const bool by_time = (how & EQCACHE_FIND_TIME) != 0;
  int best = -1;
  // Starts from the largest key and takes a record only if its key is strictly smaller. So a
  // record numbered 0xFFFFFFFF is never picked by number, and among equal keys the lowest position
  // wins. The store's searches have to agree on both points.
  uint64_t best_k = by_time ? ~uint64_t{0} : 0xFFFFFFFFu;
  for (int i = 0; i < s.GetNRecords(false); i++) {
    eq_data_cache_record* r = s.record_at(static_cast<size_t>(i));
    // The same bit has two meanings: in how it asks for unseen records, in the flags of a record
    // it says that the record has been seen.
    if ((how & EQCACHE_FIND_NOTSEEN) != 0 && (r->flags & EQCACHE_FIND_NOTSEEN) != 0) continue;
    uint64_t k = by_time ? record_time_key(r) : r->event_number;
    if (k < best_k) {
      best_k = k;
      best = i;
    }
  }
  return best;
}

TEST(IngestFull, OldestRecordMatchesAPassWhateverTheOrder) {
  PeekStore s;
  ASSERT_FALSE(s.SetDepth(12));
  // A fixed seed makes every run go through the same steps, so a failing step number can be
  // reproduced.
  unsigned seed = 777;
  auto rnd = [&seed](unsigned n) {
    // Unsigned arithmetic wraps without undefined behaviour. The result is taken from the upper
    // bits because the low bits of such a generator repeat after short periods. n must not be 0,
    // hence the record counts are checked before they are passed in.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  uint32_t t = 100, ev = 100;
  const int hows[] = {EQCACHE_FIND_TIME, EQCACHE_FIND_EVNUM, EQCACHE_FIND_TIME | EQCACHE_FIND_NOTSEEN,
                      EQCACHE_FIND_EVNUM | EQCACHE_FIND_NOTSEEN};
  for (int step = 0; step < 6000; step++) {
    SCOPED_TRACE(step);
    // Of 20 outcomes, 11 bring an event, 6 remove a record and 3 change a seen mark. Events
    // outnumber removals, so the cache fills up and takeovers happen. On an empty cache the last
    // two kinds do nothing.
    unsigned op = rnd(20);
    s.lock();
    if (op < 11) {
      // Mostly later than the last, sometimes equal, earlier or the largest.
      unsigned k = rnd(10);
      // One k drives both the time and the number, but with different limits, so they part ways: k
      // = 5 gives a later time with a repeated number, k = 7 a repeated time with a number that
      // may be lower. Both counters start at 100 and only grow, so subtracting up to 19 does not
      // wrap.
      uint32_t et = k < 6 ? ++t : k < 8 ? t : k < 9 ? t - rnd(20) : 0xFFFFFFFFu;
      uint32_t en = k < 5 ? ++ev : k < 7 ? ev : k < 9 ? ev - rnd(20) : 0xFFFFFFFFu;
      std::vector<char> e = event(en, et, {{"A", 1.f}});
      // Below the full depth how plays no part in finding a place, so 0 will do. In a full cache
      // one of the four rules is drawn. The event may still be refused, for instance when all
      // records are seen; the result is ignored because the comparison below holds either way.
      int how = s.IsFull() ? hows[rnd(4)] : 0;
      s.daq_data_to_cache(reinterpret_cast<kor5_eventheader*>(e.data()), nullptr, how);
    } else if (op < 17 && s.GetNRecords(false) > 0) {
      int n = s.GetNRecords(false);
      // Half of the removals take the oldest record, as an application that reads in order does,
      // and half take any position, which disturbs the order in the middle.
      int pos = op < 14 ? oldest_by_pass(s, EQCACHE_FIND_TIME) : static_cast<int>(rnd(n));
      if (pos >= 0) s.RemRecord(pos, false);
    } else if (s.GetNRecords(false) > 0) {
      eq_data_cache_record* r = s.record_at(rnd(static_cast<unsigned>(s.GetNRecords(false))));
      s.SetRecordSeen(rnd(2) == 0, r);
    }
    // All four searches are compared after every step, so a mismatch points at the operation that
    // caused it.
    for (int how : hows) {
      EXPECT_EQ(s.FindFirstIndx(how), oldest_by_pass(s, how)) << "how " << how;
      // Jumps past the loop's limit after the first mismatch; otherwise one broken order could be
      // reported again in thousands of later steps.
      if (s.FindFirstIndx(how) != oldest_by_pass(s, how)) step = 1 << 30;
    }
    s.unlock();
  }
}

TEST(IngestFull, EvnumTakeoverPicksTheLowestNumber) {
  DAQEqEventStore s;
  // Event 9 is older by time and event 5 lower by number, so the two rules would choose different
  // records. Event 7 must replace 5 at position 1, where the latest time, 30 s, is then found.
  ASSERT_FALSE(s.SetDepth(2));
  ASSERT_EQ(ingest(&s, event(9, 10, {{"A", 1.f}})).rc, 0);
  ASSERT_EQ(ingest(&s, event(5, 20, {{"A", 2.f}})).rc, 0);
  ASSERT_EQ(ingest(&s, event(7, 30, {{"A", 3.f}}), EQCACHE_FIND_EVNUM).rc, 0);
  EXPECT_EQ(s.FindRecord(5), nullptr);
  EXPECT_NE(s.FindRecord(9), nullptr);
  EXPECT_EQ(s.FindLastIndx(EQCACHE_FIND_TIME), 1);
}

// --------------------------------------------------------------- failures

struct Failure {
  // One event per case: A, the block under test, then B. That B arrives shows that the walk went
  // on behind the failure, and the exact text shows which conversion gave up.
  const char* what;
  std::function<void(Kor5EventBuilder&)> add;       // the middle block
  std::function<void(std::vector<char>*)> corrupt;  // applied to block 1
  Names entries;
  std::string out;
};

TEST(IngestFailures, EachConversionFailureDropsOnlyItsChannel) {
  // Static, so the lambdas in the table can use it without capturing it.
  static std::vector<float> v = ramp(8);
  std::vector<Failure> cases = {
      {"image length past the block",
       [](Kor5EventBuilder& b) {
         kor5_image_ext_frame_head fh{};
         fh.length = 4;
         unsigned char px[4] = {};
         b.add_image("IMG", fh, px);
       },
       [](std::vector<char>* ev) {
         // The block holds four pixel bytes and the header now claims five, one byte too many.
         poke_payload(ev, 1, offsetof(kor5_image_ext_frame_head, length), 5);
       },
       {"A", "B"},
       "daq_data_to_cache() Failed to get image_ext parameters for IMG skipping error: 1\n"},
      {"whole-block spectrum with a lying subchannel count",
       [](Kor5EventBuilder& b) { b.add_spectrum("SP", 0, 1, v.data(), 4); },
       [](std::vector<char>* ev) { poke_payload(ev, 1, 12, 2); },
       {"A", "B"},
       "daq_data_to_cache() Failed to get spectrum parameters for SP skipping\n"},
      {"roi block short of the type's subchannels",
       [](Kor5EventBuilder& b) {
         // This type stands for two subchannels and the block brings one, so it is short as built
         // and needs no corruption.
         b.add_roi_spectrum("ROI", KOR5_BLOCK_IMG_ROI2, {{0, 1, v.data(), 4}});
       },
       nullptr,
       {"A", "B"},
       "daq_data_to_cache() Failed to get spectrum parameters for ROI skipping\n"},
      {"generic spectrum samples past the block",
       [](Kor5EventBuilder& b) {
         // Two groups of four use all eight ramp samples, so any larger product asks for samples
         // behind the block.
         Kor5GSpectSub g{};
         g.groups = 2;
         g.group_size = 4;
         g.data = v.data();
         b.add_gspectrum("GS", {g});
       },
       [](std::vector<char>* ev) { poke_payload(ev, 1, 4 + 8, 3); },
       {"A", "B"},
       "daq_data_to_cache() Failed to get spectrum parameters for GS skipping\n"},
      {"update count past the block",
       [](Kor5EventBuilder& b) {
         b.add_update("UPD", {{"U1", 0, 1, 1.f}});
       },
       [](std::vector<char>* ev) { poke_payload(ev, 1, 0, 2); },
       {"A", "B"},
       "daq_data_to_cache() Failed to get number of UPD channels\n"},
      {"update entry without a terminated name",
       [](Kor5EventBuilder& b) {
         b.add_update("UPD", {{"U1", 0, 1, 1.f}, {"U2", 0, 1, 2.f}});
       },
       [](std::vector<char>* ev) {
         // Skips the subheader and the 4-byte entry count to reach the name of the first entry.
         // Filling 80 bytes with n leaves that name without an end. U2 is still found, because the
         // step from entry to entry does not depend on the name.
         size_t at = block_at(*ev, 1) + KOR5_SUBHEAD_SIZE + 4;
         memset(ev->data() + at, 'n', 80);
       },
       {"A", "U2", "B"},
       "daq_data_to_cache() Failed to get parameters for UPD index:0\n"},
      {"name/value block shorter than its header",
       [](Kor5EventBuilder& b) { b.add_block("NV", KOR5_BLOCK_NAMVAL, "\0\0\0\0", 4); },
       nullptr,
       {"A", "B"},
       "daq_data_to_cache() name/value block of NV too short, skipping\n"},
  };
  for (const Failure& c : cases) {
    Kor5EventBuilder b;
    b.begin(3, kT);
    b.add_scalar("A", 1.f);
    c.add(b);
    b.add_scalar("B", 2.f);
    std::vector<char> ev = b.finish();
    // Corruption comes after finish(), when the lengths are final and block_at can find block 1.
    // An empty function means that the block is bad as built.
    if (c.corrupt) c.corrupt(&ev);
    DAQEqEventStore s;
    Result r = ingest(&s, ev);
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(names(only(s)), c.entries) << c.what;
  }
}

// Waveforms, scalars and integer arrays are treated more strictly than the other kinds: a failure
// there ends the whole event with an error code, and B behind the bad block is not reached.
TEST(IngestFailures, PlainDataFailureGivesUpTheEvent) {
  std::vector<float> v = ramp(4);
  Kor5EventBuilder b;
  b.begin(3, time_stamp{50, 0});
  b.add_scalar("A", 1.f);
  b.add_float_waveform("W", v.data(), 4);
  b.add_scalar("B", 2.f);
  std::vector<char> ev = b.finish();
  poke_payload(&ev, 1, 0, 5);  // one sample more than the block holds

  DAQEqEventStore s;
  // A good record goes in first, to show that giving up the bad event removes the new record and
  // leaves this one.
  ASSERT_EQ(ingest(&s, event(1, 10, {{"Z", 9.f}})).rc, 0);
  Result r = ingest(&s, ev);
  EXPECT_EQ(r.rc, EQCACHE_ERROR_PARAM);
  EXPECT_EQ(r.out, "kor5_daq_to_eqdata() failed !!!  error:-3\n");
  EXPECT_EQ(s.GetNRecords(false), 1);  // the new record was released
  EXPECT_EQ(s.FindRecord(3), nullptr);

  // A taken-over record stays, with the new time and number and what was
  // converted before the failure.
  ASSERT_FALSE(s.SetDepth(1));
  // A taken-over record cannot be given back, since its former event is already overwritten. It
  // ends up as a mix: Z from event 1, A from event 3, and W, whose entry was made before its
  // conversion failed.
  r = ingest(&s, ev, EQCACHE_FIND_TIME);
  EXPECT_EQ(r.rc, EQCACHE_ERROR_PARAM);
  eq_data_cache_record* rec = only(s);
  EXPECT_EQ(rec->event_number, 3u);
  EXPECT_EQ(rec->time.timeup, 50u);
  EXPECT_EQ(names(rec), (Names{"Z", "A", "W"}));
  EXPECT_EQ(data_of(rec, "A")->get_float(0), 1.f);
}

TEST(IngestFailures, SubchannelLimits) {
  // Makes the type claim 130 subchannels, more than the 128 that are kept. The setting outlives
  // the call and would affect other tests, so it is put back with -1 right after the ingestion,
  // before the checks.
  kor5_evutl_test_roi_subchannels(KOR5_BLOCK_IMG_ROI3, 130);
  std::vector<float> v = ramp(2);
  std::vector<Kor5SpectSub> subs(130, Kor5SpectSub{0, 1, v.data(), 2});
  Kor5GSpectSub g{};
  g.groups = 1;
  g.group_size = 2;
  g.data = v.data();
  std::vector<std::string> pn(200);
  std::vector<float> pv(200);
  // 200 pairs named P0 to P199 with matching values, so the last one kept, P127, shows that the
  // cut falls at the end and not at the front.
  for (int i = 0; i < 200; i++) {
    pn[i] = "P" + std::to_string(i);
    pv[i] = static_cast<float>(i);
  }
  Kor5EventBuilder b;
  b.begin(3, kT);
  b.add_roi_spectrum("R", KOR5_BLOCK_IMG_ROI3, subs);
  b.add_gspectrum("G", std::vector<Kor5GSpectSub>(130, g));
  b.add_name_value("NV", pn, pv);
  DAQEqEventStore s;
  Result r = ingest(&s, b.finish());
  kor5_evutl_test_roi_subchannels(KOR5_BLOCK_IMG_ROI3, -1);
  EXPECT_EQ(r.rc, 0);
  // Three blocks exceed the limit, yet the expected text holds the warning once. The cut does not
  // count as an error, so the code stays 0.
  EXPECT_EQ(r.out, "daq_data_to_cache() WARNING not all subchannels will be put !!!\n");
  eq_data_cache_record* rec = only(s);
  EqData* roi = data_of(rec, "R");
  EXPECT_EQ(roi->length(), 128);
  // Places beyond the three named ones get _SUB and their index.
  EXPECT_STREQ(roi->get_spectrum(127)->comment.comment_val, "R_SUB127");
  EXPECT_STREQ(roi->get_spectrum(2)->comment.comment_val, "R_SUM");
  EqData* gs = data_of(rec, "G");
  EXPECT_EQ(gs->length(), 128);
  EXPECT_EQ(gs->get_gspectrum(127)->d_gspect_array.d_gspect_array_len, 2u);
  EqData* nv = data_of(rec, "NV");
  EXPECT_EQ(nv->length(), 128);
  EXPECT_STREQ(nv->get_string(127), "NV:P127");
}

TEST(IngestFailures, LyingGenericSpectrumCountEndsQuickly) {
  std::vector<float> v = ramp(4);
  Kor5GSpectSub g{};
  g.groups = 1;
  g.group_size = 4;
  g.data = v.data();
  // The block has one real subchannel. Two claims are enormous and 129 lies just above the limit
  // of 128. The single message shows that the walk stops at the first subchannel that is missing,
  // and B shows that the next block is still found.
  for (int32_t nsub : {0x7FFFFFFF, 0x01000000, 129}) {
    Kor5EventBuilder b;
    b.begin(3, kT);
    b.add_gspectrum("G", {g});
    b.add_scalar("B", 1.f);
    std::vector<char> ev = b.finish();
    poke_payload(&ev, 0, 0, nsub);
    DAQEqEventStore s;
    Result r = ingest(&s, ev);
    EXPECT_EQ(r.rc, 0) << nsub;
    EXPECT_EQ(r.out, "daq_data_to_cache() Failed to get spectrum parameters for G skipping\n")
        << nsub;
    EXPECT_EQ(names(only(s)), (Names{"B"})) << nsub;
  }
}

TEST(IngestFailures, NameValueCountBoundedByTheBlock) {
  struct Case {
    int32_t ndata;
    // The expected count is the smaller of the claim and the three pairs present. A claim of 2 is
    // honoured, and a negative one gives a container of length 0, not a failure.
    int want;
  } cases[] = {{3, 3}, {50, 3}, {0x7FFFFFFF, 3}, {2, 2}, {-5, 0}};
  for (const Case& c : cases) {
    Kor5EventBuilder b;
    b.begin(3, kT);
    b.add_name_value("NV", {"a", "b", "c"}, {1, 2, 3});
    std::vector<char> ev = b.finish();
    poke_payload(&ev, 0, offsetof(kor5_name_value_block, ndata), c.ndata);
    DAQEqEventStore s;
    ASSERT_EQ(ingest(&s, ev).rc, 0) << c.ndata;
    EXPECT_EQ(data_of(only(s), "NV")->length(), c.want) << c.ndata;
  }
}

TEST(IngestFailures, LongNamesAreCut) {
  // 255 and 79 characters are long enough that any joined text exceeds its buffer and has to be
  // cut.
  std::string chan(255, 'c'), pair(79, 'p');
  Kor5EventBuilder b;
  b.begin(3, kT);
  b.add_name_value(chan.c_str(), {pair}, {1.f});
  b.add_roi_spectrum(chan.c_str(), KOR5_BLOCK_IMG_ROI2, {{0, 1, nullptr, 0}, {0, 1, nullptr, 0}});
  DAQEqEventStore s;
  ASSERT_EQ(ingest(&s, b.finish()).rc, 0);
  eq_data_cache_record* rec = only(s);
  ASSERT_EQ(rec->entry.size(), 1u);  // both blocks share the 255-character name
  EXPECT_EQ(strlen(rec->entry[0]->name), 255u);
  // The ROI block came second, so the container holds its spectra.
  const SPECTRUM* sp = rec->entry[0]->data->data->get_spectrum(0);
  ASSERT_NE(sp, nullptr);
  // The full comment would have 255 characters and the 7 of _PROJ_X, 262 in all; 79 are kept.
  EXPECT_EQ(strlen(sp->comment.comment_val), 79u);

  DAQEqEventStore s2;
  // begin() starts a new event in the same builder. The name/value block goes into a second store
  // on its own, since in the first one the ROI block had replaced its strings.
  b.begin(3, kT);
  b.add_name_value(chan.c_str(), {pair}, {1.f});
  ASSERT_EQ(ingest(&s2, b.finish()).rc, 0);
  const char* text = only(s2)->entry[0]->data->data->get_string(0);
  // Channel, colon and pair name would make 255 + 1 + 79 = 335 characters; 254 are kept.
  EXPECT_EQ(strlen(text), 254u);
}

// --------------------------------------------------------------- other variants

TEST(Ingest, NonBeamEventBecomesAnEmptyRecord) {
  Kor5EventBuilder b;
  // With this event type the blocks are not walked: the scalar leaves no entry, while time and
  // number are still taken from the header.
  b.begin(17, time_stamp{8, 9}, KOR5_EV_CTRL);
  b.add_scalar("A", 1.f);
  DAQEqEventStore s;
  Result r = ingest(&s, b.finish());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Uknonwn Event Type\n");
  eq_data_cache_record* rec = only(s);
  EXPECT_EQ(rec->event_number, 17u);
  EXPECT_EQ(rec->time.timeup, 8u);
  EXPECT_EQ(rec->time.timelow, 9u);
  EXPECT_TRUE(rec->entry.empty());
}

TEST(Ingest, NullArgumentsChangeNothing) {
  DAQEqEventStore s;
  s.lock();
  // The casts choose the overload, which a bare nullptr would leave ambiguous.
  EXPECT_EQ(s.daq_data_to_cache(static_cast<kor5_eventheader*>(nullptr), nullptr, 0),
            EQCACHE_ERROR_PARAM);
  EXPECT_EQ(s.daq_data_to_cache(static_cast<kor5_daq_slow_data_header*>(nullptr), 0),
            EQCACHE_ERROR_PARAM);
  EXPECT_EQ(s.daq_data_to_cache(static_cast<std::vector<kor5_channel_entry_long*>*>(nullptr), 0),
            EQCACHE_ERROR_PARAM);
  s.unlock();
  EXPECT_TRUE(s.IsEmpty());
  // 50 is the depth of a store that was not given another one.
  EXPECT_EQ(s.GetDepth(), 50);
}

TEST(IngestSlow, BlockIsCopiedByteForByte) {
  Kor5SlowBuilder sb;
  // The two entries differ in time and number, so the checks can tell which one names the record:
  // it is the first, which here is also the later, with 100 s and number 55.
  sb.add({"T1", {100, 7}, 55, 1.5f});
  sb.add({"T2", {99, 0}, 54, 2.5f});
  std::vector<char> blk = sb.finish();
  std::unique_ptr<char[]> mem(new char[blk.size()]);
  memcpy(mem.get(), blk.data(), blk.size());
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(mem.get());
  DAQEqEventStore s;
  std::string out = aftest::capture_stdout([&] {
    s.lock();
    EXPECT_EQ(s.daq_data_to_cache(sl, 0), 0);
    s.unlock();
  });
  EXPECT_EQ(out, "");
  eq_data_cache_record* rec = only(s);
  EXPECT_EQ(rec->time.timeup, 100u);
  EXPECT_EQ(rec->time.timelow, 7u);
  EXPECT_EQ(rec->event_number, 55u);
  ASSERT_EQ(rec->entry.size(), 1u);
  eq_data_cache_entry* e = rec->entry[0];
  // The whole block becomes one entry without a name. Its channels are not split into entries;
  // they stay inside slblock, and data is null. Code that walks the entries of a record must check
  // which of the two pointers is set.
  EXPECT_STREQ(e->name, "");
  EXPECT_EQ(e->data->dtype, 33);
  EXPECT_EQ(e->data->devtype, 33);
  EXPECT_EQ(e->data->data, nullptr);
  ASSERT_NE(e->data->slblock, nullptr);
  // The address must differ from the input's, because the caller's buffer may be gone while the
  // record lives on.
  EXPECT_NE(static_cast<void*>(e->data->slblock), static_cast<void*>(mem.get()));
  EXPECT_EQ(memcmp(e->data->slblock, blk.data(), blk.size()), 0);
  EXPECT_EQ(kor5_slow_block_get_length(e->data->slblock), static_cast<int>(blk.size()));
}

TEST(IngestSlow, FullCacheTakesOverAndReleasesTheOldEntries) {
  DAQEqEventStore s;
  ASSERT_FALSE(s.SetDepth(1));
  ASSERT_EQ(ingest(&s, event(1, 10, {{"A", 1.f}, {"B", 2.f}})).rc, 0);
  Kor5SlowBuilder sb;
  sb.add({"T", {20, 0}, 2, 1.f});
  std::vector<char> blk = sb.finish();
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(blk.data());
  std::string out = aftest::capture_stdout([&] {
    s.lock();
    EXPECT_EQ(s.daq_data_to_cache(sl, 0), EQCACHE_ERROR_WEIRED);
    s.unlock();
  });
  EXPECT_EQ(out, "daq_data_to_cache(slow) !!!! Failed to find first record in FULL cache !!!!!\n");
  s.lock();
  EXPECT_EQ(s.daq_data_to_cache(sl, EQCACHE_FIND_TIME), 0);
  s.unlock();
  eq_data_cache_record* rec = only(s);
  EXPECT_EQ(rec->event_number, 2u);
  // A slow block clears the old entries A and B when it takes a record over, unlike an event,
  // which keeps the channels it does not bring.
  ASSERT_EQ(rec->entry.size(), 1u);
  EXPECT_NE(rec->entry[0]->data->slblock, nullptr);

  // An event that takes this record over with an empty channel name meets
  // the nameless slow entry: it gets a container, not a null one.
  Kor5EventBuilder b;
  b.begin(3, time_stamp{30, 0});
  // The empty name equals that of the slow entry, so the entry is reused although its data pointer
  // is null. Ingestion has to create the container first and drop the slow block.
  b.add_scalar("", 4.f);
  ASSERT_EQ(ingest(&s, b.finish(), EQCACHE_FIND_TIME).rc, 0);
  rec = only(s);
  ASSERT_EQ(rec->entry.size(), 1u);
  ASSERT_NE(rec->entry[0]->data->data, nullptr);
  EXPECT_EQ(rec->entry[0]->data->slblock, nullptr);
  EXPECT_EQ(rec->entry[0]->data->data->get_float(0), 4.f);
}

// Blocks that get_monitor could never copy out are not cached at all.
TEST(IngestSlow, InvalidBlocksAreRefusedWithAMessage) {
  Kor5SlowBuilder sb;
  sb.add({"T1", {100, 7}, 55, 1.5f});
  sb.add({"T2", {101, 0}, 56, 2.5f});
  const std::vector<char> two = sb.finish();
  struct Case {
    // Each case changes one field of a valid block of two entries: a length of 4 is below the
    // header, and 1000 or 3 entries need more bytes than the length gives.
    const char* what;
    uint32_t data_length;  // 0: as built
    uint32_t entries;      // 0: as built
    const char* text;
  } cases[] = {
      {"shorter than its header", 4, 0, "(4 bytes, 2 entries)"},
      {"more entries than its length holds", 0, 1000, "entries) refused"},
      {"one entry more", 0, 3, "3 entries"},
  };
  for (const Case& c : cases) {
    std::vector<char> blk = two;
    if (c.data_length != 0)
      poke32(&blk, offsetof(kor5_daq_slow_data_header, data_length),
             static_cast<int32_t>(c.data_length));
    if (c.entries != 0)
      poke32(&blk, offsetof(kor5_daq_slow_data_header, channels_number),
             static_cast<int32_t>(c.entries));
    // The copy has the true size of the block, so a walk that believed the claimed 1000 entries
    // would run off its end under the sanitizer.
    Exact e = exact(blk);
    auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(e.mem.get());
    DAQEqEventStore s;
    int rc = 0;
    std::string out = aftest::capture_stdout([&] {
      s.lock();
      rc = s.daq_data_to_cache(sl, 0);
      s.unlock();
    });
    EXPECT_EQ(rc, EQCACHE_ERROR_PARAM) << c.what;
    // Position 0 means that the output starts with this text; the counts behind it are checked
    // separately.
    EXPECT_EQ(out.find("daq_data_to_cache(slow) invalid block ("), 0u) << c.what << ": " << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(s.GetNRecords(false), 0) << c.what;
  }
}

TEST(IngestList, ChannelListVariant) {
  DAQEqEventStore s;
  std::vector<kor5_channel_entry_long*> empty;
  std::string out = aftest::capture_stdout([&] {
    s.lock();
    EXPECT_EQ(s.daq_data_to_cache(&empty, 0), EQCACHE_ERROR_EMPTY);
    s.unlock();
  });
  EXPECT_EQ(out, "daq_data_to_cache() no channels on imput\n");
  // The contents of the entry do not reach the cache: a list that is not empty adds a record with
  // number 0, time 0 and no entries.
  kor5_channel_entry_long one{};
  std::vector<kor5_channel_entry_long*> list = {&one};
  ASSERT_FALSE(s.SetDepth(2));
  ASSERT_EQ(ingest(&s, event(9, 10, {{"A", 1.f}})).rc, 0);
  s.lock();
  EXPECT_EQ(s.daq_data_to_cache(&list, 0), 0);
  s.unlock();
  EXPECT_EQ(s.GetNRecords(false), 2);
  eq_data_cache_record* blank = s.FindRecord(0);
  ASSERT_NE(blank, nullptr);
  EXPECT_TRUE(blank->entry.empty());
  EXPECT_EQ(blank->time.timeup, 0u);

  // Full: 0 refuses; a time search takes the oldest (the blank one, at 0 s)
  // over; the one at 10 s keeps its entries when it is taken next.
  out = aftest::capture_stdout([&] {
    s.lock();
    EXPECT_EQ(s.daq_data_to_cache(&list, 0), EQCACHE_ERROR_WEIRED);
    s.unlock();
  });
  EXPECT_EQ(out, "daq_data_to_cache() !!!! Failed to find first record in FULL cache !!!!!\n");
  s.lock();
  // The blank record at 0 s is the oldest, but marked as seen it is skipped, so the unseen search
  // takes the record at 10 s. That one gets number 0 and keeps its A.
  s.SetRecordSeen(true, blank);
  EXPECT_EQ(s.daq_data_to_cache(&list, EQCACHE_FIND_TIME | EQCACHE_FIND_NOTSEEN), 0);
  s.unlock();
  // Both records now carry number 0. The entry A in the result shows that the search returned the
  // former event 9, which was stored first.
  eq_data_cache_record* r9 = s.FindRecord(0);
  EXPECT_EQ(s.GetNRecords(false), 2);
  EXPECT_EQ(s.FindRecord(9), nullptr);
  ASSERT_NE(r9, nullptr);
  EXPECT_EQ(names(r9), (Names{"A"}));
}

// --------------------------------------------------------------- lying events

struct Lie {
  // Each case lies in one or two length fields, and entries lists the blocks that must still
  // arrive, namely those in front of the lie.
  const char* what;
  std::function<void(std::vector<char>*)> corrupt;
  size_t buffer;  // bytes given to the ingestion; 0: the event length
  Names entries;
};

TEST(IngestMalformed, WalkEndsInsideTheEvent) {
  // Each scalar block is 272 bytes: a subheader of 268 and one float. So 267 is too short for a
  // subheader and 273 in the last block is one byte too many. Cutting 4 bytes leaves a bare
  // subheader, and cutting 270 leaves two bytes of one.
  std::vector<char> good = event(4, 10, {{"A", 1.f}, {"B", 2.f}, {"C", 3.f}});
  const size_t n = good.size();
  std::vector<Lie> cases = {
      {"ldata 0", [](std::vector<char>* e) { poke_ldata(e, 1, 0); }, 0, {"A"}},
      {"ldata 0 and two billion blocks",
       [](std::vector<char>* e) {
         // A length of 0 would keep the walk on the same block, and the count would make it do so
         // two billion times. The length has to end the walk, not the count.
         poke_ldata(e, 0, 0);
         poke_nchan(e, 2000000000);
       },
       0,
       {}},
      {"ldata negative", [](std::vector<char>* e) { poke_ldata(e, 1, -272); }, 0, {"A"}},
      {"ldata below the subheader", [](std::vector<char>* e) { poke_ldata(e, 1, 267); }, 0, {"A"}},
      {"ldata past the end", [](std::vector<char>* e) { poke_ldata(e, 1, 10000); }, 0, {"A"}},
      {"ldata one past the end",
       [](std::vector<char>* e) { poke_ldata(e, 2, 273); },
       0,
       {"A", "B"}},
      {"nchan of a million",
       [](std::vector<char>* e) { poke_nchan(e, 1000000); },
       0,
       {"A", "B", "C"}},
      {"nchan 0", [](std::vector<char>* e) { poke_nchan(e, 0); }, 0, {}},
      {"nchan negative", [](std::vector<char>* e) { poke_nchan(e, -1); }, 0, {}},
      {"event length cuts the last block",
       [n](std::vector<char>* e) { poke_evlen(e, static_cast<uint32_t>(n - 4)); },
       n - 4,
       {"A", "B"}},
      {"event length cuts the last subheader",
       [n](std::vector<char>* e) { poke_evlen(e, static_cast<uint32_t>(n - 270)); },
       n - 270,
       {"A", "B"}},
      {"event length cuts the server header",
       [](std::vector<char>* e) { poke_evlen(e, KOR5_EVHEAD_SIZE + 100); },
       KOR5_EVHEAD_SIZE + 100,
       {}},
      {"event length below the header",
       [](std::vector<char>* e) { poke_evlen(e, 10); },
       KOR5_EVHEAD_SIZE,
       {}},
      {"event length 0", [](std::vector<char>* e) { poke_evlen(e, 0); }, KOR5_EVHEAD_SIZE, {}},
  };
  for (const Lie& c : cases) {
    std::vector<char> ev = good;
    c.corrupt(&ev);
    // Where the event length is cut, the buffer is cut with it, so a read past the claimed end is
    // also a read past the allocation.
    Exact e = exact(ev, c.buffer);
    DAQEqEventStore s;
    auto t0 = std::chrono::steady_clock::now();
    Result r = ingest(&s, e.hd());
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    eq_data_cache_record* rec = only(s);
    ASSERT_NE(rec, nullptr) << c.what;
    // The record gets its number even when the event length claims fewer bytes than the header
    // has, because the buffer still holds the whole header.
    EXPECT_EQ(rec->event_number, 4u) << c.what;
    EXPECT_EQ(names(rec), c.entries) << c.what;
    // The walk must not spin: a bound no walk of a small event comes near,
    // even on a loaded machine under a sanitizer.
    EXPECT_LT(ms, static_cast<double>(aftest::kWaitMs)) << c.what;
  }
}

TEST(IngestMalformed, CallerNamedServerBlockIsBoundedTheSameWay) {
  std::vector<char> good = event(4, 10, {{"A", 1.f}, {"B", 2.f}});
  // The server block is passed apart from its header, so what it may hold is the event length less
  // the size of the event header.
  const size_t body = good.size() - KOR5_EVHEAD_SIZE;
  kor5_eventheader hd;
  memcpy(&hd, good.data(), sizeof hd);
  struct Case {
    const char* what;
    uint32_t evlen;
    Names entries;
  } cases[] = {
      {"whole event", static_cast<uint32_t>(good.size()), {"A", "B"}},
      {"event length cuts the second block", static_cast<uint32_t>(good.size() - 1), {"A"}},
      {"event length cuts the server header", KOR5_EVHEAD_SIZE + 283, {}},
  };
  for (const Case& c : cases) {
    // The buffer gets exactly the bytes that the header admits. One byte less than the whole event
    // leaves the second block incomplete, so just A arrives; 283 bytes do not hold the server
    // header, and nothing does.
    size_t given = c.evlen - KOR5_EVHEAD_SIZE;
    std::unique_ptr<char[]> sb(new char[given]);
    memcpy(sb.get(), good.data() + KOR5_EVHEAD_SIZE, std::min(given, body));
    hd.event_length = c.evlen;
    DAQEqEventStore s;
    Result r = ingest(&s, &hd, sb.get());
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(names(only(s)), c.entries) << c.what;
  }
}

// The frame that carried an event bounds the walk when the header claims
// more than it holds (a peer of the other byte order, read unreversed,
// claims about a gigabyte).
TEST(IngestMalformed, FrameShorterThanTheEventLengthBoundsTheWalk) {
  // The walk has to stop at the smaller of the event length and the frame. The cases put each of
  // them below the other once and make them equal once.
  std::vector<char> good = event(4, 10, {{"A", 1.f}, {"B", 2.f}, {"C", 3.f}});
  const size_t n = good.size();
  struct Case {
    const char* what;
    uint32_t evlen;
    size_t frame;
    Names entries;
  } cases[] = {
      {"honest", static_cast<uint32_t>(n), n, {"A", "B", "C"}},
      {"a gigabyte claimed", 0x40010000u, n, {"A", "B", "C"}},
      {"frame cuts the last block", static_cast<uint32_t>(n), n - 4, {"A", "B"}},
      {"frame cuts the server header", static_cast<uint32_t>(n), KOR5_EVHEAD_SIZE + 100, {}},
      {"header below the frame", static_cast<uint32_t>(n - 4), n, {"A", "B"}},
  };
  for (const Case& c : cases) {
    std::vector<char> ev = good;
    poke_evlen(&ev, c.evlen);
    // The buffer is as long as the frame, whatever the header claims, so following the claim would
    // leave it.
    Exact e = exact(ev, c.frame);
    DAQEqEventStore s;
    Result r{0, ""};
    r.out = aftest::capture_stdout([&] {
      s.lock();
      r.rc = s.daq_data_to_cache(e.hd(), nullptr, 0, c.frame);
      s.unlock();
    });
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(names(only(s)), c.entries) << c.what;
  }
}

// A slow block is copied whole, so its claimed length decides how much is read. If it exceeds the
// frame the block is refused, where an event would be walked up to the frame's end.
TEST(IngestMalformed, SlowBlockClaimingMoreThanItsFrameIsRefused) {
  Kor5SlowBuilder sb;
  sb.add({"T1", {100, 7}, 55, 1.5f});
  std::vector<char> blk = sb.finish();
  const size_t n = blk.size();
  struct Case {
    const char* what;
    uint32_t data_length;
    size_t frame;
    int rc;
  } cases[] = {
      {"honest", static_cast<uint32_t>(n), n, 0},
      {"201 MB claimed", 201u * 1000 * 1000, n, EQCACHE_ERROR_PARAM},
      {"one byte more than the frame", static_cast<uint32_t>(n + 1), n, EQCACHE_ERROR_PARAM},
      {"frame shorter than the header", static_cast<uint32_t>(n), 8, EQCACHE_ERROR_PARAM},
  };
  for (const Case& c : cases) {
    std::vector<char> b = blk;
    poke32(&b, offsetof(kor5_daq_slow_data_header, data_length),
           static_cast<int32_t>(c.data_length));
    // In the last case 8 bytes are allocated, fewer than the header has. The frame size must
    // therefore be checked before any header field behind them is read.
    Exact e = exact(b, c.frame);
    auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(e.mem.get());
    DAQEqEventStore s;
    int rc = 0;
    std::string out = aftest::capture_stdout([&] {
      s.lock();
      rc = s.daq_data_to_cache(sl, 0, c.frame);
      s.unlock();
    });
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(out, "") << c.what;
      ASSERT_EQ(s.GetNRecords(false), 1) << c.what;
      EXPECT_EQ(memcmp(only(s)->entry[0]->data->slblock, blk.data(), n), 0) << c.what;
    } else {
      EXPECT_NE(out.find("refused"), std::string::npos) << c.what << ": " << out;
      EXPECT_EQ(s.GetNRecords(false), 0) << c.what;
    }
  }
}

// One block of each kind, cut short by four bytes at the end of the event.
TEST(IngestMalformed, TruncatedPayloadsOfEveryKind) {
  // Static for the lambdas in the table, which capture nothing.
  static std::vector<float> v = ramp(8);
  struct Cut {
    const char* what;
    std::function<void(Kor5EventBuilder&)> add;
    int rc;
    Names entries;
    std::string out;
  } cases[] = {
      {"waveform",
       [](Kor5EventBuilder& b) { b.add_float_waveform("X", v.data(), 8); },
       EQCACHE_ERROR_PARAM,
       {},
       "kor5_daq_to_eqdata() failed !!!  error:-3\n"},
      {"scalar",
       [](Kor5EventBuilder& b) { b.add_scalar("X", 1.f); },
       EQCACHE_ERROR_PARAM,
       {},
       "kor5_daq_to_eqdata() failed !!!  error:-3\n"},
      {"int array",
       [](Kor5EventBuilder& b) {
         int iv[2] = {1, 2};
         b.add_int_array("X", iv, 2);
       },
       EQCACHE_ERROR_PARAM,
       {},
       "kor5_daq_to_eqdata() failed !!!  error:-3\n"},
      {"raw", [](Kor5EventBuilder& b) { b.add_raw("X", "abcdefgh", 8); }, 0, {"A", "X"}, ""},
      {"spectrum",
       [](Kor5EventBuilder& b) { b.add_spectrum("X", 0, 1, v.data(), 8); },
       0,
       {"A"},
       "daq_data_to_cache() Failed to get spectrum parameters for X skipping\n"},
      {"name/value",
       [](Kor5EventBuilder& b) {
         b.add_name_value("X", {"a", "b"}, {1, 2});
       },
       0,
       {"A", "X"},
       ""},
      {"image",
       [](Kor5EventBuilder& b) {
         kor5_image_ext_frame_head fh{};
         fh.length = 8;
         unsigned char px[8] = {};
         b.add_image("X", fh, px);
       },
       0,
       {"A"},
       "daq_data_to_cache() Failed to get image_ext parameters for X skipping error: 1\n"},
      {"roi",
       [](Kor5EventBuilder& b) {
         b.add_roi_spectrum("X", KOR5_BLOCK_IMG_ROI2, {{0, 1, v.data(), 4}, {0, 1, v.data(), 4}});
       },
       0,
       {"A"},
       "daq_data_to_cache() Failed to get spectrum parameters for X skipping\n"},
      {"generic spectrum",
       [](Kor5EventBuilder& b) {
         Kor5GSpectSub g{};
         g.groups = 2;
         g.group_size = 4;
         g.data = v.data();
         b.add_gspectrum("X", {g});
       },
       0,
       {"A"},
       "daq_data_to_cache() Failed to get spectrum parameters for X skipping\n"},
      {"update",
       [](Kor5EventBuilder& b) {
         b.add_update("X", {{"U", 1, 2, 3.f}});
       },
       0,
       {"A"},
       "daq_data_to_cache() Failed to get number of UPD channels\n"},
  };
  for (const Cut& c : cases) {
    Kor5EventBuilder b;
    b.begin(6, kT);
    b.add_scalar("A", 1.f);
    c.add(b);
    std::vector<char> ev = b.finish();
    int32_t ldata;
    memcpy(&ldata, ev.data() + block_at(ev, 1) + offsetof(Sub, ldata), 4);
    // The block length and the event length shrink together, so the walk still accepts the block
    // as complete. The missing four bytes then meet the conversion of each kind and not the walk,
    // which would have dropped the block without a word.
    poke_ldata(&ev, 1, ldata - 4);
    poke_evlen(&ev, static_cast<uint32_t>(ev.size() - 4));
    Exact e = exact(ev, ev.size() - 4);
    DAQEqEventStore s;
    Result r = ingest(&s, e.hd());
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    if (c.rc == 0) {
      // Raw data is not converted and the pairs are counted by what the block holds, so X stays
      // for these two kinds. The others that return 0 lose X and keep A.
      EXPECT_EQ(names(only(s)), c.entries) << c.what;
    } else {
      // The error gives up the whole event: A was already converted, yet the new record is
      // released with it.
      EXPECT_TRUE(s.IsEmpty()) << c.what;
    }
  }
}

// Blocks at an odd address: whatever can be copied byte-wise is converted;
// samples that could only be handed over as misaligned floats are not.
TEST(IngestMalformed, MisalignedServerBlock) {
  std::vector<float> v = ramp(4);
  Kor5GSpectSub g{};
  g.groups = 1;
  g.group_size = 4;
  g.data = v.data();
  Kor5EventBuilder b;
  b.begin(8, kT);
  b.add_float_waveform("WF", v.data(), 4);
  b.add_spectrum("SP", 0, 1, v.data(), 4);
  b.add_roi_spectrum("R", KOR5_BLOCK_IMG_ROI2, {{0, 1, v.data(), 4}, {0, 1, nullptr, 0}});
  b.add_gspectrum("G", {g});
  b.add_name_value("NV", {"a"}, {1.f});
  b.add_update("U", {{"U1", 0, 1, 2.f}});
  std::vector<char> ev = b.finish();
  kor5_eventheader hd;
  memcpy(&hd, ev.data(), sizeof hd);
  size_t body = ev.size() - KOR5_EVHEAD_SIZE;
  // Memory from new char[] is suitably aligned, so one byte further on is an odd address, and
  // every 4-byte field counted from there is misaligned unless a block's own length shifts it. The
  // header is passed separately and stays aligned.
  std::unique_ptr<char[]> mem(new char[body + 1]);
  memcpy(mem.get() + 1, ev.data() + KOR5_EVHEAD_SIZE, body);
  DAQEqEventStore s;
  Result r = ingest(&s, &hd, mem.get() + 1);
  EXPECT_EQ(r.rc, 0);
  // A plain waveform is copied byte by byte and converts. Spectra would hand over a pointer to
  // floats, so these fail: SP and G lose their entries.
  EXPECT_EQ(r.out,
            "daq_data_to_cache() Failed to obtain pointer to data for SP !!!skipping\n"
            "daq_data_to_cache() Failed to obtain pointer to data for R_PROJ_X !!!skipping\n"
            "daq_data_to_cache() Failed to get spectrum parameters for G skipping\n");
  eq_data_cache_record* rec = only(s);
  EXPECT_EQ(names(rec), (Names{"WF", "R", "NV", "U1"}));
  EXPECT_EQ(data_of(rec, "WF")->get_float(3), v[3]);
  // R keeps both places although the samples of the first could not be used; the second has no
  // samples and needs no pointer.
  EXPECT_EQ(data_of(rec, "R")->length(), 2);
  EXPECT_STREQ(data_of(rec, "NV")->get_string(0), "NV:a");
}

}  // namespace

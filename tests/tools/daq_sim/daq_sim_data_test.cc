// The simulator's data set: what the generator writes, the catalog format
// and the checks of the frame reader.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "daq_sim.h"
#include "eq_client.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

// The pointer leads into the bytes of the event it was found in, so it holds only while that
// vector is neither changed nor freed.
struct Block {
  kor5_serv_block_subhead_2010* sub;
  int type;
};

// The blocks of one event by channel name.
std::map<std::string, Block> blocks_of(std::vector<char>& ev) {
  // Keyed by name, so of two blocks with the same name the later one would stay and the map would
  // be smaller than the number of blocks walked.
  std::map<std::string, Block> m;
  int n = daq_sim_walk_blocks(
      ev.data(), ev.size(), [&](const kor5_serv_block_subhead_2010* sub, const char*, size_t) {
        int32_t bt, dev;
        kor5_split_type_word(sub->dtype, &bt, &dev);
        // The walker gives const pointers, but the event itself is not const, so the cast is
        // legal.
        m[sub->chname] = Block{const_cast<kor5_serv_block_subhead_2010*>(sub), bt};
        return true;
      });
  // An ASSERT cannot be used in a function that returns a value, so a failed walk is reported here
  // and the blocks found so far are still returned.
  EXPECT_GE(n, 0);
  return m;
}

// Each test gets a freshly generated data set of its own: two runs of 40 events, numbered from
// 1000 and from 2000, removed with the directory.
class DaqSimData : public ::testing::Test {
 protected:
  void SetUp() override {
    opt.runs = 2;
    opt.events_per_run = 40;
    // A fatal failure in SetUp keeps the test body from running on a half-written data set.
    ASSERT_EQ(0, daq_sim_generate(dir.path().c_str(), opt));
  }
  aftest::TempDir dir;
  DaqSimGenOptions opt;
};

TEST_F(DaqSimData, CatalogListsEveryRunWithItsRangeAndEveryChannel) {
  DaqSimCatalog cat;
  ASSERT_EQ(0, daq_sim_read_catalog(dir.file("catalog/linac.cat").c_str(), &cat));
  EXPECT_EQ("linac", cat.exp);
  ASSERT_EQ(2u, cat.runs.size());
  EXPECT_EQ(1, cat.runs[0].run);
  EXPECT_EQ("run00001.kev", cat.runs[0].file);
  EXPECT_EQ(1000u, cat.runs[0].first_event);
  EXPECT_EQ(1039u, cat.runs[0].last_event);
  EXPECT_EQ(2000u, cat.runs[1].first_event);
  EXPECT_EQ(DAQ_SIM_DEFAULT_START, cat.runs[0].first_time.timeup);
  // 40 events at 10 Hz and a 10 s gap: run 2 starts 14 s after run 1.
  EXPECT_EQ(DAQ_SIM_DEFAULT_START + 14, cat.runs[1].first_time.timeup);
  // The last event has index 39, and at 10 Hz that is 3.9 s after the start: 3 s and 900000 us.
  EXPECT_EQ(DAQ_SIM_DEFAULT_START + 3u, cat.runs[0].last_time.timeup);
  EXPECT_EQ(900000u, cat.runs[0].last_time.timelow);
  EXPECT_EQ(40, cat.runs[0].events);
  EXPECT_EQ(2, cat.runs[0].slow_blocks);
  std::vector<std::string> names;
  for (const DaqSimChannel& c : cat.chans) names.push_back(c.name);
  // The order matters as well as the names, because the checks below pick channels by index: 4 is
  // DAQ_SIM_MPS, 6 is DAQ_SIM_ROI2 and 9 is DAQ_SIM_IMG.
  EXPECT_EQ((std::vector<std::string>{DAQ_SIM_BPM_X, DAQ_SIM_BPM_Y, DAQ_SIM_WF, DAQ_SIM_TRIG,
                                      DAQ_SIM_MPS, DAQ_SIM_SPEC, DAQ_SIM_ROI2, DAQ_SIM_ROI3,
                                      DAQ_SIM_GSPEC, DAQ_SIM_IMG, DAQ_SIM_NAMVAL, DAQ_SIM_UPD}),
            names);
  EXPECT_EQ(4u, cat.chans[4].bits.size());
  EXPECT_EQ("VAC_OK", cat.chans[4].bits[2].name);
  EXPECT_EQ(2u, cat.slow.size());
  EXPECT_EQ(DAQ_SIM_UPD, cat.upd[0].second);
  // Written back and read again, the catalog is the same text.
  ASSERT_EQ(0, daq_sim_write_catalog(dir.file("copy.cat").c_str(), cat));
  DaqSimCatalog again;
  ASSERT_EQ(0, daq_sim_read_catalog(dir.file("copy.cat").c_str(), &again));
  EXPECT_EQ(cat.runs.size(), again.runs.size());
  EXPECT_EQ(cat.chans[6].subchannels, again.chans[6].subchannels);
  // The rate has been through text, so it is compared with a tolerance.
  EXPECT_FLOAT_EQ(cat.chans[9].rate, again.chans[9].rate);
}

TEST_F(DaqSimData, RunFileHoldsEventsAndSlowBlocksInOrder) {
  DaqSimFrameReader rd;
  // open returns true on failure, unlike the generator and catalog calls, which return 0 on
  // success.
  ASSERT_FALSE(rd.open(dir.file("data/linac/run00001.kev").c_str()));
  std::vector<char> f;
  // Starting at -1 lets the first frame, at offset 0, pass the check that offsets grow.
  long off = -1, last_off = -1;
  uint32_t next_ev = 1000;
  int events = 0, slow = 0, k;
  // next gives 1 for a frame, 0 at a proper end of the file and -1 for a bad frame.
  while ((k = rd.next(&f, &off)) == 1) {
    EXPECT_GT(off, last_off);
    last_off = off;
    uint32_t pattern;
    // Both kinds of frame start with a 4-byte pattern, which must be looked at before the rest is
    // read as one header or the other.
    memcpy(&pattern, f.data(), 4);
    if (pattern == KOR5_SLOW_PATTERN) {
      auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(f.data());
      EXPECT_EQ(2, kor5_slow_block_get_entries(sl));
      // next_ev has already moved on, so the block must name the event read just before it.
      EXPECT_EQ(next_ev - 1, kor5_slow_block_get_first_evid(sl));
      // Events are 100000 us apart, so a remainder of 50000 puts the block's first entry halfway
      // between two of them.
      EXPECT_EQ(50000u, kor5_slow_block_get_first_time_us(sl) % 100000u);
      slow++;
      continue;
    }
    ASSERT_EQ(KOR5_EVENT_PATTERN, pattern);
    kor5_eventheader h;
    memcpy(&h, f.data(), sizeof h);
    EXPECT_EQ(next_ev, h.event_number);
    EXPECT_EQ(f.size(), h.event_length);
    next_ev++;
    events++;
  }
  // Tells the end of the file from a bad frame, which would also have ended the loop.
  EXPECT_EQ(0, k);
  EXPECT_EQ(40, events);
  EXPECT_EQ(2, slow);
}

// Every channel kind decodes, through the event utility library, to the
// values the generator promises.
TEST_F(DaqSimData, EventOfEveryKindDecodesToTheGeneratedValues) {
  DaqSimFrameReader rd;
  ASSERT_FALSE(rd.open(dir.file("data/linac/run00002.kev").c_str()));
  std::vector<char> f;
  long off;
  // Event 2010 (index 10) carries every channel kind.
  for (;;) {
    // Also ends the loop when the event is absent, since next then stops giving 1.
    ASSERT_EQ(1, rd.next(&f, &off));
    kor5_eventheader h;
    memcpy(&h, f.data(), sizeof h);
    // The pattern is tested too, because a slow block copied into an event header could show any
    // number.
    if (h.pattern == KOR5_EVENT_PATTERN && h.event_number == 2010) break;
  }
  // The blocks point into f, so f must not be read into again while they are in use.
  std::map<std::string, Block> b = blocks_of(f);
  // The lookups below use operator[], which would add a null block for an absent name, so the
  // count is checked first.
  ASSERT_EQ(12u, b.size());
  auto* sbh = reinterpret_cast<kor5_serv_block_head_2010*>(f.data() + KOR5_EVHEAD_SIZE);

  EqData* d = nullptr;
  // Each successful call hands over a new EqData, which is deleted before d is used again.
  ASSERT_EQ(0, kor5_daq_to_eqdata(nullptr, sbh, b[DAQ_SIM_BPM_X].sub, &d, 1));
  // Exact comparison works because multiples of a quarter have an exact float form.
  EXPECT_EQ(-7.5f, d->get_float(0));  // 10 * 0.25 - 10
  delete d;
  ASSERT_EQ(0, kor5_daq_to_eqdata(nullptr, sbh, b[DAQ_SIM_WF].sub, &d, 1));
  ASSERT_EQ(DAQ_SIM_WF_LEN, d->length());
  EXPECT_EQ(10.0f, d->get_float(0));
  // 10 + 255 * 0.5.
  EXPECT_EQ(137.5f, d->get_float(255));
  delete d;
  ASSERT_EQ(0, kor5_daq_to_eqdata(nullptr, sbh, b[DAQ_SIM_TRIG].sub, &d, 1));
  EXPECT_EQ(2010 * 8 + 7, d->get_int(7));
  delete d;

  float start = 0, inc = 0, ginc = 0;
  int points = 0, groups = 0;
  kor5_spect_statistics_2010* st = nullptr;
  // Here too false means success. The last argument picks the subchannel or group, counted from 0.
  ASSERT_FALSE(get_spect_params_for_data_type_2010(b[DAQ_SIM_SPEC].sub, &start, &inc, nullptr,
                                                   &points, &groups, &ginc, &st, 0));
  EXPECT_EQ(DAQ_SIM_SPEC_POINTS, points);
  EXPECT_EQ(0.5f, inc);
  EXPECT_EQ(daq_sim_spec(2010, 0, 3), get_pointer_to_data_2010(b[DAQ_SIM_SPEC].sub, 0)[3]);

  EXPECT_EQ(KOR5_BLOCK_IMG_ROI2, b[DAQ_SIM_ROI2].type);
  EXPECT_EQ(KOR5_BLOCK_IMG_ROI3, b[DAQ_SIM_ROI3].type);
  // Three subchannels make index 2, used below, the last one.
  ASSERT_EQ(3, get_channel_number(KOR5_BLOCK_IMG_ROI3, b[DAQ_SIM_ROI3].sub));
  ASSERT_FALSE(get_spect_params_for_data_type_2010(b[DAQ_SIM_ROI3].sub, &start, &inc, nullptr,
                                                   &points, &groups, &ginc, &st, 2));
  EXPECT_EQ(2.0f, start);
  EXPECT_EQ(DAQ_SIM_ROI3_POINTS, points);
  EXPECT_EQ(10 + 20 + 1.25f, get_pointer_to_data_2010(b[DAQ_SIM_ROI3].sub, 2)[5]);

  ASSERT_FALSE(get_spect_params_for_data_type_2010(b[DAQ_SIM_GSPEC].sub, &start, &inc, nullptr,
                                                   &points, &groups, &ginc, &st, 1));
  EXPECT_EQ(DAQ_SIM_GSPEC_GROUPS, groups);
  // For a grouped spectrum, points is the size of one group rather than the total.
  EXPECT_EQ(DAQ_SIM_GSPEC_GROUP_SIZE, points);
  // Fatal, because st is dereferenced next.
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(0x3u, st[1].mask);
  EXPECT_EQ(1005.0f + 4, get_pointer_to_data_2010(b[DAQ_SIM_GSPEC].sub, 1)[4]);

  kor5_image_ext_frame_head fh;
  int nf = 0;
  unsigned char* px = nullptr;
  ASSERT_FALSE(get_image_ext_params(b[DAQ_SIM_IMG].sub, &fh, &nf, &px));
  EXPECT_EQ(DAQ_SIM_IMG_W, fh.width);
  EXPECT_EQ(DAQ_SIM_IMG_H, fh.height);
  EXPECT_EQ(2010u, fh.event);
  EXPECT_EQ(daq_sim_pixel(2010, 7, 3), px[3 * DAQ_SIM_IMG_W + 7]);

  // The name and value pairs begin directly after the block's subheader.
  const auto* nv = reinterpret_cast<const kor5_name_value_block*>(
      reinterpret_cast<char*>(b[DAQ_SIM_NAMVAL].sub) + KOR5_SUBHEAD_SIZE);
  // Fatal, so that data[1] is not read from a block with fewer pairs.
  ASSERT_EQ(DAQ_SIM_NAMVAL_PAIRS, nv->ndata);
  EXPECT_STREQ("Q2.K", nv->data[1].name);
  EXPECT_EQ(5.0f, nv->data[1].value);  // 1.5 + 1 + 10 * 0.25

  ASSERT_EQ(2, get_number_of_upd_channels_2010(b[DAQ_SIM_UPD].sub));
  char* name = nullptr;
  int status = -1;
  time_t tm = 0;
  float value = 0;
  ASSERT_FALSE(get_update_params(b[DAQ_SIM_UPD].sub, 1, &name, &status, &tm, &value));
  EXPECT_STREQ(DAQ_SIM_UPD_P2, name);
  EXPECT_EQ(102.5f, value);
  // Run 2 starts at 14 s, and its event of index 10 comes 1 s later at 10 Hz.
  EXPECT_EQ(static_cast<time_t>(DAQ_SIM_DEFAULT_START + 15), tm);
}

TEST_F(DaqSimData, EventsBetweenKindsCarryOnlyTheirRateOfChannels) {
  DaqSimFrameReader rd;
  ASSERT_FALSE(rd.open(dir.file("data/linac/run00001.kev").c_str()));
  std::vector<char> f;
  long off;
  ASSERT_EQ(1, rd.next(&f, &off));  // event 1000: everything
  ASSERT_EQ(1, rd.next(&f, &off));  // the slow block after it
  ASSERT_EQ(1, rd.next(&f, &off));  // event 1001: every-event channels
  std::map<std::string, Block> b = blocks_of(f);
  EXPECT_EQ(5u, b.size());
  EXPECT_EQ(0u, b.count(DAQ_SIM_SPEC));
  // This overwrites f, so the blocks held in b may not be used from here on.
  ASSERT_EQ(1, rd.next(&f, &off));  // event 1002: and the spectrum
  EXPECT_EQ(1u, blocks_of(f).count(DAQ_SIM_SPEC));
}

TEST(DaqSimCatalogRead, RejectsMalformedLinesWithTheirNumber) {
  aftest::TempDir dir;
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"exp\tlinac\nrun\t1\tr.kev\t1\t2\t3\n", 2},                    // too few fields
      {"# c\nrun\tx\tr.kev\t1\t2\t3\t4\t5\t6\t7\t8\n", 2},            // run not a number
      {"exp\tlinac\nrun\t1\t../r.kev\t1\t2\t3\t4\t5\t6\t7\t8\n", 2},  // file outside the dir
      {"exp\tlinac\n\nchan\tA\tX\t1\t1\t-\tt\t-\td\n", 3},            // bad block type
      {"exp\tlinac\nbogus\t1\n", 2},                                  // unknown record
      {"exp\tlinac\nrun\t1\tr.kev\t-1\t2\t3\t4\t5\t6\t7\t8\n", 2},    // negative event
  };
  for (const Case& c : cases) {
    std::string f = dir.write("c.cat", c.text);
    DaqSimCatalog cat;
    // Reset for each case, so a number left by the previous one cannot pass.
    int line = 0;
    // -2 means a malformed line, while a file that is not there gives -1, as checked at the end.
    EXPECT_EQ(-2, daq_sim_read_catalog(f.c_str(), &cat, &line)) << c.text;
    EXPECT_EQ(c.line, line) << c.text;
  }
  DaqSimCatalog cat;
  EXPECT_EQ(-1, daq_sim_read_catalog(dir.file("missing.cat").c_str(), &cat));
}

TEST(DaqSimFrameRead, StopsAtATruncatedOrLyingFrame) {
  aftest::TempDir dir;
  Kor5EventBuilder b;
  b.begin(7, time_stamp{100, 0});
  b.add_scalar("A", 1.0f);
  std::vector<char> ev = b.finish();
  struct Case {
    const char* what;
    std::vector<char> bytes;
  };
  std::vector<char> truncated = ev;
  // The header stays whole and still announces the full length, three bytes more than the file
  // has.
  truncated.resize(ev.size() - 3);
  std::vector<char> lying = ev;
  uint32_t big = static_cast<uint32_t>(ev.size()) + 100;
  // Bytes 4 to 7 of a frame hold its length.
  memcpy(lying.data() + 4, &big, 4);
  std::vector<char> short_len = ev;
  uint32_t tiny = 12;
  memcpy(short_len.data() + 4, &tiny, 4);
  std::vector<char> pattern = ev;
  pattern[0] ^= 0x55;
  Case cases[] = {{"truncated", truncated},
                  {"length past the end", lying},
                  {"length below the header", short_len},
                  {"unknown pattern", pattern}};
  for (const Case& c : cases) {
    // The bad frame comes second, so the reader has to find it by the length of the good one and
    // must still deliver that one unharmed.
    std::vector<char> file = ev;  // one good frame first
    file.insert(file.end(), c.bytes.begin(), c.bytes.end());
    FILE* fp = fopen(dir.file("f.kev").c_str(), "wb");
    ASSERT_NE(nullptr, fp);
    fwrite(file.data(), 1, file.size(), fp);
    // Closing flushes the bytes, so the reader sees the whole file.
    fclose(fp);
    DaqSimFrameReader rd;
    ASSERT_FALSE(rd.open(dir.file("f.kev").c_str()));
    std::vector<char> f;
    long off;
    EXPECT_EQ(1, rd.next(&f, &off)) << c.what;
    EXPECT_EQ(ev, f) << c.what;
    EXPECT_EQ(-1, rd.next(&f, &off)) << c.what;
    // One byte more than the file holds; true means that the read failed.
    EXPECT_TRUE(rd.read_at(0, file.size() + 1, &f)) << c.what;
  }
}

TEST(DaqSimWalk, RefusesABlockLongerThanItsEvent) {
  Kor5EventBuilder b;
  b.begin(1, time_stamp{1, 0});
  b.add_scalar("A", 1.0f);
  // Block B brings 4 bytes of data but announces 100000.
  b.add_block("B", KOR5_BLOCK_SCALAR, "\0\0\0\0", 4, 0, 100000);
  std::vector<char> ev = b.finish();
  int seen = 0;
  EXPECT_EQ(-1, daq_sim_walk_blocks(ev.data(), ev.size(),
                                    [&](const kor5_serv_block_subhead_2010*, const char*, size_t) {
                                      seen++;
                                      return true;
                                    }));
  // The callback ran for A alone: B was refused before being handed over.
  EXPECT_EQ(1, seen);
  Kor5EventBuilder c;
  c.begin(1, time_stamp{1, 0});
  c.add_scalar("A", 1.0f);
  std::vector<char> lying = c.finish(5);  // five blocks announced, one there
  // Here the block's length is right and only the count is wrong, so the walk must fail when the
  // bytes run out.
  EXPECT_EQ(-1, daq_sim_walk_blocks(
                    lying.data(), lying.size(),
                    [](const kor5_serv_block_subhead_2010*, const char*, size_t) { return true; }));
}

}  // namespace

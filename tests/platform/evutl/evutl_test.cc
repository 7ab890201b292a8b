// The block payload formats: what the encoders write is what the decoders
// read, and no decoder reads past a block's ldata however the block lies.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kor5_evutl.h"

namespace {

using Sub = kor5_serv_block_subhead_2010;

// Seconds and microseconds are both non-zero and differ, so the waveform test fails if a decoder
// drops one or swaps the two.
const time_stamp kT{1700000000u, 250000u};

// The first channel block of an event made by `add`, as its own bytes.
std::vector<char> one_block(const std::function<void(Kor5EventBuilder&)>& add) {
  Kor5EventBuilder b;
  b.begin(42, kT);
  add(b);
  const std::vector<char>& ev = b.finish();
  const char* p = ev.data() + KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE;
  // The word is copied out as bytes, so this step assumes nothing about the alignment of the block
  // inside the event buffer.
  int32_t ldata;
  memcpy(&ldata, p + offsetof(Sub, ldata), 4);
  // ldata counts the subheader as well as the payload, so p + ldata is the end of the block: a
  // scalar gives 268 + 4 = 272 bytes. The result is a copy and outlives the local builder.
  return std::vector<char>(p, p + ldata);
}

// A heap copy of the first `ldata` bytes of a block, exactly that long, with
// its ldata word set to `ldata`: the sanitizer sees any read past the end.
struct ExactBlock {
  // Owns the bytes that sub() points into, so the struct must outlive that pointer. Memory from
  // new char[] is aligned for a float, so the decoders do not refuse these blocks for their
  // alignment.
  std::unique_ptr<char[]> mem;
  Sub* sub() { return reinterpret_cast<Sub*>(mem.get()); }
};
// ldata must be at least large enough to hold the ldata word itself and at most blk.size(),
// because ldata bytes are copied and the word is then overwritten in the copy. Nothing here checks
// this; callers start at KOR5_SUBHEAD_SIZE.
ExactBlock exact(const std::vector<char>& blk, int32_t ldata) {
  ExactBlock e{std::unique_ptr<char[]>(new char[ldata])};
  memcpy(e.mem.get(), blk.data(), static_cast<size_t>(ldata));
  memcpy(e.mem.get() + offsetof(Sub, ldata), &ldata, 4);
  return e;
}

// The point is to touch each of the n floats, so that a pointer to too few bytes trips the
// sanitizer; decode_all drops the total. With n of zero or less nothing is read.
float sum(const float* p, int n) {
  float s = 0;
  for (int i = 0; i < n; i++) s += p[i];
  return s;
}

// Calls every decoder on a block and reads everything they point at; true
// when all decoders that apply to the block's type succeeded.
bool decode_all(Sub* sub) {
  int32_t word;
  memcpy(&word, reinterpret_cast<char*>(sub) + offsetof(Sub, dtype), 4);
  int bt, dev;
  // The type word holds the block type in its low half and the device type in its high half, so it
  // must be split before the block type can be classified.
  kor5_split_type_word(word, &bt, &dev);
  bool ok = true;
  switch (get_data_structure_type(bt)) {
    case KOR5_DATA_EQDATA: {
      // Mode 1 gives a view into the block and mode 0 an object with its own data. Both must
      // reject the same bad blocks.
      for (int mode : {0, 1}) {
        EqData* out = nullptr;
        int r = kor5_daq_to_eqdata(nullptr, nullptr, sub, &out, mode);
        if (r != 0) {
          // A failed call must leave a null pointer, so there is nothing to delete on this path.
          EXPECT_EQ(out, nullptr);
          ok = false;
          continue;
        }
        EqData copy;
        // In mode 1 the data still lies in the block, so both the copy and the get_float loop read
        // the block's memory up to the length the decoder reported.
        copy.copy_from(out);
        for (int i = 0; i < out->length(); i++) copy.get_float(i);
        // The decoder hands ownership of the result to the caller, in view mode too.
        delete out;
      }
      break;
    }
    case KOR5_DATA_SPECTRUM:
    case KOR5_DATA_GSPECTRUM: {
      // A generic spectrum block carries its own subchannel count, so the block is passed. For the
      // other kinds the count follows from the type alone, and a count word that disagrees has to
      // be caught by the calls below.
      int n =
          bt == KOR5_BLOCK_GSPECT ? get_channel_number(bt, sub) : get_channel_number(bt, nullptr);
      if (n <= 0) ok = false;
      for (int k = 0; k < n; k++) {
        float start, inc, ginc;
        int points, groups;
        kor5_spect_statistics_2010* st = nullptr;
        // These getters return true on failure, the reverse of decode_all.
        if (get_spect_params_for_data_type_2010(sub, &start, &inc, nullptr, &points, &groups, &ginc,
                                                &st, k)) {
          ok = false;
          // The two accessors must agree: a subchannel whose parameters are refused must not yield
          // a data pointer either.
          EXPECT_EQ(get_pointer_to_data_2010(sub, k), nullptr);
          break;  // a lying count may be huge
        }
        float* d = get_pointer_to_data_2010(sub, k);
        if (d == nullptr) {
          ok = false;
          continue;
        }
        // For a plain spectrum the samples of the whole block are read at once, hence the factor.
        // The other kinds have separate samples for each subchannel, found through k.
        int total = points * groups * (bt == KOR5_BLOCK_SPECT ? KOR5_SPECT_NSUB : 1);
        sum(d, total);
        // st points at the start of the statistics table, not at the entry for k, so it is indexed
        // here. Each entry has 32 values.
        if (st != nullptr) sum(st[k].val, 32);
      }
      break;
    }
    case KOR5_DATA_IMAGE_EXT: {
      kor5_image_ext_frame_head fh;
      int nf;
      unsigned char* data;
      if (get_image_ext_params(sub, &fh, &nf, &data)) {
        ok = false;
      } else {
        unsigned s = 0;
        // Reads fh.length bytes, so a length accepted beyond the block's end would show up as a
        // read past the heap copy.
        for (int i = 0; i < fh.length; i++) s += data[i];
        (void)s;
      }
      break;
    }
    case KOR5_DATA_SLOW: {
      int n = get_number_of_upd_channels_2010(sub);
      if (n <= 0) ok = false;
      for (int i = 0; i < n; i++) {
        char* name;
        int st;
        time_t tm;
        float v;
        // On success the name must end inside the block; strlen walks it to the terminator to
        // prove that.
        if (get_update_params(sub, i, &name, &st, &tm, &v))
          ok = false;
        else
          (void)strlen(name);
      }
      break;
    }
    // Types with no decoder here, such as raw blocks, leave ok true, so a true result says nothing
    // about their payload.
    default:
      break;
  }
  return ok;
}

std::vector<float> ramp(int n, float from = 0.5f) {
  std::vector<float> v(n);
  // Values differ from one another, so samples read from a shifted position do not match. They are
  // small steps of one from a half or a whole number, which a float holds exactly.
  for (int i = 0; i < n; i++) v[i] = from + static_cast<float>(i);
  return v;
}

// --------------------------------------------------------------- types

TEST(Kor5TypeWord, SplitsBlockAndDeviceType) {
  // A zero high half means the device type equals the block type: 33 gives 33 and 33. Otherwise
  // the high half is a signed 16-bit number: 0xFFFF0021 gives block 0x21 = 33 and device -1, while
  // 0x7FFF stays positive.
  struct Case {
    int32_t word;
    int block, dev;
  } cases[] = {
      {33, 33, 33},
      {(5 << 16) | 33, 33, 5},
      {static_cast<int32_t>(0xFFFF0021u), 33, -1},
      {0, 0, 0},
      {static_cast<int32_t>(0x7FFF0016), 22, 0x7FFF},
  };
  for (const Case& c : cases) {
    int bt = 0, dev = 0;
    kor5_split_type_word(c.word, &bt, &dev);
    EXPECT_EQ(bt, c.block) << c.word;
    EXPECT_EQ(dev, c.dev) << c.word;
  }
}

TEST(Kor5Classify, GivesTheStructureKindOfEachType) {
  struct Case {
    int type, kind;
  } cases[] = {
      {KOR5_BLOCK_FLOAT_WF, KOR5_DATA_EQDATA},   {KOR5_BLOCK_SCALAR, KOR5_DATA_EQDATA},
      {KOR5_BLOCK_INT_ARRAY, KOR5_DATA_EQDATA},  {KOR5_BLOCK_RAW, KOR5_DATA_RAW},
      {KOR5_BLOCK_SPECT, KOR5_DATA_SPECTRUM},    {KOR5_BLOCK_NAMVAL, KOR5_DATA_NAMVAL},
      {KOR5_BLOCK_IMG_EXT, KOR5_DATA_IMAGE_EXT}, {KOR5_BLOCK_IMG_ROI2, KOR5_DATA_SPECTRUM},
      {KOR5_BLOCK_IMG_ROI3, KOR5_DATA_SPECTRUM}, {KOR5_BLOCK_GSPECT, KOR5_DATA_GSPECTRUM},
      {KOR5_UPD_BLOCK_2010, KOR5_DATA_SLOW},
  };
  for (const Case& c : cases) EXPECT_EQ(get_data_structure_type(c.type), c.kind) << c.type;
  // 0x10021 is a whole type word, device 1 and block 33. It must be split first; passed as it is,
  // it counts as unknown and gives a negative kind.
  for (int unknown : {0, 4, 99, -1, 0x10021}) EXPECT_LT(get_data_structure_type(unknown), 0);
}

TEST(Kor5Classify, CountsAndNamesSubchannelsPerType) {
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_FLOAT_WF, nullptr), 1);
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_SPECT, nullptr), KOR5_SPECT_NSUB);
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_IMG_ROI2, nullptr), 2);
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_IMG_ROI3, nullptr), 3);
  // An unknown type has zero subchannels rather than a negative count, so a loop over them simply
  // does not run.
  EXPECT_EQ(get_channel_number(99, nullptr), 0);
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI2, 0), "PROJ_X");
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI2, 1), "PROJ_Y");
  // An index out of range, or a type without subchannel names, gives an empty string and not null,
  // so callers can print the result unchecked.
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI2, 2), "");
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI3, 2), "SUM");
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI3, -1), "");
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_FLOAT_WF, 0), "");
}

TEST(Kor5Classify, TestSwitchRaisesTheRoiCountAndRestores) {
  // The switch changes state that outlasts the call, and it affects one block type: the count of
  // the other ROI type stays at 2 below.
  kor5_evutl_test_roi_subchannels(KOR5_BLOCK_IMG_ROI3, 130);
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_IMG_ROI3, nullptr), 130);
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI3, 1), "PROJ_Y");
  // Indexes beyond the fixed names get a name made from the index, up to the raised count: 129
  // gives SUB129, and 130 is already out of range.
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI3, 129), "SUB129");
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI3, 130), "");
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_IMG_ROI2, nullptr), 2);
  // A count of -1 restores the built-in value. Without this call, later tests in the same process
  // would see 130 subchannels for this type.
  kor5_evutl_test_roi_subchannels(KOR5_BLOCK_IMG_ROI3, -1);
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_IMG_ROI3, nullptr), 3);
  EXPECT_STREQ(get_chan_name(KOR5_BLOCK_IMG_ROI3, 129), "");
}

// --------------------------------------------------------------- round trips

TEST(Kor5PlainData, FloatWaveformBecomesAFloatArrayWithTheBlockTime) {
  std::vector<float> v = ramp(4096);
  Kor5EventBuilder b;
  b.begin(77, kT);
  b.add_float_waveform("BPM.WF", v.data(), 4096);
  std::vector<char> ev = b.finish();
  // The server block header is passed along here, unlike in the other tests, and the result must
  // carry the event number 77 and the time that were given to begin.
  auto* sbh = reinterpret_cast<kor5_serv_block_head_2010*>(ev.data() + KOR5_EVHEAD_SIZE);
  auto* sub = reinterpret_cast<Sub*>(ev.data() + KOR5_EVHEAD_SIZE + KOR5_SVRHEAD_SIZE);
  for (int mode : {0, 1}) {
    EqData* out = nullptr;
    ASSERT_EQ(kor5_daq_to_eqdata(nullptr, sbh, sub, &out, mode), 0);
    EXPECT_EQ(out->type(), DATA_A_FLOAT);
    EXPECT_EQ(out->length(), 4096);
    EXPECT_EQ(out->is_view(), mode == 1);
    EXPECT_EQ(out->get_time_sec(), static_cast<time_t>(kT.timeup));
    EXPECT_EQ(out->get_time_usec(), kT.timelow);
    EXPECT_EQ(out->get_mpnum(), 77);
    ASSERT_NE(out->get_float_array(), nullptr);
    EXPECT_EQ(memcmp(out->get_float_array(), v.data(), v.size() * 4), 0);
    EqData copy;
    copy.copy_from(out);
    // The original is deleted before the copy is compared, so a copy that still shared the
    // original's own storage would be caught in mode 0.
    delete out;
    EXPECT_FALSE(copy.is_view());
    EXPECT_EQ(memcmp(copy.get_float_array(), v.data(), v.size() * 4), 0);
  }
}

TEST(Kor5PlainData, ScalarAndIntArray) {
  std::vector<char> sc = one_block([](Kor5EventBuilder& b) { b.add_scalar("Q", -2.25f); });
  EqData* out = nullptr;
  ASSERT_EQ(kor5_daq_to_eqdata(nullptr, nullptr, reinterpret_cast<Sub*>(sc.data()), &out, 1), 0);
  EXPECT_EQ(out->type(), DATA_FLOAT);
  EXPECT_EQ(out->length(), 1);
  EXPECT_FLOAT_EQ(out->get_float(0), -2.25f);
  delete out;

  // The last value, 2147483647, has no exact float form and would become 2147483648, so this also
  // shows that integers are not passed through float on the way.
  const int iv[] = {1, -2, 3, 2147483647};
  std::vector<char> ia = one_block([&](Kor5EventBuilder& b) { b.add_int_array("I", iv, 4); });
  ASSERT_EQ(kor5_daq_to_eqdata(nullptr, nullptr, reinterpret_cast<Sub*>(ia.data()), &out, 0), 0);
  EXPECT_EQ(out->type(), DATA_A_INT);
  ASSERT_EQ(out->length(), 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(out->get_int_array()[i], iv[i]);
  delete out;
}

TEST(Kor5PlainData, RefusesOtherTypesAndNullArguments) {
  std::vector<char> sp = one_block([](Kor5EventBuilder& b) {
    float v[2] = {1, 2};
    b.add_spectrum("S", 0, 1, v, 2);
  });
  // Starts as a non-null dummy, so the check below proves that the failing call itself cleared the
  // pointer.
  EqData* out = reinterpret_cast<EqData*>(1);
  EXPECT_EQ(kor5_daq_to_eqdata(nullptr, nullptr, reinterpret_cast<Sub*>(sp.data()), &out, 1),
            KOR5_EQD_ERR_TYPE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(kor5_daq_to_eqdata(nullptr, nullptr, nullptr, &out, 1), KOR5_EQD_ERR_ARG);
  EXPECT_EQ(kor5_daq_to_eqdata(nullptr, nullptr, reinterpret_cast<Sub*>(sp.data()), nullptr, 1),
            KOR5_EQD_ERR_ARG);
}

TEST(Kor5Spectrum, WholeBlockSpectrum) {
  std::vector<float> v = ramp(8);
  std::vector<char> blk =
      one_block([&](Kor5EventBuilder& b) { b.add_spectrum("SP", 1.5f, 0.25f, v.data(), 8); });
  Sub* sub = reinterpret_cast<Sub*>(blk.data());
  float start = 0, inc = 0, ginc = -1;
  int points = 0, groups = 0;
  // The dummy pointer, like the -1 in ginc, shows that the decoder writes these outputs even
  // though a plain spectrum has neither statistics nor a group increment.
  kor5_spect_statistics_2010* st = reinterpret_cast<kor5_spect_statistics_2010*>(1);
  ASSERT_FALSE(get_spect_params_for_data_type_2010(sub, &start, &inc, nullptr, &points, &groups,
                                                   &ginc, &st, 0));
  EXPECT_FLOAT_EQ(start, 1.5f);
  EXPECT_FLOAT_EQ(inc, 0.25f);
  EXPECT_EQ(points, 8);
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(ginc, 0.0f);
  EXPECT_EQ(st, nullptr);
  float* d = get_pointer_to_data_2010(sub, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memcmp(d, v.data(), 32), 0);
  // A plain spectrum has subchannel 0 alone; index 1 must be refused by both accessors, although
  // the block itself is sound.
  EXPECT_TRUE(get_spect_params_for_data_type_2010(sub, &start, &inc, nullptr, &points, &groups,
                                                  &ginc, &st, 1));
  EXPECT_EQ(get_pointer_to_data_2010(sub, 1), nullptr);
}

TEST(Kor5Spectrum, WholeBlockWithAnotherSubchannelCountIsRefused) {
  std::vector<float> v = ramp(8);
  std::vector<char> blk =
      one_block([&](Kor5EventBuilder& b) { b.add_spectrum("SP", 0, 1, v.data(), 4, 2); });
  Sub* sub = reinterpret_cast<Sub*>(blk.data());
  int points;
  EXPECT_TRUE(get_spect_params_for_data_type_2010(sub, nullptr, nullptr, nullptr, &points, nullptr,
                                                  nullptr, nullptr, 0));
  EXPECT_EQ(get_pointer_to_data_2010(sub, 0), nullptr);
}

TEST(Kor5Spectrum, RoiSubchannelsEachHaveTheirOwnSamples) {
  std::vector<float> x = ramp(5, 10), y = ramp(3, 20);
  // The third subchannel is empty, with no data at all. Its parameters must still decode, with
  // zero points, rather than count as an error.
  std::vector<Kor5SpectSub> subs = {
      {0.f, 1.f, x.data(), 5}, {2.f, 0.5f, y.data(), 3}, {0.f, 0.f, nullptr, 0}};
  std::vector<char> blk =
      one_block([&](Kor5EventBuilder& b) { b.add_roi_spectrum("ROI", KOR5_BLOCK_IMG_ROI3, subs); });
  Sub* sub = reinterpret_cast<Sub*>(blk.data());
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_IMG_ROI3, sub), 3);
  for (int k = 0; k < 3; k++) {
    float start, inc;
    int points, groups;
    ASSERT_FALSE(get_spect_params_for_data_type_2010(sub, &start, &inc, nullptr, &points, &groups,
                                                     nullptr, nullptr, k));
    EXPECT_EQ(start, subs[k].start);
    EXPECT_EQ(inc, subs[k].inc);
    EXPECT_EQ(points, subs[k].points);
    // For an empty subchannel the data pointer is left unchecked, since there are no samples to
    // compare.
    if (points > 0) {
      EXPECT_EQ(memcmp(get_pointer_to_data_2010(sub, k), subs[k].data, points * 4), 0);
    }
  }
  EXPECT_TRUE(get_spect_params_for_data_type_2010(sub, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, 3));
}

TEST(Kor5Spectrum, GenericSpectraCarryTheirStatisticsTable) {
  std::vector<float> a = ramp(6), c = ramp(4, 100);
  Kor5GSpectSub s0{};
  s0.start = 1;
  s0.inc = 2;
  s0.groups = 2;
  s0.group_size = 3;
  s0.group_inc = 0.5f;
  s0.data = a.data();
  s0.stat.mask = 0xA5;
  for (int i = 0; i < 32; i++) s0.stat.val[i] = static_cast<float>(i);
  // The second spectrum keeps the values of the first but gets another mask and shape, 1 x 4
  // instead of 2 x 3, so a mixed-up entry shows in the mask, the sizes and the samples.
  Kor5GSpectSub s1 = s0;
  s1.groups = 1;
  s1.group_size = 4;
  s1.data = c.data();
  s1.stat.mask = 0x5A;
  std::vector<char> blk = one_block([&](Kor5EventBuilder& b) { b.add_gspectrum("G", {s0, s1}); });
  Sub* sub = reinterpret_cast<Sub*>(blk.data());
  EXPECT_EQ(get_channel_number(KOR5_BLOCK_GSPECT, sub), 2);
  const Kor5GSpectSub* want[] = {&s0, &s1};
  for (int k = 0; k < 2; k++) {
    float start, inc, ginc;
    int size, groups;
    kor5_spect_statistics_2010* st = nullptr;
    ASSERT_FALSE(get_spect_params_for_data_type_2010(sub, &start, &inc, nullptr, &size, &groups,
                                                     &ginc, &st, k));
    EXPECT_EQ(groups, want[k]->groups);
    EXPECT_EQ(size, want[k]->group_size);
    EXPECT_EQ(ginc, want[k]->group_inc);
    ASSERT_NE(st, nullptr);
    // The same table start comes back for either subchannel, so the entry is picked with k.
    EXPECT_EQ(st[k].mask, want[k]->stat.mask);
    EXPECT_EQ(memcmp(st[k].val, want[k]->stat.val, sizeof st[k].val), 0);
    EXPECT_EQ(memcmp(get_pointer_to_data_2010(sub, k), want[k]->data, groups * size * 4), 0);
  }
}

TEST(Kor5Image, FrameHeaderAndBytes) {
  kor5_image_ext_frame_head fh{};
  fh.width = 3;
  fh.height = 2;
  fh.bpp = 1;
  fh.scale_x = 0.5f;
  // The length is the byte count of the pixels: 3 x 2 x 1 = 6.
  fh.length = 6;
  const unsigned char px[6] = {1, 2, 3, 4, 5, 255};
  std::vector<char> blk = one_block([&](Kor5EventBuilder& b) { b.add_image("CAM", fh, px); });
  kor5_image_ext_frame_head got{};
  int nf = 0;
  unsigned char* data = nullptr;
  ASSERT_FALSE(get_image_ext_params(reinterpret_cast<Sub*>(blk.data()), &got, &nf, &data));
  EXPECT_EQ(memcmp(&got, &fh, sizeof fh), 0);
  EXPECT_EQ(nf, 1);
  EXPECT_EQ(memcmp(data, px, 6), 0);
}

// A block whose size does not fit the 32-bit lengths is left out whole,
// never written with a wrapped length.
TEST(Kor5Builder, BlocksTooLargeForTheLengthsAreLeftOut) {
  kor5_image_ext_frame_head fh{};
  // The length alone still fits in 32 bits; adding the subheader and the frame header takes it
  // past INT32_MAX. The data pointers below are null, so the builder must decide before it copies
  // anything.
  fh.length = INT32_MAX - 10;
  Kor5EventBuilder b;
  b.begin(1, kT);
  const size_t before = b.bytes().size();
  b.add_image("CAM", fh, nullptr);
  b.add_raw("RAW", nullptr, INT32_MAX);
  b.add_scalar("S", 1.0f);
  const std::vector<char>& ev = b.finish();
  EXPECT_EQ(ev.size(), before + KOR5_SUBHEAD_SIZE + 4);  // the scalar alone
  kor5_serv_block_head_2010 sbh;
  memcpy(&sbh, ev.data() + KOR5_EVHEAD_SIZE, sizeof sbh);
  // A block left out must not be counted either, or a reader would look for channels that are not
  // there.
  EXPECT_EQ(sbh.nchan, 1);
}

TEST(Kor5Update, EntriesWithNamesTimesAndValues) {
  std::vector<Kor5UpdEntry> e = {{"MAGNET.I", 3, 1600000000, 1.25f}, {"VAC.P", -1, 17, -7.f}};
  std::vector<char> blk = one_block([&](Kor5EventBuilder& b) { b.add_update("UPD", e); });
  Sub* sub = reinterpret_cast<Sub*>(blk.data());
  ASSERT_EQ(get_number_of_upd_channels_2010(sub), 2);
  for (int i = 0; i < 2; i++) {
    char* name = nullptr;
    int st = 0;
    time_t tm = 0;
    float v = 0;
    ASSERT_FALSE(get_update_params(sub, i, &name, &st, &tm, &v));
    EXPECT_EQ(name, e[i].name);
    EXPECT_EQ(st, e[i].status);
    EXPECT_EQ(tm, e[i].tm);
    EXPECT_EQ(v, e[i].value);
  }
  // Valid indexes run from 0 to count - 1. Null output pointers are accepted, so a caller may ask
  // for just the fields it needs.
  EXPECT_TRUE(get_update_params(sub, 2, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(get_update_params(sub, -1, nullptr, nullptr, nullptr, nullptr));
}

TEST(Kor5Update, NameWithoutTerminatorIsRefused) {
  std::vector<char> blk = one_block([&](Kor5EventBuilder& b) {
    b.add_update("UPD", {{"A", 0, 0, 0.f}});
  });
  // Fills the whole 80-byte name field, which follows the 4-byte count. The status, time and value
  // after it are zero, so an unbounded strlen would still stop just past the field; the search has
  // to be limited to the field itself.
  memset(blk.data() + KOR5_SUBHEAD_SIZE + 4, 'x', 80);
  char* name = nullptr;
  EXPECT_TRUE(
      get_update_params(reinterpret_cast<Sub*>(blk.data()), 0, &name, nullptr, nullptr, nullptr));
  EXPECT_EQ(name, nullptr);
}

// --------------------------------------------------------------- slow blocks

TEST(Kor5Slow, BuilderAndAccessorsAgree) {
  Kor5SlowBuilder sb;
  sb.add({"T1", {100, 5}, 9, 1.5f});
  sb.add({"T2", {101, 6}, 10, 2.5f});
  std::vector<char> blk = sb.finish();
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(blk.data());
  EXPECT_EQ(sl->pattern, KOR5_SLOW_PATTERN);
  EXPECT_EQ(kor5_slow_block_get_length(sl), static_cast<int>(blk.size()));
  // A 12-byte header and 96 bytes for each entry: 12 + 2 * 96 = 204.
  EXPECT_EQ(blk.size(), 12u + 2 * 96);
  EXPECT_EQ(kor5_slow_block_get_entries(sl), 2);
  EXPECT_EQ(kor5_slow_block_get_first_time_s(sl), 100u);
  EXPECT_EQ(kor5_slow_block_get_first_time_us(sl), 5u);
  EXPECT_EQ(kor5_slow_block_get_first_evid(sl), 9u);
  const char* name;
  time_stamp t;
  uint32_t evid;
  float v;
  ASSERT_FALSE(kor5_slow_block_get_entry(sl, 1, &name, &t, &evid, &v));
  EXPECT_STREQ(name, "T2");
  EXPECT_EQ(t.timeup, 101u);
  EXPECT_EQ(t.timelow, 6u);
  EXPECT_EQ(evid, 10u);
  EXPECT_EQ(v, 2.5f);
  EXPECT_TRUE(kor5_slow_block_get_entry(sl, 2, &name, &t, &evid, &v));
}

TEST(Kor5Slow, InvalidBlocksHaveNoLengthAndNoTimes) {
  Kor5SlowBuilder sb;
  sb.add({"T1", {100, 5}, 9, 1.5f});
  std::vector<char> good = sb.finish();
  // Each case spoils one header word of a good one-entry block: pattern at 0, length at 4, entry
  // count at 8. The block is 12 + 96 = 108 bytes long and two entries need 204. A billion entries
  // need more bytes than 32 bits can count, so the size check must not wrap.
  struct Case {
    const char* what;
    size_t off;
    uint32_t value;
  } cases[] = {
      {"wrong pattern", 0, KOR5_EVENT_PATTERN},
      {"length below the header", 4, 11},
      {"entries past the length", 8, 2},
      {"a billion entries", 8, 1000000000u},
  };
  for (const Case& c : cases) {
    std::vector<char> blk = good;
    memcpy(blk.data() + c.off, &c.value, 4);
    auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(blk.data());
    EXPECT_LT(kor5_slow_block_get_length(sl), 1) << c.what;
    EXPECT_LT(kor5_slow_block_get_entries(sl), 0) << c.what;
    // Zero is the answer for an invalid block, but also for a valid empty one as below, so a
    // caller tells the two apart by the length.
    EXPECT_EQ(kor5_slow_block_get_first_time_s(sl), 0u) << c.what;
    EXPECT_EQ(kor5_slow_block_get_first_evid(sl), 0u) << c.what;
  }
  EXPECT_LT(kor5_slow_block_get_length(nullptr), 1);
  Kor5SlowBuilder empty;
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(const_cast<char*>(empty.finish().data()));
  // A header without entries is a valid block of 12 bytes; there is just no first entry to take a
  // time from.
  EXPECT_EQ(kor5_slow_block_get_length(sl), 12);
  EXPECT_EQ(kor5_slow_block_get_first_time_s(sl), 0u);
}

// --------------------------------------------------------------- lying blocks

struct Shape {
  const char* name;
  std::function<void(Kor5EventBuilder&)> add;
  size_t needed;  // payload bytes the decoders need
};

std::vector<Shape> shapes() {
  // These are static because the lambdas returned below use them after shapes() has ended. g takes
  // its data pointer from v, so v must be set up first.
  static std::vector<float> v = ramp(7);
  static kor5_image_ext_frame_head fh = [] {
    kor5_image_ext_frame_head h{};
    h.length = 5;
    return h;
  }();
  static const unsigned char px[5] = {1, 2, 3, 4, 5};
  static Kor5GSpectSub g = [] {
    Kor5GSpectSub s{};
    s.groups = 2;
    s.group_size = 3;
    s.data = v.data();
    return s;
  }();
  // The order matters: the cases for bad counts and offsets pick a shape by its index, so new
  // shapes belong at the end. The sizes add up from the layout: a waveform is a 4-byte count plus
  // 7 * 4; the generic spectrum is a count, a 24-byte subheader, 132 bytes of statistics and 6 * 4
  // of samples.
  return {
      {"float waveform", [](Kor5EventBuilder& b) { b.add_float_waveform("W", v.data(), 7); }, 32},
      {"scalar", [](Kor5EventBuilder& b) { b.add_scalar("S", 1.f); }, 4},
      {"int array",
       [](Kor5EventBuilder& b) {
         int iv[3] = {1, 2, 3};
         b.add_int_array("I", iv, 3);
       },
       16},
      {"spectrum", [](Kor5EventBuilder& b) { b.add_spectrum("SP", 0, 1, v.data(), 7); }, 16 + 28},
      {"roi",
       [](Kor5EventBuilder& b) {
         b.add_roi_spectrum("R", KOR5_BLOCK_IMG_ROI2, {{0, 1, v.data(), 4}, {0, 1, v.data(), 3}});
       },
       4 + 32 + 28},
      {"gspectrum", [](Kor5EventBuilder& b) { b.add_gspectrum("G", {g}); }, 4 + 24 + 132 + 24},
      {"image", [](Kor5EventBuilder& b) { b.add_image("C", fh, px); }, 105},
      {"update",
       [](Kor5EventBuilder& b) {
         b.add_update("U", {{"A", 1, 2, 3.f}, {"B", 1, 2, 3.f}});
       },
       4 + 2 * 92},
  };
}

TEST(Kor5LyingBlocks, EveryTruncationFailsWithoutReadingPastTheBlock) {
  for (const Shape& s : shapes()) {
    std::vector<char> blk = one_block(s.add);
    // The whole block must decode first, otherwise the failures below would prove nothing about
    // truncation.
    ASSERT_TRUE(decode_all(reinterpret_cast<Sub*>(blk.data()))) << s.name;
    // Starts with an empty payload. Smaller lengths have their own test, because the copy would
    // then be too short to hold the subheader.
    for (int32_t ldata = KOR5_SUBHEAD_SIZE; ldata < static_cast<int32_t>(blk.size()); ldata++) {
      ExactBlock e = exact(blk, ldata);
      bool ok = decode_all(e.sub());
      // Success is expected as soon as the needed bytes are there, even if trailing padding is cut
      // off. A scalar with ldata 271 has 3 of its 4 bytes and must fail.
      EXPECT_EQ(ok, static_cast<size_t>(ldata - KOR5_SUBHEAD_SIZE) >= s.needed)
          << s.name << " ldata " << ldata;
    }
  }
}

TEST(Kor5LyingBlocks, LdataBelowTheSubheaderFailsEverywhere) {
  for (const Shape& s : shapes()) {
    std::vector<char> blk = one_block(s.add);
    // 267 is one byte short of a subheader, and from the most negative value the subheader size
    // cannot be subtracted without overflow. The bytes stay at full size here, since a copy of
    // negative length cannot be made.
    for (int32_t ldata : {0, -1, -268, 267, static_cast<int32_t>(0x80000000u)}) {
      memcpy(blk.data() + offsetof(Sub, ldata), &ldata, 4);
      EXPECT_FALSE(decode_all(reinterpret_cast<Sub*>(blk.data()))) << s.name << " " << ldata;
    }
  }
}

// Overwrites the 32-bit word at payload offset `off` of a block.
void poke(std::vector<char>* blk, size_t off, int32_t v) {
  // The offset counts from the end of the subheader, and off + 4 must lie within the payload;
  // nothing checks it.
  memcpy(blk->data() + KOR5_SUBHEAD_SIZE + off, &v, 4);
}

TEST(Kor5LyingBlocks, CountsAndOffsetsThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    int shape;  // index into shapes()
    size_t off;
    // Several values are chosen so that a 32-bit product wraps to something small: 0x40000001
    // integers of 4 bytes would look like 4 bytes. Others miss narrowly: a waveform count of 8
    // needs 4 + 32 bytes where 32 exist, and an image length of 9 needs 109, beyond 105 even when
    // that is rounded up to 108.
    int32_t value;
  } cases[] = {
      {"waveform count negative", 0, 0, -1},
      {"waveform count huge", 0, 0, 0x7FFFFFFF},
      {"waveform count one too many", 0, 0, 8},
      {"int array count huge", 2, 0, 0x40000001},
      {"spectrum points negative", 3, 8, -3},
      {"spectrum points huge", 3, 8, 0x7FFFFFFF},
      {"roi count huge", 4, 0, 0x7FFFFFFF},
      {"roi points past the samples", 4, 4 + 16 + 8, 4},
      {"roi first past the samples", 4, 4 + 16 + 12, 0x7FFFFFFF},
      {"roi first negative", 4, 4 + 12, -1},
      {"gspectrum count huge", 5, 0, 0x10000000},
      {"gspectrum groups x size overflows", 5, 4 + 8, 0x10000},
      {"gspectrum size negative", 5, 4 + 12, -1},
      {"image length past the block", 6, offsetof(kor5_image_ext_frame_head, length), 6 + 3},
      {"image length negative", 6, offsetof(kor5_image_ext_frame_head, length), -1},
      {"update count one too many", 7, 0, 3},
      {"update count huge", 7, 0, 0x7FFFFFFF},
  };
  std::vector<Shape> sh = shapes();
  for (const Case& c : cases) {
    std::vector<char> blk = one_block(sh[c.shape].add);
    poke(&blk, c.off, c.value);
    // This case needs two words changed: 0x10000 groups of 0x10000 points make 2^32, which is zero
    // in 32 bits and would pass a check done after the multiplication.
    if (std::string(c.what) == "gspectrum groups x size overflows") poke(&blk, 4 + 12, 0x10000);
    ExactBlock e = exact(blk, static_cast<int32_t>(blk.size()));
    EXPECT_FALSE(decode_all(e.sub())) << c.what;
  }
}

TEST(Kor5LyingBlocks, NullSubheaderFailsEverywhere) {
  EXPECT_TRUE(get_spect_params_for_data_type_2010(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(get_pointer_to_data_2010(nullptr, 0), nullptr);
  EXPECT_TRUE(get_image_ext_params(nullptr, nullptr, nullptr, nullptr));
  // The count is 0 for a null block, where the getters around it report failure with true or a
  // null pointer.
  EXPECT_EQ(get_number_of_upd_channels_2010(nullptr), 0);
  EXPECT_TRUE(get_update_params(nullptr, 0, nullptr, nullptr, nullptr, nullptr));
}

TEST(Kor5LyingBlocks, MisalignedBlocksAreCopiedNotReadAsFloats) {
  std::vector<float> v = ramp(7);
  std::vector<char> wf =
      one_block([&](Kor5EventBuilder& b) { b.add_float_waveform("W", v.data(), 7); });
  std::vector<char> mem(wf.size() + 1);
  // One byte past an aligned start, no float of the block lies on a 4-byte boundary.
  memcpy(mem.data() + 1, wf.data(), wf.size());
  Sub* sub = reinterpret_cast<Sub*>(mem.data() + 1);
  EqData* out = nullptr;
  ASSERT_EQ(kor5_daq_to_eqdata(nullptr, nullptr, sub, &out, 1), 0);
  EXPECT_EQ(out->get_float_array(), nullptr);  // not aligned: no float pointer
  // Single values stay readable from a misaligned view; what is withheld is the direct array
  // pointer.
  EXPECT_FLOAT_EQ(out->get_float(6), v[6]);
  EqData copy;
  copy.copy_from(out);
  delete out;
  // The copy has storage of its own, which is aligned, so it can offer the array pointer that the
  // view could not.
  ASSERT_NE(copy.get_float_array(), nullptr);
  EXPECT_EQ(memcmp(copy.get_float_array(), v.data(), 28), 0);

  std::vector<char> sp =
      one_block([&](Kor5EventBuilder& b) { b.add_spectrum("S", 0, 1, v.data(), 7); });
  std::vector<char> mem2(sp.size() + 2);
  memcpy(mem2.data() + 2, sp.data(), sp.size());
  // This accessor has nothing but a pointer to return, so it gives null for a misaligned block.
  // Callers must treat null as a possible answer even when the parameters decode.
  EXPECT_EQ(get_pointer_to_data_2010(reinterpret_cast<Sub*>(mem2.data() + 2), 0), nullptr);
}

// --------------------------------------------------------------- builder

TEST(Kor5Builder, FixesLengthsAndCounts) {
  Kor5EventBuilder b;
  b.begin(123456, kT, KOR5_EV_HB, "SRV");
  b.add_scalar("A", 1.f);
  b.add_raw("RAW", "abc", 3);  // padded to 4
  const std::vector<char>& ev = b.finish();
  kor5_eventheader h;
  memcpy(&h, ev.data(), sizeof h);
  EXPECT_EQ(h.pattern, KOR5_EVENT_PATTERN);
  EXPECT_EQ(h.event_length, ev.size());
  EXPECT_EQ(ev.size(), 36u + 284 + (268 + 4) + (268 + 4));
  EXPECT_EQ(h.event_number, 123456u);
  EXPECT_EQ(h.event_time.timeup, kT.timeup);
  EXPECT_EQ(h.num_svr_block, 1);
  kor5_serv_block_head_2010 s;
  memcpy(&s, ev.data() + 36, sizeof s);
  EXPECT_EQ(s.nchan, 2);
  // ltotal covers the server block with its own header but not the 36-byte event header in front
  // of it.
  EXPECT_EQ(s.ltotal, static_cast<int32_t>(ev.size() - 36));
  EXPECT_EQ(s.mpulse, 123456);
  EXPECT_STREQ(s.server, "SRV");
  // Payload is counted before padding: 4 bytes of scalar and 3 of raw data.
  EXPECT_EQ(b.payload_bytes(), 7u);
  // finish may be called again. An explicit argument replaces the channel count in the header,
  // whatever was added, and leaves the size as it was, which lets a test make an event with a
  // false count.
  EXPECT_EQ(b.finish(9).size(), ev.size());
  memcpy(&s, b.bytes().data() + 36, sizeof s);
  EXPECT_EQ(s.nchan, 9);

  // begin drops the earlier event and its payload count, so one builder can be used again.
  b.begin(1, kT);
  EXPECT_EQ(b.finish().size(), 36u + 284);
  EXPECT_EQ(b.payload_bytes(), 0u);
}

TEST(Kor5Builder, WritesTypeWordsNamesAndExactBlocks) {
  Kor5EventBuilder b;
  b.begin(1, kT);
  // Longer than the name field: it must be cut to 255 characters so that the terminator still
  // fits.
  std::string longname(300, 'n');
  b.add_scalar(longname.c_str(), 1.f, 7, -5);
  // add_block writes what it is given: an unknown type, a false ldata of 1000 and 2 bytes without
  // padding. This is how a block whose length disagrees with its bytes can be made.
  b.add_block("X", 99, "ab", 2, 3, 1000);
  const std::vector<char>& ev = b.finish();
  Sub s;
  memcpy(&s, ev.data() + 36 + 284, sizeof s);
  EXPECT_EQ(strlen(s.chname), 255u);
  EXPECT_EQ(s.dtype, (7 << 16) | KOR5_BLOCK_SCALAR);
  EXPECT_EQ(s.error, -5);
  // The second block starts 272 bytes after the first, the true size of the scalar block.
  memcpy(&s, ev.data() + 36 + 284 + 272, sizeof s);
  EXPECT_STREQ(s.chname, "X");
  EXPECT_EQ(s.dtype, 99);
  EXPECT_EQ(s.error, 3);
  EXPECT_EQ(s.ldata, 1000);
  EXPECT_EQ(ev.size(), 36u + 284 + 272 + 268 + 2);
}

}  // namespace

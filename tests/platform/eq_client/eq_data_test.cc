// EqData: the typed container. Deep copies share nothing, the wire form
// round-trips every type and refuses every truncation, and large payload
// buffers are reused through the bounded free list.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eq_client.h"

namespace {

// Values rise by exactly one per element, ramp(10) running from 0.5 to 9.5, so a lost or shifted
// sample changes the value at its index. Even the largest ramp here, 256 * 1024 elements, stays
// exact in a float, which is why the tests can compare with EXPECT_EQ and need no tolerance.
std::vector<float> ramp(int n, float from = 0.5f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++) v[i] = from + static_cast<float>(i);
  return v;
}

// The result only borrows: it points into comment and into the vector's storage, so both must stay
// alive and the vector must not be resized until the setter has copied them. comment_len includes
// the terminating zero, so "PROFILE" gives 8.
SPECTRUM make_spectrum(char* comment, std::vector<float>* v) {
  SPECTRUM s{};
  s.comment.comment_len = static_cast<unsigned int>(strlen(comment) + 1);
  s.comment.comment_val = comment;
  s.tm = 1234;
  s.s_start = 1.5f;
  s.s_inc = 0.25f;
  s.status = 99;
  s.d_spect_array.d_spect_array_len = static_cast<unsigned int>(v->size());
  s.d_spect_array.d_spect_array_val = v->data();
  return s;
}

// Borrows comment and samples in the same way as make_spectrum. The samples are split into two
// groups, so v needs an even size: ramp(6) gives a group_size of 3 and ramp(8) gives 4.
GSPECTRUM make_gspectrum(char* comment, std::vector<float>* v) {
  GSPECTRUM g{};
  g.comment.comment_len = static_cast<unsigned int>(strlen(comment) + 1);
  g.comment.comment_val = comment;
  g.id = 7;
  g.tm = 4321;
  g.s_start = -1.f;
  g.s_inc = 2.f;
  g.status = 5;
  g.groups = 2;
  g.group_size = static_cast<int>(v->size() / 2);
  g.group_inc = 0.5f;
  g.stat_mask = 0xF0F0;
  // Each slot gets its own value, 0 to 34.5 here and 0 to -7 in the timing array, so a memcmp
  // after a copy also catches entries that moved to another slot.
  for (int i = 0; i < 24; i++) g.statistics[i] = static_cast<float>(i) * 1.5f;
  for (int i = 0; i < 8; i++) g.timing_param[i] = -i;
  g.d_gspect_array.d_gspect_array_len = static_cast<unsigned int>(v->size());
  g.d_gspect_array.d_gspect_array_val = v->data();
  return g;
}

// One filled container of each kind, with time, number and error.
struct Maker {
  // Printed with each failed expectation, as the loops run the same checks over every kind.
  const char* name;
  // Sets only the content. Time and number come from fill_common, and the error is left to the
  // test that wants one.
  std::function<void(EqData*)> fill;
};

// The order matters: two wire tests pick entries by position, 7 for "ustr" and 8 for "spectrum".
// Add new kinds at the end, or adjust those indexes too.
std::vector<Maker> makers() {
  return {
      {"null", [](EqData*) {}},
      {"int", [](EqData* d) { d->set_int(-17); }},
      {"float", [](EqData* d) { d->set_float(3.5f); }},
      {"double", [](EqData* d) { d->set_double(1e300); }},
      {"text", [](EqData* d) { d->set_xml("<DAQREQ a=\"1\"/>"); }},
      {"int array",
       [](EqData* d) {
         int v[3] = {1, -2, 3};
         d->set_int_array(v, 3);
       }},
      {"float array",
       [](EqData* d) {
         // 4096 floats are 16 KiB, the same size as kPooled below, so this entry also sends the
         // copy and wire tests through pooled buffers.
         std::vector<float> v = ramp(4096);
         d->set_float_array(v.data(), 4096);
       }},
      {"ustr",
       [](EqData* d) {
         d->set(1, 2.f, 3.f, 4, "CH:A", 0);
         // Index 1 is skipped on purpose. The array becomes three long with an untouched element
         // in the middle, and that gap has to survive copying and encoding as well.
         d->set(5, 6.f, 7.f, 8, "", 2);
       }},
      {"spectrum",
       [](EqData* d) {
         char c[] = "PROFILE";
         std::vector<float> v = ramp(10);
         SPECTRUM s = make_spectrum(c, &v);
         d->set_ts_spect(100, 250, 7, &s, 0);
         // Differs from element 0 in seconds, milliseconds and status, so a mix-up of the two
         // headers is visible. RoundTripKeepsValues expects exactly 101, 251 and 8 for this
         // element.
         d->set_ts_spect(101, 251, 8, &s, 1);
       }},
      {"gspectrum",
       [](EqData* d) {
         char c[] = "GSPEC";
         std::vector<float> v = ramp(6);
         GSPECTRUM g = make_gspectrum(c, &v);
         d->set_ts_gspect(200, 999, 65535, &g, 0);
       }},
      {"image",
       [](EqData* d) {
         std::vector<unsigned char> px(70000);
         // The cast keeps the low eight bits. As 7 is odd, the pattern repeats only after 256
         // bytes, so most misplaced blocks would not match. The 70000 bytes agree with the 350 by
         // 200 header.
         for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(i * 7);
         IMH h{};
         h.width = 350;
         h.height = 200;
         h.scale_x = 0.5f;
         h.length = 70000;
         d->set_image(px.data(), 70000, &h);
         d->set_image_comm("CAM1");
       }},
  };
}

// The init comes first so that a used container can be passed in, and the stamps come last so that
// no filler can disturb them. The number needs more than 32 bits, so cutting it to an int on the
// way would be noticed.
void fill_common(EqData* d, const Maker& m) {
  d->init();
  m.fill(d);
  d->time(1700000000, 123456);
  d->mpnum(0x1234567890LL);
}

// Serves as the equality test for whole containers: type, error, time, number and elements all go
// into the bytes, so two equal strings mean equal content without a comparison per type.
std::string wire(const EqData& d) {
  std::string s;
  d.encode(&s);
  return s;
}

// --------------------------------------------------------------- basics

TEST(EqData, StartsEmptyAndInitEmptiesAgain) {
  EqData d;
  // The first round checks a new container, the second the same one after it was filled and
  // cleared by init. Both must look alike.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(d.type(), DATA_NULL);
    EXPECT_EQ(d.length(), 0);
    EXPECT_EQ(d.error(), 0);
    EXPECT_STREQ(d.get_error_string(), "");
    EXPECT_STREQ(d.get_xml(), "");
    EXPECT_EQ(d.get_time_sec(), 0);
    EXPECT_EQ(d.get_mpnum(), 0);
    EXPECT_EQ(d.get_float_array(), nullptr);
    EXPECT_EQ(d.get_ustr(0), nullptr);
    EXPECT_EQ(d.get_spectrum(0), nullptr);
    EXPECT_EQ(d.get_image_header(), nullptr);
    EXPECT_EQ(d.get_float(0), 0.0f);
    // The temporary vector lives until the end of this statement, which is long enough because the
    // setter copies the samples before it returns.
    d.set_float_array(ramp(3).data(), 3);
    d.time(5, 6);
    d.mpnum(7);
    d.set_error(EQ_ERR_TIMEOUT, "no answer");
    EXPECT_STREQ(d.get_error_string(), "no answer");
    d.init();
  }
}

TEST(EqData, NumericAccessorsConvertAndBoundTheIndex) {
  EqData d;
  d.set_int(-3);
  EXPECT_EQ(d.type(), DATA_INT);
  EXPECT_EQ(d.length(), 1);
  EXPECT_EQ(d.get_float(0), -3.0f);
  // A scalar counts as an array of one, so index 1 is already out of range and reads as zero.
  EXPECT_EQ(d.get_int(1), 0);
  d.set_double(2.75);
  // The conversion cuts off the fraction, so 2.75 becomes 2 and is not rounded to 3.
  EXPECT_EQ(d.get_int(0), 2);
  EXPECT_EQ(d.get_double(0), 2.75);
  std::vector<float> v = ramp(5);
  d.set_float_array(v.data(), 5);
  EXPECT_EQ(d.type(), DATA_A_FLOAT);
  EXPECT_EQ(d.get_float(4), v[4]);
  EXPECT_EQ(d.get_float(5), 0.0f);
  EXPECT_EQ(d.get_float(-1), 0.0f);
  // The whole-array getters do not convert, unlike the element getters: a float array offers no
  // int pointer.
  EXPECT_EQ(d.get_int_array(), nullptr);
  // With an argument, length() resizes and returns the length that results. A refused request is
  // therefore recognised by getting the old length back.
  EXPECT_EQ(d.length(7), 7);
  EXPECT_EQ(d.get_float(4), v[4]);  // kept
  EXPECT_EQ(d.get_float(6), 0.0f);  // new elements zero
  EXPECT_EQ(d.length(2), 2);
  EXPECT_EQ(d.get_float(2), 0.0f);
}

TEST(EqData, TypeChangeDropsElementsButKeepsTimeAndNumber) {
  EqData d;
  d.time(10, 20);
  d.mpnum(30);
  // Writing index 3 into an empty container turns it into a text record array of four. The time
  // and number set before must survive this type change as well as the explicit one below.
  d.set(1, 2, 3, 4, "x", 3);
  EXPECT_EQ(d.length(), 4);
  d.set_type(DATA_A_USTR);  // same type: kept
  EXPECT_EQ(d.length(), 4);
  d.set_type(DATA_A_TS_SPECTRUM);
  EXPECT_EQ(d.length(), 0);
  EXPECT_EQ(d.get_ustr(3), nullptr);
  EXPECT_EQ(d.get_time_sec(), 10);
  EXPECT_EQ(d.get_time_usec(), 20u);
  EXPECT_EQ(d.get_mpnum(), 30);
}

TEST(EqData, RefusesLengthsNoContainerHas) {
  EqData d;
  d.set_type(DATA_A_TS_GSPECTRUM);
  // 65536 elements is the largest accepted length for this type. One more is refused and leaves
  // the array as it was, neither clipped nor emptied.
  EXPECT_EQ(d.length(65536), 65536);
  EXPECT_EQ(d.length(65537), 65536);
  EXPECT_EQ(d.length(0x7FFFFFFF), 65536);
  d.set(1, 1, 1, 1, "x", 65536);  // beyond the element limit: ignored
  // The refused call would have turned the container into a USTR array. The unchanged type shows
  // that the index is checked before anything is altered.
  EXPECT_EQ(d.type(), DATA_A_TS_GSPECTRUM);
  d.set_type(DATA_A_FLOAT);
  EXPECT_EQ(d.length(1 << 20), 1 << 20);
  // Plain number arrays have a higher limit than record arrays. This request is beyond it, so the
  // previous 1048576 elements stay.
  EXPECT_EQ(d.length((1 << 26) + 1), 1 << 20);
}

TEST(EqData, UstrElementsGrowTheArray) {
  EqData d;
  d.set(11, 1.5f, -2.f, 99, "NV:first", 0);
  d.set(12, 2.5f, -3.f, 100, "NV:third", 2);
  ASSERT_EQ(d.length(), 3);
  const USTR* u = d.get_ustr(2);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->i1_data, 12);
  EXPECT_EQ(u->f1_data, 2.5f);
  EXPECT_EQ(u->f2_data, -3.f);
  EXPECT_EQ(u->tm, 100);
  // This length leaves out the terminating zero, "NV:third" having eight characters, while
  // comment_len of the spectra counts it.
  EXPECT_EQ(u->str_data.str_data_len, 8u);
  EXPECT_STREQ(u->str_data.str_data_val, "NV:third");
  // Element 1 was created only to fill the gap. It reads as an empty text, whereas an index past
  // the end gives a null pointer.
  EXPECT_STREQ(d.get_string(1), "");
  EXPECT_STREQ(d.get_string(0), "NV:first");
  EXPECT_EQ(d.get_string(3), nullptr);
  d.set(0, 0, 0, 0, "ignored", -1);
  EXPECT_EQ(d.length(), 3);
}

TEST(EqData, SpectrumElementsCopyCommentSamplesAndHeader) {
  EqData d;
  char comment[] = "BPM_PROJ_X";
  std::vector<float> v = ramp(16);
  SPECTRUM s = make_spectrum(comment, &v);
  d.set_ts_spect(12, 1, 0xBEEF, &s, 1);
  // The caller's buffers are changed after the call. The old values expected below prove that text
  // and samples were copied and not merely referenced.
  comment[0] = 'X';
  v[0] = -100;
  ASSERT_EQ(d.length(), 2);
  EqTsHeader h{};
  const SPECTRUM* got = d.get_spectrum(1, &h);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(h.tsec, 12u);
  EXPECT_EQ(h.tmsec, 1);
  EXPECT_EQ(h.status, 0xBEEF);
  EXPECT_STREQ(got->comment.comment_val, "BPM_PROJ_X");
  EXPECT_EQ(got->comment.comment_len, 11u);
  EXPECT_EQ(got->tm, 1234);
  EXPECT_EQ(got->s_start, 1.5f);
  EXPECT_EQ(got->s_inc, 0.25f);
  EXPECT_EQ(got->status, 99u);
  ASSERT_EQ(got->d_spect_array.d_spect_array_len, 16u);
  EXPECT_EQ(got->d_spect_array.d_spect_array_val[0], 0.5f);
  EXPECT_EQ(got->d_spect_array.d_spect_array_val[15], 15.5f);
  // Writing index 1 also created element 0. It exists and has no samples, so the result is a valid
  // pointer and not null.
  const SPECTRUM* empty = d.get_spectrum(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->d_spect_array.d_spect_array_len, 0u);
  // Asking for the other spectrum kind gives null even though index 0 exists, because the getters
  // check the type before the index.
  EXPECT_EQ(d.get_gspectrum(0), nullptr);
}

TEST(EqData, GenericSpectrumKeepsStatisticsAndTiming) {
  EqData d;
  char comment[] = "G";
  std::vector<float> v = ramp(8);
  GSPECTRUM g = make_gspectrum(comment, &v);
  d.set_type(DATA_A_TS_GSPECTRUM);
  EXPECT_EQ(d.length(3), 3);
  d.set_ts_gspect(1, 2, 3, &g, 0);
  // Filling an element inside the array keeps the length. The setter only grows an array and never
  // cuts it down to index + 1.
  EXPECT_EQ(d.length(), 3);
  const GSPECTRUM* got = d.get_gspectrum(0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id, 7);
  EXPECT_EQ(got->groups, 2);
  EXPECT_EQ(got->group_size, 4);
  EXPECT_EQ(got->stat_mask, 0xF0F0u);
  EXPECT_EQ(memcmp(got->statistics, g.statistics, sizeof g.statistics), 0);
  EXPECT_EQ(memcmp(got->timing_param, g.timing_param, sizeof g.timing_param), 0);
  // 32 bytes are the eight float samples.
  EXPECT_EQ(memcmp(got->d_gspect_array.d_gspect_array_val, v.data(), 32), 0);
}

TEST(EqData, ImageBytesHeaderAndComment) {
  EqData d;
  std::vector<unsigned char> px = {1, 2, 3, 4, 5, 6};
  IMH h{};
  h.width = 3;
  h.height = 2;
  h.length = 6;
  d.set_image(px.data(), 6, &h);
  d.set_image_comm("CAM");
  px[0] = 200;
  EXPECT_EQ(d.type(), DATA_IMAGE);
  EXPECT_EQ(d.get_image_length(), 6);
  EXPECT_EQ(d.get_image_data()[0], 1);
  EXPECT_EQ(d.get_image_header()->width, 3);
  EXPECT_STREQ(d.get_image_comm(), "CAM");
  // Without data the stated length of 10 counts for nothing: the image ends up empty, and no bytes
  // are read through the null pointer.
  d.set_image(nullptr, 10, nullptr);
  EXPECT_EQ(d.get_image_length(), 0);
}

// Spectra of a few samples keep them in the element itself; growing the
// array moves the elements, and every sample must move with them.
TEST(EqData, SmallSpectraSurviveTheArrayGrowing) {
  EqData d;
  char comment[] = "S";
  // Sample counts cycle from 1 to 5 and every element starts at its own multiple of ten. Element
  // 7, for example, holds 70, 71 and 72, so samples left behind or swapped between elements are
  // recognised. Each call appends one element, giving the array many chances to move.
  for (int i = 0; i < 40; i++) {
    std::vector<float> v = ramp(1 + i % 5, static_cast<float>(i * 10));
    SPECTRUM s = make_spectrum(comment, &v);
    d.set_ts_spect(static_cast<unsigned>(i), 0, 0, &s, i);
  }
  // The copy is checked beside the original, since a pointer to samples stored inside an element
  // must lead into the copy's own element after copying.
  EqData c;
  c.copy_from(&d);
  for (const EqData* x : {&d, &c}) {
    for (int i = 0; i < 40; i++) {
      const SPECTRUM* got = x->get_spectrum(i);
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(got->d_spect_array.d_spect_array_len, static_cast<unsigned>(1 + i % 5));
      for (int k = 0; k < 1 + i % 5; k++)
        EXPECT_EQ(got->d_spect_array.d_spect_array_val[k], static_cast<float>(i * 10 + k))
            << "element " << i << " sample " << k;
    }
  }
}

// A container that was an image once and becomes one again, by type or by
// copy, shows the new header or zeros, never the old one.
TEST(EqData, ImageHeaderNeverOutlivesTheImage) {
  IMH h{};
  h.width = 640;
  h.length = 3;
  unsigned char px[3] = {1, 2, 3};
  IMH zero{};
  EqData d;
  d.set_image(px, 3, &h);
  d.set_int(5);
  EXPECT_EQ(d.get_image_header(), nullptr);
  // Coming back to the image type without new data has to present a zeroed header, not the width
  // of 640 set above.
  d.set_type(DATA_IMAGE);
  ASSERT_NE(d.get_image_header(), nullptr);
  EXPECT_EQ(memcmp(d.get_image_header(), &zero, sizeof zero), 0);

  EqData plain, img;
  img.set_image(px, 3, &h);
  // Prepares a source that is no longer an image but once was, so the copy below must not carry
  // its former header along either.
  plain.set_image(px, 3, &h);
  plain.init();
  img.copy_from(&plain);  // a former image takes a non-image
  img.set_type(DATA_IMAGE);
  EXPECT_EQ(memcmp(img.get_image_header(), &zero, sizeof zero), 0);
  // The opposite direction: this container never held an image, so the copy has to provide the
  // header as well as fill it.
  EqData again;
  again.set_float(1.f);
  d.set_image(px, 3, &h);
  again.copy_from(&d);
  ASSERT_NE(again.get_image_header(), nullptr);
  EXPECT_EQ(again.get_image_header()->width, 640);
}

TEST(EqData, ArrayViewsAreCheckedAndCopiedOut) {
  EqData d;
  std::vector<float> v = ramp(4);
  // True means refused. The four calls cover a record type, a negative count, a null pointer with
  // a count above zero, and a scalar type with two elements.
  EXPECT_TRUE(d.set_array_view(DATA_A_USTR, v.data(), 4));
  EXPECT_TRUE(d.set_array_view(DATA_A_FLOAT, v.data(), -1));
  EXPECT_TRUE(d.set_array_view(DATA_A_FLOAT, nullptr, 4));
  EXPECT_TRUE(d.set_array_view(DATA_FLOAT, v.data(), 2));
  ASSERT_FALSE(d.set_array_view(DATA_A_FLOAT, v.data(), 4));
  EXPECT_TRUE(d.is_view());
  // The view uses the caller's memory directly, so v must stay alive and keep its storage for as
  // long as d is a view.
  EXPECT_EQ(d.get_float_array(), v.data());
  EqData c;
  c.copy_from(&d);
  EXPECT_FALSE(c.is_view());
  // Changed through the vector: the copy keeps 1.5, while d still looks at this memory and takes
  // the -9 along when it grows.
  v[1] = -9;
  EXPECT_EQ(c.get_float(1), 1.5f);
  d.length(6);  // growing a view makes it a copy of its own
  EXPECT_FALSE(d.is_view());
  EXPECT_EQ(d.get_float(1), -9.f);
  EXPECT_EQ(d.get_float(5), 0.f);
}

// --------------------------------------------------------------- deep copy

// Whatever a container held before (any type, its elements, texts and
// error), a copy leaves exactly what the source holds.
TEST(EqData, CopyReplacesWhateverTheContainerHeld) {
  // Runs every kind over every other, 11 times 11 pairs, each with and without an error in the
  // source. Mistakes in clearing old content show up only for certain pairs.
  for (const Maker& m : makers()) {
    for (const Maker& old : makers()) {
      for (bool texts : {false, true}) {
        EqData src;
        fill_common(&src, m);
        EqData copy;
        fill_common(&copy, old);
        // The target has an error every time. When the source has none, the copy must remove this
        // text and not just skip an empty one.
        copy.set_error(EQ_ERR_SERVER, "old error");
        if (texts) src.set_error(EQ_ERR_DATA, "new error");
        copy.copy_from(&src);
        EXPECT_EQ(wire(copy), wire(src)) << old.name << " -> " << m.name << " " << texts;
        EXPECT_EQ(copy.payload_bytes(), src.payload_bytes()) << old.name << " -> " << m.name;
        EXPECT_EQ(copy.length(), src.length()) << old.name << " -> " << m.name;
        // Nothing of the old elements comes back when the copy later
        // becomes a list of another kind.
        for (int kind : {DATA_A_USTR, DATA_A_TS_SPECTRUM, DATA_A_TS_GSPECTRUM}) {
          // Setting the type a container already has keeps its elements, so the checks below would
          // not hold for the source's own kind.
          if (kind == src.type()) continue;
          // A new target per kind, because set_type drops the elements and would spoil the
          // container for the next check.
          EqData again;
          fill_common(&again, old);
          again.copy_from(&src);
          again.set_type(kind);
          EXPECT_EQ(again.get_ustr(0), nullptr) << old.name << " -> " << m.name << " " << kind;
          EXPECT_EQ(again.get_spectrum(0), nullptr) << old.name << " -> " << m.name << " " << kind;
          EXPECT_EQ(again.get_gspectrum(0), nullptr) << old.name << " -> " << m.name << " " << kind;
        }
      }
    }
  }
}

TEST(EqData, DeepCopySharesNothingWithItsSource) {
  for (const Maker& m : makers()) {
    // Held by pointer so that the source can be destroyed in the middle of the test while the copy
    // lives on.
    auto src = std::make_unique<EqData>();
    fill_common(src.get(), m);
    src->set_error(EQ_ERR_SERVER, "handler failed");
    std::string before = wire(*src);
    EqData copy;
    copy.set_float_array(ramp(100).data(), 100);  // old content must go
    copy.copy_from(src.get());
    EXPECT_EQ(wire(copy), before) << m.name;
    EXPECT_EQ(copy.error(), EQ_ERR_SERVER) << m.name;
    EXPECT_STREQ(copy.get_error_string(), "handler failed") << m.name;
    EXPECT_EQ(copy.payload_bytes(), src->payload_bytes()) << m.name;
    // The getter is null for kinds without float samples, and comparing two nulls would fail the
    // inequality for no reason.
    if (src->get_float_array() != nullptr) {
      EXPECT_NE(copy.get_float_array(), src->get_float_array()) << m.name;
    }
    if (src->get_image_data() != nullptr) {
      EXPECT_NE(copy.get_image_data(), src->get_image_data()) << m.name;
    }
    // Overwrite and destroy the source: the copy stays as it was.
    src->set_xml("changed");
    src.reset();
    // Compared with the bytes saved at the start. Any pointer the copy still shared would now lead
    // into freed or overwritten memory.
    EXPECT_EQ(wire(copy), before) << m.name;
  }
}

TEST(EqData, CopyFromItselfOrNull) {
  EqData d;
  d.set_xml("abc");
  // A copy that cleared its target first would lose the text here, as source and target are the
  // same object.
  d.copy_from(&d);
  EXPECT_STREQ(d.get_xml(), "abc");
  // A null source empties the container.
  d.copy_from(nullptr);
  EXPECT_EQ(d.type(), DATA_NULL);
}

// --------------------------------------------------------------- wire form

TEST(EqDataWire, RoundTripsEveryType) {
  for (const Maker& m : makers()) {
    EqData src;
    fill_common(&src, m);
    std::string w = wire(src);
    EqData dst;
    // Decoding must replace earlier content completely. A leftover text would appear when dst is
    // encoded again below.
    dst.set_xml("stale");
    ASSERT_FALSE(dst.decode(w.data(), w.size())) << m.name;
    EXPECT_EQ(dst.error(), 0) << m.name;
    EXPECT_EQ(dst.type(), src.type()) << m.name;
    EXPECT_EQ(dst.length(), src.length()) << m.name;
    EXPECT_EQ(dst.get_time_sec(), 1700000000) << m.name;
    EXPECT_EQ(dst.get_time_usec(), 123456u) << m.name;
    EXPECT_EQ(dst.get_mpnum(), 0x1234567890LL) << m.name;
    // Encoding the result again compares every element at once, so no kind needs its own list of
    // fields.
    EXPECT_EQ(wire(dst), w) << m.name;
  }
}

// The smallest element of each record type (no text, no samples) is what
// the element bound of the reader is measured against.
TEST(EqDataWire, BareElementsRoundTrip) {
  std::vector<Maker> bare = {
      {"ustr", [](EqData* d) { d->set(0, 0.f, 0.f, 0, "", 0); }},
      {"spectrum",
       [](EqData* d) {
         SPECTRUM s{};
         d->set_ts_spect(0, 0, 0, &s, 0);
       }},
      {"gspectrum",
       [](EqData* d) {
         GSPECTRUM g{};
         d->set_ts_gspect(0, 0, 0, &g, 0);
       }},
  };
  // Fills directly without fill_common, so time and number stay zero and the message is as small
  // as one element allows. A reader that assumed larger elements would refuse these valid
  // messages.
  for (const Maker& m : bare) {
    EqData d;
    m.fill(&d);
    ASSERT_EQ(d.length(), 1) << m.name;
    std::string w = wire(d);
    EqData back;
    EXPECT_FALSE(back.decode(w.data(), w.size())) << m.name;
    EXPECT_EQ(wire(back), w) << m.name;
  }
}

// Copying part of a container's own samples onto it moves them down.
TEST(EqData, OwnSamplesCopiedOntoItself) {
  EqData d;
  std::vector<float> v = ramp(6);
  d.set_float_array(v.data(), 6);
  // Source and target overlap by all but one float, and the source is the container's own buffer.
  // The samples have to be moved before that storage is given up or overwritten: 1.5 to 5.5 end up
  // at indexes 0 to 4.
  d.set_float_array(d.get_float_array() + 1, 5);
  ASSERT_EQ(d.length(), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(d.get_float(i), v[i + 1]) << i;
}

TEST(EqDataWire, RoundTripKeepsValues) {
  EqData src;
  fill_common(&src, makers()[8]);  // spectrum
  std::string w = wire(src);
  EqData dst;
  ASSERT_FALSE(dst.decode(w.data(), w.size()));
  EqTsHeader h{};
  const SPECTRUM* s = dst.get_spectrum(1, &h);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(h.tsec, 101u);
  EXPECT_EQ(h.tmsec, 251);
  EXPECT_EQ(h.status, 8);
  EXPECT_STREQ(s->comment.comment_val, "PROFILE");
  EXPECT_EQ(s->d_spect_array.d_spect_array_len, 10u);
  EXPECT_EQ(s->d_spect_array.d_spect_array_val[9], 9.5f);

  EqData err;
  // This container has an error and no data. It is decoded into dst, which still holds the
  // spectra, so reuse after a successful decode is covered too.
  err.set_error(EQ_ERR_PROPERTY, "no such property");
  w = wire(err);
  ASSERT_FALSE(dst.decode(w.data(), w.size()));
  EXPECT_EQ(dst.error(), EQ_ERR_PROPERTY);
  EXPECT_STREQ(dst.get_error_string(), "no such property");
}

TEST(EqDataWire, EveryTruncationAndTrailingByteIsRefused) {
  for (const Maker& m : makers()) {
    EqData src;
    fill_common(&src, m);
    std::string w = wire(src);
    // Large payloads: every prefix up to the samples, then a stride.
    size_t step = w.size() > 4096 ? 997 : 1;
    // The first 512 lengths are tried one by one, which covers the fixed fields at the front.
    // Beyond that, messages over 4096 bytes advance by 997 to keep the run short, and smaller ones
    // continue byte by byte.
    for (size_t n = 0; n < w.size(); n += (n < 512 ? 1 : step)) {
      // The prefix gets a block of its own. Passing w.data() with a shorter size would leave the
      // rest of the message right behind it, and a read past n would find plausible bytes.
      std::unique_ptr<char[]> exact(new char[n + 1]);
      memcpy(exact.get(), w.data(), n);
      EqData dst;
      EXPECT_TRUE(dst.decode(exact.get(), n)) << m.name << " " << n;
      // A refused message leaves a defined state: the data error is set and the type is null, so
      // no half-read elements remain.
      EXPECT_EQ(dst.error(), EQ_ERR_DATA) << m.name << " " << n;
      EXPECT_EQ(dst.type(), DATA_NULL) << m.name << " " << n;
    }
    // One extra zero byte: the reader must use up its input exactly, and being able to read
    // everything it needs is not enough.
    std::string longer = w + '\0';
    EqData dst;
    EXPECT_TRUE(dst.decode(longer.data(), longer.size())) << m.name;
  }
  EqData dst;
  EXPECT_TRUE(dst.decode(nullptr, 0));
}

TEST(EqDataWire, LyingCountsAndTypesAreRefused) {
  EqData src;
  fill_common(&src, makers()[7]);  // ustr, no error text, no text
  std::string w = wire(src);
  // magic, type, length, error, errtext(4), sec(8), usec, mpnum(8), text(4)
  const size_t len_off = 8, count_off = 4 * 4 + 4 + 8 + 4 + 8 + 4;
  struct Case {
    const char* what;
    size_t off;
    uint32_t value;
  } cases[] = {
      {"bad magic", 0, 0x12345678u},
      {"unknown type", 4, 9999},
      {"negative length", len_off, 0xFFFFFFFFu},
      {"count differs from length", count_off, 2},
      {"count huge", count_off, 0x7FFFFFFFu},
      {"error text longer than the input", 16, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    std::string bad = w;
    memcpy(&bad[c.off], &c.value, 4);
    // For the huge count the length field is changed as well, so the two agree and the refusal has
    // to come from the size of the count itself. The count of 2 is left to contradict the real
    // length of 3.
    if (c.off == count_off && c.value != 2) memcpy(&bad[len_off], &c.value, 4);
    EqData dst;
    EXPECT_TRUE(dst.decode(bad.data(), bad.size())) << c.what;
  }
}

// --------------------------------------------------------------- buffer pool

// A float array big enough to go through the free list.
constexpr int kBig = 256 * 1024;  // 1 MiB of floats

TEST(EqDataPool, ReleasedLargeBuffersAreReusedAndBounded) {
  // The free list belongs to the whole process, so buffers from earlier tests may still be in it.
  // Tests that count buffers have to empty it first.
  EqData::pool_trim();
  // Started at nonzero values, so the zeros expected below must have been written by pool_stats.
  size_t nbuf = 9, bytes = 9;
  EqData::pool_stats(&nbuf, &bytes);
  EXPECT_EQ(nbuf, 0u);
  EXPECT_EQ(bytes, 0u);
  std::vector<float> v = ramp(kBig);
  {
    EqData a;
    a.set_float_array(v.data(), kBig);
  }
  EqData::pool_stats(&nbuf, &bytes);
  EXPECT_EQ(nbuf, 1u);
  // Only a lower bound, since a buffer may be larger than the samples it was requested for.
  EXPECT_GE(bytes, kBig * sizeof(float));
  {
    EqData b;
    b.set_float_array(v.data(), kBig - 10);  // fits the pooled buffer
    EqData::pool_stats(&nbuf, nullptr);
    // The count falls from one to zero, which shows that the slightly smaller request took the
    // waiting buffer and did not allocate another.
    EXPECT_EQ(nbuf, 0u);
    EXPECT_EQ(b.get_float(kBig - 11), v[kBig - 11]);
    EqData small;
    small.set_float_array(v.data(), 100);  // small buffers never pooled
  }
  EqData::pool_stats(&nbuf, nullptr);
  EXPECT_EQ(nbuf, 1u);

  {
    // All hundred containers are alive together, so none can reuse the buffer of another. Their
    // end then releases 100 MiB at once, more than the list may keep.
    std::vector<std::unique_ptr<EqData>> many;
    for (int i = 0; i < 100; i++) {
      many.push_back(std::make_unique<EqData>());
      many.back()->set_float_array(v.data(), kBig);
    }
  }
  EqData::pool_stats(&nbuf, &bytes);
  EXPECT_LE(nbuf, 64u);
  EXPECT_LE(bytes, 64u << 20);
  // Rules out a list that meets its limits by keeping just a single buffer.
  EXPECT_GT(nbuf, 1u);
  EqData::pool_trim();
  EqData::pool_stats(&nbuf, &bytes);
  EXPECT_EQ(nbuf, 0u);
  EXPECT_EQ(bytes, 0u);
}

// The smallest float array whose buffer goes through the free list.
constexpr int kPooled = 4096;  // 16 KiB of floats

TEST(EqDataPool, HandsOutTheMostRecentlyReleasedBufferFirst) {
  EqData::pool_trim();
  std::vector<float> v = ramp(kPooled);
  // Kept for comparing addresses only. The containers that owned these buffers are gone when the
  // array is used.
  const float* released[3];
  {
    EqData a, b, c;
    a.set_float_array(v.data(), kPooled);
    b.set_float_array(v.data(), kPooled);
    c.set_float_array(v.data(), kPooled);
    released[0] = c.get_float_array();  // destroyed first: c, b, a
    released[1] = b.get_float_array();
    released[2] = a.get_float_array();
  }
  // All three are alive at once, so each must take a different buffer, and the order of the calls
  // shows the order in which the list hands them out.
  EqData x, y, z;
  x.set_float_array(v.data(), kPooled);
  y.set_float_array(v.data(), kPooled);
  z.set_float_array(v.data(), kPooled);
  EXPECT_EQ(x.get_float_array(), released[2]);
  EXPECT_EQ(y.get_float_array(), released[1]);
  EXPECT_EQ(z.get_float_array(), released[0]);
  EXPECT_EQ(z.get_float(kPooled - 1), v[kPooled - 1]);
  // Buffers handed out by the list must also start on a 64 byte boundary.
  for (const EqData* d : {&x, &y, &z})
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->get_float_array()) % 64, 0u);
}

TEST(EqDataPool, FullListMakesRoomForTheBuffersInUseNow) {
  EqData::pool_trim();
  std::vector<float> big = ramp(kBig);
  {
    std::vector<std::unique_ptr<EqData>> many;
    for (int i = 0; i < 100; i++) {
      many.push_back(std::make_unique<EqData>());
      many.back()->set_float_array(big.data(), kBig);
    }
  }
  size_t full = 0, full_bytes = 0;
  // The number that fits is measured, not assumed, so the test does not depend on which of the two
  // limits is reached first.
  EqData::pool_stats(&full, &full_bytes);
  ASSERT_GT(full, 1u);
  // A buffer of another size released into the full list takes the place
  // of the oldest ones and is there for the next container of its size.
  std::vector<float> v = ramp(kPooled);
  {
    EqData a;
    a.set_float_array(v.data(), kPooled);
  }
  size_t nbuf = 0, bytes = 0;
  EqData::pool_stats(&nbuf, &bytes);
  EXPECT_EQ(nbuf, full);
  // The count is unchanged but the bytes are fewer: a 1 MiB buffer went out and a 16 KiB one came
  // in. Had the small container borrowed a large buffer and returned it, the bytes would be equal.
  EXPECT_LT(bytes, full_bytes);
  EXPECT_LE(bytes, 64u << 20);
  EqData b;
  b.set_float_array(v.data(), kPooled);
  EqData::pool_stats(&nbuf, nullptr);
  EXPECT_EQ(nbuf, full - 1);
  EXPECT_EQ(b.get_float(kPooled - 1), v[kPooled - 1]);
  // b still owns its buffer here and releases it only after this call, so the list may hold one
  // buffer when the test ends.
  EqData::pool_trim();
}

TEST(EqDataPool, ReleasedStorageGoesToTheListAndTheContainerStaysUsable) {
  EqData::pool_trim();
  std::vector<float> v = ramp(kPooled);
  EqData a;
  a.set_float_array(v.data(), kPooled);
  a.set_error(3, "kept until released");
  a.release_storage();
  size_t nbuf = 0;
  EqData::pool_stats(&nbuf, nullptr);
  // The buffer is in the list although the container still exists. Without release_storage it
  // would get there only on destruction.
  EXPECT_EQ(nbuf, 1u);
  EXPECT_EQ(a.type(), DATA_NULL);
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(a.error(), 0);
  EXPECT_EQ(a.payload_bytes(), 0u);
  EXPECT_EQ(a.get_float_array(), nullptr);
  a.set_float_array(v.data(), kPooled);
  EqData::pool_stats(&nbuf, nullptr);
  // The container takes its former buffer out of the list again, so releasing costs no new
  // allocation on the next fill.
  EXPECT_EQ(nbuf, 0u);
  EXPECT_EQ(a.get_float(kPooled - 1), v[kPooled - 1]);
}

TEST(EqDataPool, RefilledContainerKeepsItsStorage) {
  std::vector<float> v = ramp(kBig);
  EqData d;
  d.set_float_array(v.data(), kBig);
  const float* p = d.get_float_array();
  v[0] = 42;
  d.set_float_array(v.data(), kBig);
  // A refill of the same size writes into the buffer already held. The changed first sample below
  // proves that new data was really copied there.
  EXPECT_EQ(d.get_float_array(), p);
  EXPECT_EQ(d.get_float(0), 42.f);
}

TEST(EqDataPool, ContainersOnSeveralThreadsShareTheListSafely) {
  EqData::pool_trim();
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes only its own element and the main thread reads
  // after the joins, so no lock is needed.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t, &bad] {
      // Every thread fills its images with its own number, 1 to 4. If two threads were handed the
      // same buffer, one could find the other's number in it.
      std::vector<unsigned char> px(1 << 20, static_cast<unsigned char>(t + 1));
      IMH h{};
      h.length = 1 << 20;
      for (int i = 0; i < 50; i++) {
        EqData d;
        d.set_image(px.data(), 1 << 20, &h);
        EqData c;
        c.copy_from(&d);
        // The last byte is checked because it is written at the very end of a copy, and d and c
        // are both alive here, so every round needs two buffers at once.
        if (c.get_image_data()[(1 << 20) - 1] != t + 1) bad[t]++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(bad[t], 0);
  size_t nbuf = 0, bytes = 0;
  EqData::pool_stats(&nbuf, &bytes);
  EXPECT_LE(nbuf, 64u);
  EXPECT_LE(bytes, 64u << 20);
}

}  // namespace

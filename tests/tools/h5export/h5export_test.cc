// The HDF5 writer: every container kind lands with its shape, type, values
// and attributes; shapes that change split; buffers stay one chunk deep;
// the file says complete only after a good end; bad paths are refused.
#include "h5export.h"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "eq_client.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

// Read-back helpers over the HDF5 C library (failures give empty results).
struct File {
  // Negative when the open failed, so tests check it first where a missing file would make later
  // results misleading, and the destructor closes only a valid id.
  hid_t id;
  explicit File(const std::string& p) : id(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
  ~File() {
    if (id >= 0) H5Fclose(id);
  }
  // H5Lexists gives a negative value on error, for instance when a parent group of the path is
  // missing; comparing with 0 makes that read as absent, not as true.
  bool exists(const std::string& path) const { return H5Lexists(id, path.c_str(), H5P_DEFAULT) > 0; }
  std::vector<hsize_t> dims(const std::string& path) const {
    hid_t d = H5Dopen2(id, path.c_str(), H5P_DEFAULT);
    hid_t s = H5Dget_space(d);
    // The rank is negative on an error and 0 for a scalar dataspace; both give an empty vector, so
    // a negative rank never becomes a huge size.
    std::vector<hsize_t> v(H5Sget_simple_extent_ndims(s) > 0 ? H5Sget_simple_extent_ndims(s) : 0);
    H5Sget_simple_extent_dims(s, v.data(), nullptr);
    H5Sclose(s);
    H5Dclose(d);
    return v;
  }
  // The dataset's stored type: class and size, e.g. {H5T_FLOAT, 4}.
  std::pair<H5T_class_t, size_t> type(const std::string& path) const {
    hid_t d = H5Dopen2(id, path.c_str(), H5P_DEFAULT);
    hid_t t = H5Dget_type(d);
    auto r = std::make_pair(H5Tget_class(t), H5Tget_size(t));
    H5Tclose(t);
    H5Dclose(d);
    return r;
  }
  template <typename T>
  std::vector<T> read(const std::string& path, hid_t mem) const {
    // Starting at 1 means an empty dims() result still asks for one element: a scalar reads
    // normally, and a dataset that could not be opened fails in H5Dread and comes back empty.
    size_t n = 1;
    for (hsize_t d : dims(path)) n *= d;
    std::vector<T> v(n);
    hid_t d = H5Dopen2(id, path.c_str(), H5P_DEFAULT);
    // A zero-length dimension makes n 0 and skips the read. Otherwise HDF5 converts from the
    // stored type to `mem`, so callers pick the memory type and check the stored one through
    // type().
    if (n && H5Dread(d, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) v.clear();
    H5Dclose(d);
    return v;
  }
  std::vector<float> floats(const std::string& p) const { return read<float>(p, H5T_NATIVE_FLOAT); }
  // Widens on read: 4-byte columns such as the status of PROF and 8-byte ones such as the event
  // times compare through the same vector type.
  std::vector<int64_t> ints(const std::string& p) const {
    return read<int64_t>(p, H5T_NATIVE_INT64);
  }
  // Gives a marker instead of failing, so an expectation prints whether the attribute was absent
  // or could not be read as a variable-length string.
  std::string text(const std::string& obj, const char* name) const {
    hid_t a = H5Aopen_by_name(id, obj.c_str(), name, H5P_DEFAULT, H5P_DEFAULT);
    if (a < 0) return "<none>";
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    H5Tset_cset(t, H5T_CSET_UTF8);
    char* s = nullptr;
    std::string r = H5Aread(a, t, &s) >= 0 && s ? s : "<unreadable>";
    // For a variable-length type H5Aread allocates the string itself, so it has to be released
    // through the library, and only after `r` has copied it.
    H5free_memory(s);
    H5Tclose(t);
    H5Aclose(a);
    return r;
  }
  double number(const std::string& obj, const char* name) const {
    hid_t a = H5Aopen_by_name(id, obj.c_str(), name, H5P_DEFAULT, H5P_DEFAULT);
    // Stays in place when the attribute is missing or the read fails; no test expects this number,
    // so either failure shows up as a mismatch.
    double v = -12345;
    if (a >= 0) H5Aread(a, H5T_NATIVE_DOUBLE, &v);
    if (a >= 0) H5Aclose(a);
    return v;
  }
};

// Seconds and microseconds. The file holds them as one count of microseconds: at(1010, 250) is
// expected back as 1010000250.
time_stamp at(uint32_t s, uint32_t us) { return time_stamp{s, us}; }

// Containers of every kind, their values a function of the event number.
struct Record {
  // `entries` points into these members and into `slow`, so a Record must stay alive during the
  // write() that uses it, and a copy's entries would still point at the original.
  EqData scalar, dbl, wave, ints, prof, gspec, namval, upd, image;
  std::vector<char> slow;
  std::vector<H5xEntry> entries;

  // `wave_len` changes the shape of `wave` alone; every other container keeps its shape from event
  // to event, so only WF can split.
  explicit Record(uint32_t ev, int wave_len = 8) {
    scalar.set_float(ev * 0.5f);
    dbl.set_double(ev * 0.25);
    std::vector<float> w(wave_len);
    for (int k = 0; k < wave_len; k++) w[k] = ev + k;
    wave.set_float_array(w.data(), wave_len);
    int iv[3] = {static_cast<int>(ev), -1, 7};
    ints.set_int_array(iv, 3);
    // Two subchannels each. The values differ by 100 between them, so a mix-up shows: for event
    // 12, element 3 is 15 in the first and 115 in the second.
    for (int sub = 0; sub < 2; sub++) {
      std::vector<float> p(4);
      for (int k = 0; k < 4; k++) p[k] = sub * 100.0f + k + ev;
      SPECTRUM s{};
      // The first subchannel has no name and is expected under the channel's own, PROF; the second
      // is expected as a top-level group ROI_Y. The GSPECTRUM carries no name, and its subchannels
      // are expected as GS[0] and GS[1].
      std::string name = sub ? "ROI_Y" : "";
      s.comment.comment_len = static_cast<unsigned>(name.size());
      // `s` and `g` only point at `name` and `p`, which end with each pass of the loop, so both
      // set calls have to stay inside it.
      s.comment.comment_val = const_cast<char*>(name.c_str());
      s.s_start = 1.5f;
      s.s_inc = 0.25f;
      s.status = ev + sub;
      s.d_spect_array.d_spect_array_len = 4;
      s.d_spect_array.d_spect_array_val = p.data();
      prof.set_ts_spect(ev, 0, 0, &s, sub);
      GSPECTRUM g{};
      g.s_start = 0;
      g.s_inc = 2;
      g.groups = 2;
      g.group_size = 2;
      g.group_inc = 10;
      g.stat_mask = 3;
      g.status = 9;
      g.d_gspect_array.d_gspect_array_len = 4;
      g.d_gspect_array.d_gspect_array_val = p.data();
      gspec.set_ts_gspect(ev, 0, 0, &g, sub);
    }
    // One container with two names, which the file shows as two groups, MAG:Q1 and MAG:Q2. The
    // second number of each call is what the tests read back as the status.
    namval.set(0, ev * 2.0f, 1.0f, 0, "MAG:Q1", 0);
    namval.set(0, ev * 3.0f, 0.0f, 0, "MAG:Q2", 1);
    upd.set(0, ev * 4.0f, 2.0f, 1700000000 + ev, "VAC.P1", 0);
    std::vector<uint16_t> px(3 * 2);
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint16_t>(ev * 10 + i);
    IMH h{};
    h.width = 3;
    h.height = 2;
    h.bpp = 2;
    h.frame = ev;
    // 12 is the size in bytes: 3 x 2 pixels of 2 bytes. Pixel i of event ev is ev * 10 + i, row by
    // row.
    image.set_image(reinterpret_cast<unsigned char*>(px.data()), 12, &h);
    Kor5SlowBuilder b;
    b.begin();
    // The slow value has its own event number and time, unlike those of the record that carries
    // it, so the test can tell which of the two was stored.
    b.add({"TEMP/1", at(100 + ev, 5), ev + 1000, ev * 0.125f});
    slow = b.finish();
    auto add = [&](const char* n, int dtype, const EqData* d) {
      H5xEntry e;
      e.name = n;
      e.dtype = dtype;
      e.data = d;
      entries.push_back(e);
    };
    add("S", 0, &scalar);
    add("D", 0, &dbl);
    add("WF", 0, &wave);
    add("TRIG", 0, &ints);
    add("PROF", 0, &prof);
    add("GS", 0, &gspec);
    add("NV", 0, &namval);
    // The one entry added with a dtype other than 0; its group is expected to be of kind "update"
    // and to hold value_time, while MAG:Q1 is of kind "value".
    add("UPD", KOR5_UPD_BLOCK_2010, &upd);
    add("IMG", 0, &image);
    // A slow block comes as raw bytes through `slow` instead of an EqData through `data`, so it
    // does not go through add().
    H5xEntry s;
    s.name = "SLOWBLOCK";
    s.slow = slow.data();
    entries.push_back(s);
  }
};

TEST(H5Export, EveryKindLandsWithShapeTypeValuesAndAttributes) {
  aftest::TempDir dir;
  const std::string path = dir.file("all.h5");
  {
    H5Export w;
    ASSERT_TRUE(w.create(path, false)) << w.error();
    // The last field lists subchannel names; ROI_Y is there so that its group gets the units given
    // for PROF.
    w.set_descriptions({{"WF", "MV/m", "cavity probe", {}}, {"PROF", "counts", "", {"ROI_Y"}}});
    for (uint32_t ev = 10; ev < 13; ev++) {
      Record r(ev);
      ASSERT_TRUE(w.write(ev, at(1000 + ev, 250), r.entries.data(), r.entries.size()))
          << w.error();
    }
    ASSERT_TRUE(w.finish(true, ""));
  }
  File f(path);
  ASSERT_GE(f.id, 0);
  EXPECT_EQ("complete", f.text("/", "status"));
  EXPECT_EQ((std::vector<int64_t>{10, 11, 12}), f.ints("S/event"));
  EXPECT_EQ((std::vector<int64_t>{1010000250, 1011000250, 1012000250}), f.ints("S/time"));
  EXPECT_NE(std::string::npos, f.text("S/time", "units").find("microseconds since 1970"));

  // The first dimension is the three events written. An image row is height by width, so 3 x 2
  // pixels give {3, 2, 3}.
  struct Case {
    const char* path;
    std::vector<hsize_t> dims;
    H5T_class_t cls;
    size_t size;
  } cases[] = {
      {"S/values", {3}, H5T_FLOAT, 4},          {"D/values", {3}, H5T_FLOAT, 8},
      {"WF/values", {3, 8}, H5T_FLOAT, 4},      {"TRIG/values", {3, 3}, H5T_INTEGER, 4},
      {"PROF/values", {3, 4}, H5T_FLOAT, 4},    {"ROI_Y/values", {3, 4}, H5T_FLOAT, 4},
      {"PROF/status", {3}, H5T_INTEGER, 4},     {"GS[0]/values", {3, 4}, H5T_FLOAT, 4},
      {"GS[1]/values", {3, 4}, H5T_FLOAT, 4},   {"MAG:Q1/values", {3}, H5T_FLOAT, 4},
      {"MAG:Q2/status", {3}, H5T_FLOAT, 4},     {"VAC.P1/value_time", {3}, H5T_INTEGER, 8},
      {"IMG/values", {3, 2, 3}, H5T_INTEGER, 2}, {"IMG/frame", {3}, H5T_INTEGER, 4},
      {"slow/TEMP%2F1/values", {3}, H5T_FLOAT, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(f.exists(c.path));
    EXPECT_EQ(c.dims, f.dims(c.path));
    EXPECT_EQ(c.cls, f.type(c.path).first);
    EXPECT_EQ(c.size, f.type(c.path).second);
  }
  EXPECT_EQ((std::vector<float>{5, 5.5, 6}), f.floats("S/values"));
  std::vector<float> wf = f.floats("WF/values");
  // Values come back flattened in row order: row 1 is event 11, and its element 7 is 11 + 7 = 18.
  EXPECT_EQ(11 + 7, wf[8 + 7]);
  const std::vector<int64_t> trig = f.ints("TRIG/values");
  ASSERT_EQ(9u, trig.size());
  EXPECT_EQ((std::vector<int64_t>{12, -1, 7}), std::vector<int64_t>(trig.begin() + 6, trig.end()));
  // Index 11 is row 2, element 3 (2 * 4 + 3): event 12 in the second subchannel, 100 + 3 + 12 =
  // 115.
  EXPECT_EQ(112 + 3, f.floats("ROI_Y/values")[11]);
  EXPECT_EQ((std::vector<int64_t>{11, 12, 13}), f.ints("ROI_Y/status"));
  EXPECT_EQ(36, f.floats("MAG:Q2/values")[2]);
  EXPECT_EQ(1700000011, f.ints("VAC.P1/value_time")[1]);
  EXPECT_EQ(2.0f, f.floats("VAC.P1/status")[0]);
  std::vector<int64_t> px = f.read<int64_t>("IMG/values", H5T_NATIVE_INT64);
  ASSERT_EQ(18u, px.size());
  EXPECT_EQ(125, px[6 * 2 + 5]) << "event 12, row 1, column 2";
  EXPECT_EQ((std::vector<int64_t>{1010, 1011, 1012}), f.ints("slow/TEMP%2F1/event"));
  EXPECT_EQ((std::vector<int64_t>{110000005, 111000005, 112000005}),
            f.ints("slow/TEMP%2F1/time"));

  EXPECT_EQ("waveform", f.text("WF", "kind"));
  EXPECT_EQ("MV/m", f.text("WF", "units"));
  EXPECT_EQ("cavity probe", f.text("WF", "description"));
  EXPECT_EQ("counts", f.text("ROI_Y", "units")) << "a subchannel takes its channel's units";
  EXPECT_EQ(1.5, f.number("PROF", "start"));
  EXPECT_EQ(0.25, f.number("ROI_Y", "inc"));
  EXPECT_EQ(2, f.number("GS[1]", "groups"));
  EXPECT_EQ(10, f.number("GS[1]", "group_inc"));
  EXPECT_EQ(3, f.number("IMG", "width"));
  EXPECT_EQ(2, f.number("IMG", "height"));
  EXPECT_EQ(2, f.number("IMG", "bpp"));
  EXPECT_EQ("update", f.text("VAC.P1", "kind"));
  EXPECT_EQ("value", f.text("MAG:Q1", "kind"));
  // The link name has its slash escaped, since HDF5 would take it as a path separator; the
  // attribute keeps the real channel name.
  EXPECT_EQ("TEMP/1", f.text("slow/TEMP%2F1", "channel"));
}

TEST(H5Export, ChannelWhoseLengthChangesIsSplitIntoNumberedGroups) {
  aftest::TempDir dir;
  const std::string path = dir.file("split.h5");
  {
    H5Export w;
    ASSERT_TRUE(w.create(path, false)) << w.error();
    // Event 3 returns to the first length and must join WF again instead of opening a new group;
    // the empty array of event 4 is a shape of its own, stored as one row of width 0.
    const int lens[] = {8, 8, 4, 8, 0};
    for (uint32_t ev = 0; ev < 5; ev++) {
      Record r(ev, lens[ev]);
      // Writes WF alone; index 2 depends on the order of the add() calls in Record.
      ASSERT_TRUE(w.write(ev, at(1, 0), &r.entries[2], 1)) << w.error();
    }
    ASSERT_TRUE(w.finish(true, ""));
  }
  File f(path);
  EXPECT_EQ((std::vector<hsize_t>{3, 8}), f.dims("WF/values"));
  EXPECT_EQ((std::vector<int64_t>{0, 1, 3}), f.ints("WF/event"));
  EXPECT_EQ((std::vector<hsize_t>{1, 4}), f.dims("WF#2/values"));
  EXPECT_EQ((std::vector<int64_t>{2}), f.ints("WF#2/event"));
  EXPECT_EQ((std::vector<hsize_t>{1, 0}), f.dims("WF#3/values"));
  EXPECT_EQ("WF", f.text("WF#3", "channel"));
  EXPECT_EQ(3, f.number("WF#3", "part"));
}

TEST(H5Export, BuffersHoldAtMostOneChunkPerDatasetWhateverTheRange) {
  aftest::TempDir dir;
  H5xOptions o;
  // A small chunk makes the bound tight: it is 50 datasets x 16 KiB, 819200 bytes, against 8192000
  // bytes of waveform, so a writer that kept the whole range would fail.
  o.chunk_bytes = 16 * 1024;
  o.compression = H5X_NONE;
  H5Export w;
  ASSERT_TRUE(w.create(dir.file("big.h5"), false, o)) << w.error();
  const int kLen = 1024;  // 4 KiB rows: four to a chunk
  const int kEvents = 2000;
  for (uint32_t ev = 0; ev < kEvents; ev++) {
    Record r(ev, kLen);
    ASSERT_TRUE(w.write(ev, at(ev, 0), r.entries.data(), r.entries.size())) << w.error();
  }
  // Taken before finish(), while the writer still has the file open.
  const H5xStats s = w.stats();
  // 8 MB of waveform went through; what is held is bounded by a chunk of
  // each of the file's datasets.
  EXPECT_GT(s.value_bytes, static_cast<uint64_t>(kEvents) * kLen * 4);
  const uint64_t datasets = 14 * 3 + 8;  // groups x (event, time, values) + extras
  EXPECT_LE(s.max_buffered_bytes, datasets * o.chunk_bytes);
  ASSERT_TRUE(w.finish(true, ""));
  File f(dir.file("big.h5"));
  EXPECT_EQ((std::vector<hsize_t>{kEvents, kLen}), f.dims("WF/values"));
  // The last element is event 1999 at index 1023, so the tail of the data has to be on disk after
  // finish() although `w` still exists.
  EXPECT_EQ(1999.0f + 1023, f.floats("WF/values").back());
}

TEST(H5Export, StatsCountEachRowOnceWhicheverWayItCame) {
  aftest::TempDir dir;
  H5Export w;
  ASSERT_TRUE(w.create(dir.file("stats.h5"), false)) << w.error();
  for (uint32_t ev = 0; ev < 3; ev++) {
    Record r(ev);
    ASSERT_TRUE(w.write(ev, at(1, ev), r.entries.data(), r.entries.size())) << w.error();
  }
  H5xStats s = w.stats();
  EXPECT_EQ(3u, s.records);
  ASSERT_GT(s.groups, 10u);
  EXPECT_EQ(3 * s.groups, s.rows) << "each record gives every group one row";
  const int64_t ev[2] = {5, 6}, t_us[2] = {7, 8};
  const float v[2] = {1, 2};
  // Whole columns at once: the arrays are only pointed at, and each must hold `rows` elements.
  H5xRows cols;
  cols.name = "COLS";
  cols.kind = "scalar";
  cols.rows = 2;
  cols.event = ev;
  cols.time_us = t_us;
  cols.values = v;
  ASSERT_TRUE(w.append_rows(cols)) << w.error();
  // Saved because `s` is overwritten by the next stats() call. COLS adds one group and two rows to
  // the earlier three rows per group.
  const uint64_t groups_before = s.groups;
  s = w.stats();
  EXPECT_EQ(groups_before + 1, s.groups);
  EXPECT_EQ(3 * groups_before + 2, s.rows);
  // The three records written plus the two appended rows, each of which counts as a record.
  EXPECT_EQ(5u, s.records);
  ASSERT_TRUE(w.finish(true, ""));
}

TEST(H5Export, FileEndedWithoutSuccessSaysIncompleteAndWhy) {
  aftest::TempDir dir;
  struct Case {
    const char* what;
    bool finish_complete;
    bool call_finish;
    // In the second case nothing passes this text to the writer; it is what the file must say by
    // itself when the writer is destroyed without finish().
    std::string reason;
  } cases[] = {
      {"failed fetch", false, true, "the stream broke"},
      {"writer dropped before the end", false, false, "closed before the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(std::string(c.what) + ".h5");
    {
      H5Export w;
      ASSERT_TRUE(w.create(path, false)) << w.error();
      Record r(1);
      ASSERT_TRUE(w.write(1, at(5, 0), r.entries.data(), r.entries.size()));
      if (c.call_finish) {
        // finish() returns false here even though it closes the file, because the fetch was not
        // complete; the true given next must not turn the status to complete.
        EXPECT_FALSE(w.finish(c.finish_complete, c.reason));
        EXPECT_FALSE(w.finish(true, "")) << "a second finish changes nothing";
      }
    }
    // Opened only after the block above has destroyed the writer, which is what ends the file in
    // the second case.
    File f(path);
    ASSERT_GE(f.id, 0);
    EXPECT_EQ("incomplete", f.text("/", "status"));
    EXPECT_NE(std::string::npos, f.text("/", "status_reason").find(c.reason));
    EXPECT_EQ((std::vector<int64_t>{1}), f.ints("S/event")) << "what arrived is kept";
  }
}

TEST(H5Export, ExistingFileIsKeptWithoutForceAndReplacedWithIt) {
  aftest::TempDir dir;
  const std::string path = dir.write("old.h5", "not hdf5, keep me");
  {
    H5Export w;
    EXPECT_FALSE(w.create(path, false));
    EXPECT_NE(std::string::npos, w.error().find("exists")) << w.error();
    EXPECT_EQ(std::string::npos, w.error().find('\n'));
    // After a refused create() the writer accepts nothing, not even a record without entries.
    EXPECT_FALSE(w.write(1, at(1, 0), nullptr, 0));
  }
  FILE* fp = fopen(path.c_str(), "r");
  char b[64] = {0};
  ASSERT_NE(nullptr, fp);
  // Reading one byte less than the zeroed buffer keeps a terminator for the string comparison.
  EXPECT_GT(fread(b, 1, sizeof b - 1, fp), 0u);
  fclose(fp);
  EXPECT_STREQ("not hdf5, keep me", b);
  // A fresh writer with force set replaces the file even though its old content is not HDF5.
  H5Export w;
  ASSERT_TRUE(w.create(path, true)) << w.error();
  EXPECT_TRUE(w.finish(true, ""));
  File f(path);
  EXPECT_EQ("complete", f.text("/", "status"));
}

TEST(H5Export, UnwritablePathsFailWithOneLine) {
  aftest::TempDir dir;
  const std::string file = dir.write("plain", "x");
  // /dev/full already exists, so it needs force to get past the check for an existing file and
  // reach the write that fails. The second path uses a plain file as a directory.
  struct Case {
    std::string path;
    bool force;
    const char* says;
  } cases[] = {
      {dir.file("no/such/dir/x.h5"), false, "No such file or directory"},
      {file + "/x.h5", false, "Not a directory"},
      {"/dev/full", true, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    H5Export w;
    EXPECT_FALSE(w.create(c.path, c.force));
    EXPECT_TRUE(w.failed());
    EXPECT_NE(std::string::npos, w.error().find(c.says)) << w.error();
    EXPECT_NE(std::string::npos, w.error().find(c.path)) << w.error();
    EXPECT_EQ(std::string::npos, w.error().find('\n'));
    // Asking for a complete end cannot succeed once create() has failed.
    EXPECT_FALSE(w.finish(true, ""));
  }
}

TEST(H5Export, ChannelNamesHdf5CannotHoldAreEscaped) {
  // The percent sign is escaped too, so a channel really named "A%2FB" cannot collide with "A/B".
  // A lone "." means the current group in HDF5, while a dot inside a name is harmless. "slow" is
  // changed only at the top level, where that group holds the slow channels.
  struct Case {
    const char* name;
    bool top;
    const char* link;
  } cases[] = {
      {"A/B", true, "A%2FB"}, {"50%", true, "50%25"}, {".", true, "%2E"},
      {"", true, "%00"},      {"slow", true, "%73low"}, {"slow", false, "slow"},
      {"BPM.X", true, "BPM.X"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.link, h5x_link_name(c.name, c.top)) << c.name;
}

}  // namespace

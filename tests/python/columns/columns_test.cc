// Rows of the columns a fetch fills: padding of rows of another shape (also
// in reused memory), growth past the reservation, the time range.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "_columns.h"
#include "eq_data_cache.h"

namespace {

using afpy::Collector;
using afpy::Column;
using afpy::MapBuffer;

// A record of the cache with entries made here, freed with it.
struct Rec {
  eq_data_cache_record r;
  Rec(uint32_t ev, uint32_t sec, uint32_t usec = 0) {
    r.time = time_stamp{sec, usec};
    r.event_number = ev;
    r.flags = 0;
  }
  ~Rec() {
    for (eq_data_cache_entry* e : r.entry) EqEventStore::free_entry(e);
  }
  EqData* add(const char* name) {
    auto* e = new eq_data_cache_entry;
    memset(e->name, 0, sizeof e->name);
    strncpy(e->name, name, sizeof e->name - 1);
    e->data = new EqData_dtype{nullptr, new EqData, 0, 0};
    r.entry.push_back(e);
    return e->data->data;
  }
};

Column* find(Collector& c, const std::string& name) {
  for (auto& col : c.columns())
    if (col->name == name) return col.get();
  return nullptr;
}

// Leaves a kept mapping full of 0xFF bytes for the next buffer to take.
// Each is made while the earlier ones are still held, so that none is
// taken from the pool by the next.
std::vector<std::unique_ptr<MapBuffer>> dirty;
void leave_dirty_mapping(size_t bytes) {
  dirty.emplace_back(new MapBuffer);
  dirty.back()->reserve(bytes);
  memset(dirty.back()->grow(bytes), 0xFF, bytes);
}
void release_dirty_mappings() { dirty.clear(); }

TEST(Columns, ShorterAndLongerWaveformRowsArePaddedWithZerosInReusedMemory) {
  MapBuffer::release_pool();
  // 16384 rows: event numbers and times 128 KiB each, 4 floats a row 256
  // KiB, 6 floats a row 384 KiB once the column widens; all from kept
  // mappings full of old bytes.
  for (size_t kib : {128, 128, 256, 384}) leave_dirty_mapping(kib << 10);
  release_dirty_mappings();
  Collector col(16384, 0, 0);
  const std::vector<std::vector<float>> rows = {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {11, 12, 13}};
  for (size_t i = 0; i < rows.size(); i++) {
    Rec r(static_cast<uint32_t>(i + 1), 100);
    r.add("WF")->set_float_array(rows[i].data(), static_cast<int>(rows[i].size()));
    ASSERT_TRUE(col.add_record(&r.r));
  }
  Column* c = find(col, "WF");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rows, 3u);
  ASSERT_EQ(c->shape, std::vector<size_t>{6});
  const float* v = reinterpret_cast<const float*>(c->values.data());
  const float want[3][6] = {{1, 2, 3, 4, 0, 0}, {5, 6, 7, 8, 9, 10}, {11, 12, 13, 0, 0, 0}};
  for (int i = 0; i < 3; i++)
    for (int k = 0; k < 6; k++) EXPECT_EQ(v[i * 6 + k], want[i][k]) << "row " << i << " sample " << k;
  const int64_t* ev = reinterpret_cast<const int64_t*>(c->event.data());
  EXPECT_EQ(ev[0], 1);
  EXPECT_EQ(ev[2], 3);
  MapBuffer::release_pool();
}

TEST(Columns, ImageOfAnotherSizeKeepsEachLineInPlace) {
  Collector col(4, 0, 0);
  auto image = [&](uint32_t ev, int w, int h, unsigned char base) {
    std::vector<unsigned char> px(static_cast<size_t>(w * h));
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(base + i);
    IMH hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.width = w;
    hdr.height = h;
    hdr.bpp = 1;
    hdr.length = w * h;
    Rec r(ev, 100);
    r.add("CAM")->set_image(px.data(), w * h, &hdr);
    ASSERT_TRUE(col.add_record(&r.r));
  };
  image(1, 2, 2, 10);  // [[10, 11], [12, 13]]
  image(2, 3, 3, 20);  // 3 x 3: the column widens
  image(3, 2, 1, 30);  // [[30, 31]]
  Column* c = find(col, "CAM");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->shape, (std::vector<size_t>{3, 3}));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c->values.data());
  const unsigned char want[3][9] = {{10, 11, 0, 12, 13, 0, 0, 0, 0},
                                    {20, 21, 22, 23, 24, 25, 26, 27, 28},
                                    {30, 31, 0, 0, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 3; i++)
    for (int k = 0; k < 9; k++) EXPECT_EQ(p[i * 9 + k], want[i][k]) << "image " << i << " byte " << k;
}

TEST(Columns, RowsBeyondTheReservationAreAllKept) {
  Collector col(1, 0, 0);
  const int n = 100000;
  for (int i = 0; i < n; i++) {
    Rec r(static_cast<uint32_t>(i), 100);
    r.add("X")->set_float(static_cast<float>(i) * 0.5f);
    col.add_record(&r.r);
  }
  Column* c = find(col, "X");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rows, static_cast<size_t>(n));
  const float* v = reinterpret_cast<const float*>(c->values.data());
  for (int i = 0; i < n; i += 997) EXPECT_EQ(v[i], static_cast<float>(i) * 0.5f);
  EXPECT_EQ(v[n - 1], static_cast<float>(n - 1) * 0.5f);
}

TEST(Columns, RecordsOutsideTheTimeRangeAreDropped) {
  // [100.25 s, 101.5 s)
  Collector col(8, 100250000, 101500000);
  const uint32_t sec[] = {100, 100, 101, 101, 102};
  const uint32_t usec[] = {0, 250000, 0, 500000, 0};
  std::vector<bool> kept;
  for (int i = 0; i < 5; i++) {
    Rec r(static_cast<uint32_t>(i), sec[i], usec[i]);
    r.add("X")->set_float(1.0f);
    kept.push_back(col.add_record(&r.r));
  }
  EXPECT_EQ(kept, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(col.records(), 2u);
  ASSERT_NE(find(col, "X"), nullptr);
  EXPECT_EQ(find(col, "X")->rows, 2u);
}

}  // namespace

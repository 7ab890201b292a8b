// The framing of the stream as a function over bytes: every split of the
// input gives the same frames, faults are found in order and stick.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "stream_port.h"
#include "test_support.h"

namespace {

// A frame of `len` bytes with the given pattern; the bytes after the two
// words are a function of `seed` so that a mix-up of frames shows.
std::string make_frame(uint32_t pattern, uint32_t len, uint32_t seed, bool swap = false) {
  std::string f(len, '\0');
  for (uint32_t i = 8; i < len; ++i) f[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
  uint32_t p = swap ? __builtin_bswap32(pattern) : pattern;
  uint32_t l = swap ? __builtin_bswap32(len) : len;
  memcpy(&f[0], &p, 4);
  memcpy(&f[4], &l, 4);
  return f;
}

// Several frames of every kind, of lengths that leave later frames off the
// 8-byte boundary in the stream.
std::vector<std::string> sample_frames(bool swap = false) {
  return {
      make_frame(KOR5_EVENT_PATTERN, 36, 1, swap),      // header only
      make_frame(KOR5_SLOW_PATTERN, 12, 2, swap),       // header only
      make_frame(KOR5_EVENT_PATTERN, 597, 3, swap),     // odd length
      make_frame(KOR5_CLIENT_PATTERN, 40, 4, swap),     // client message
      make_frame(KOR5_SLOW_PATTERN, 133, 5, swap),      // slow block with a body
      make_frame(KOR5_EVENT_PATTERN, 70001, 6, swap),   // larger than a read
      make_frame(KOR5_CLIENT_PATTERN, 40, 7, swap),     // client message
      make_frame(KOR5_EVENT_PATTERN, 41, 8, swap),      // odd, small
      make_frame(KOR5_EVENT_PATTERN, 300000, 9, swap),  // more than the buffer
      make_frame(KOR5_SLOW_PATTERN, 16, 10, swap),
  };
}

std::string concat(const std::vector<std::string>& frames) {
  std::string s;
  for (const auto& f : frames) s += f;
  return s;
}

// Takes every ready frame out of `fr`, checking its alignment.
int drain(StreamFramer& fr, std::vector<std::string>* out) {
  for (;;) {
    int r = fr.next();
    if (r != SP_OK) return r;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fr.frame()) % 8, 0u) << "frame " << out->size();
    out->emplace_back(fr.frame(), fr.frame_len());
  }
}

// Reads `input` the way the socket loop does: into write_ptr() in reads of
// at most `chunk` bytes.
std::vector<std::string> read_in_chunks(StreamFramer& fr, const std::string& input, size_t chunk) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < input.size()) {
    EXPECT_EQ(drain(fr, &out), SP_NOTHING);
    size_t room = 0;
    char* w = fr.write_ptr(&room);
    if (w == nullptr || room == 0) {
      ADD_FAILURE() << "no room at " << pos;
      break;
    }
    size_t n = std::min({room, chunk, input.size() - pos});
    memcpy(w, input.data() + pos, n);
    EXPECT_EQ(fr.commit(n), SP_OK);
    pos += n;
  }
  EXPECT_EQ(drain(fr, &out), SP_NOTHING);
  return out;
}

TEST(StreamFramer, EverySplitInTwoGivesTheSameFrames) {
  const std::vector<std::string> frames = sample_frames();
  const std::string input = concat(frames);
  // Every split point of the small frames at the front, and a stride
  // through the large ones (all of them would take minutes).
  std::vector<size_t> cuts;
  for (size_t i = 0; i <= 2000; ++i) cuts.push_back(i);
  for (size_t i = 2000; i <= input.size(); i += 997) cuts.push_back(i);
  cuts.push_back(input.size() - 1);
  for (size_t cut : cuts) {
    StreamFramer fr;
    std::vector<std::string> out;
    ASSERT_EQ(fr.feed(input.data(), cut), SP_OK);
    ASSERT_EQ(drain(fr, &out), SP_NOTHING);
    ASSERT_EQ(fr.feed(input.data() + cut, input.size() - cut), SP_OK);
    ASSERT_EQ(drain(fr, &out), SP_NOTHING);
    ASSERT_EQ(out, frames) << "split at " << cut;
    EXPECT_EQ(fr.buffered(), 0u);
  }
}

TEST(StreamFramer, EverySplitOfSmallFramesInThree) {
  std::vector<std::string> frames = sample_frames();
  frames.resize(5);  // the small ones only: every pair of cuts
  const std::string input = concat(frames);
  StreamFramer fr;
  for (size_t a = 0; a <= input.size(); ++a) {
    for (size_t b = a; b <= input.size(); b += 3) {
      fr.reset();
      std::vector<std::string> out;
      fr.feed(input.data(), a);
      drain(fr, &out);
      fr.feed(input.data() + a, b - a);
      drain(fr, &out);
      fr.feed(input.data() + b, input.size() - b);
      ASSERT_EQ(drain(fr, &out), SP_NOTHING);
      ASSERT_EQ(out, frames) << "cuts at " << a << " and " << b;
    }
  }
}

TEST(StreamFramer, ByteByByte) {
  const std::vector<std::string> frames = sample_frames();
  const std::string input = concat(frames);
  StreamFramer fr;
  std::vector<std::string> out;
  for (size_t i = 0; i < input.size(); ++i) {
    ASSERT_EQ(fr.feed(&input[i], 1), SP_OK);
    ASSERT_EQ(drain(fr, &out), SP_NOTHING);
  }
  EXPECT_EQ(out, frames);
}

TEST(StreamFramer, ReadsIntoItsOwnBufferInChunksOfAnySize) {
  const std::vector<std::string> frames = sample_frames();
  const std::string input = concat(frames);
  for (size_t chunk : {1ul, 3ul, 8ul, 35ul, 4096ul, 65536ul, 1ul << 20}) {
    StreamFramer fr;
    EXPECT_EQ(read_in_chunks(fr, input, chunk), frames) << "chunk " << chunk;
  }
}

TEST(StreamFramer, SwapReadsTheWordsReversed) {
  const std::vector<std::string> frames = sample_frames(true);
  const std::string input = concat(frames);
  StreamFramer fr;
  fr.set_swap(true);
  EXPECT_EQ(read_in_chunks(fr, input, 5000), frames);
  // Without the flag the same bytes are a fault: the event pattern reversed
  // is the client pattern, with a length word far over the bound.
  StreamFramer plain;
  plain.feed(input.data(), input.size());
  EXPECT_EQ(plain.next(), SP_ERR_FRAME);
}

// A large frame goes into the framer's buffer once: after its header the
// room offered is exactly the rest of the frame, contiguous behind what was
// read, and the frame handed out is where the bytes were read to. A second
// frame of that size reuses the same buffer.
TEST(StreamFramer, LargeFrameIsReadInPlace) {
  const size_t len = 3u << 20;
  const std::string f1 = make_frame(KOR5_EVENT_PATTERN, len, 1);
  const std::string f2 = make_frame(KOR5_EVENT_PATTERN, len, 2);
  StreamFramer fr;
  const char* base[2] = {nullptr, nullptr};
  int k = 0;
  for (const std::string* f : {&f1, &f2}) {
    size_t room = 0;
    char* w = fr.write_ptr(&room);
    ASSERT_NE(w, nullptr);
    ASSERT_GE(room, 64u);
    memcpy(w, f->data(), 64);
    ASSERT_EQ(fr.commit(64), SP_OK);
    ASSERT_EQ(fr.next(), SP_NOTHING);
    size_t pos = 64;
    char* start = nullptr;
    int reads = 0;
    while (pos < len) {
      ASSERT_LT(++reads, 200);
      char* p = fr.write_ptr(&room);
      ASSERT_NE(p, nullptr);
      if (start == nullptr) start = p - pos;  // the partial frame may move once, to the front
      ASSERT_EQ(p, start + pos) << "read position jumped at " << pos;
      ASSERT_LE(room, len - pos) << "reads past the frame's end";
      size_t n = std::min<size_t>(room, 256 * 1024);
      memcpy(p, f->data() + pos, n);
      ASSERT_EQ(fr.commit(n), SP_OK);
      pos += n;
    }
    ASSERT_EQ(fr.next(), SP_OK);
    EXPECT_EQ(fr.frame(), start);
    ASSERT_EQ(fr.frame_len(), len);
    EXPECT_EQ(memcmp(fr.frame(), f->data(), len), 0);
    base[k++] = start;
  }
  EXPECT_EQ(base[0], base[1]) << "the buffer of the first large frame was not reused";
}

// next_in_place hands out the complete frames that lie on the boundary
// where they are, and stops at one that next() would have to copy; no
// later take moves the bytes of a frame taken in place.
TEST(StreamFramer, InPlaceTakesLeaveEveryFrameWhereItIs) {
  const std::vector<std::string> frames = sample_frames();
  const std::string input = concat(frames);
  StreamFramer fr;
  ASSERT_EQ(fr.feed(input.data(), input.size()), SP_OK);
  // Fed at once into an empty framer: each frame lies at its offset.
  std::vector<std::pair<const char*, size_t>> in_place;
  size_t at = 0, copied = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    const bool aligned = at % 8 == 0;
    int r = fr.next_in_place();
    if (aligned) {
      ASSERT_EQ(r, SP_OK);
      in_place.emplace_back(fr.frame(), fr.frame_len());
    } else {
      ASSERT_EQ(r, SP_NOTHING) << "an off-boundary frame came in place";
      EXPECT_EQ(fr.frame(), nullptr);
      EXPECT_EQ(fr.buffered(), input.size() - at);  // nothing was taken
      ASSERT_EQ(fr.next(), SP_OK);                  // copied to the boundary
      copied++;
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fr.frame()) % 8, 0u);
    EXPECT_TRUE(std::string(fr.frame(), fr.frame_len()) == frames[i]);
    at += frames[i].size();
  }
  EXPECT_EQ(fr.next_in_place(), SP_NOTHING);
  EXPECT_GT(in_place.size(), 1u);
  EXPECT_GT(copied, 1u);
  size_t k = 0;
  at = 0;
  for (size_t i = 0; i < frames.size(); at += frames[i].size(), i++) {
    if (at % 8 != 0) continue;
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::string(in_place[k].first, in_place[k].second) == frames[i]);
    k++;
  }
}

TEST(StreamFramer, InPlaceTakeWaitsForAWholeFrameAndReportsFaults) {
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 64, 1);
  StreamFramer fr;
  ASSERT_EQ(fr.feed(f.data(), 40), SP_OK);
  EXPECT_EQ(fr.next_in_place(), SP_NOTHING);
  ASSERT_EQ(fr.feed(f.data() + 40, f.size() - 40), SP_OK);
  const std::string bad = make_frame(0x12345678u, 64, 2);
  ASSERT_EQ(fr.feed(bad.data(), bad.size()), SP_OK);
  ASSERT_EQ(fr.next_in_place(), SP_OK);
  EXPECT_TRUE(std::string(fr.frame(), fr.frame_len()) == f);
  EXPECT_EQ(fr.next_in_place(), SP_ERR_PATTERN);
  EXPECT_EQ(fr.next(), SP_ERR_PATTERN);  // sticky for both
}

TEST(StreamFramer, CommitBeyondTheRoomIsRefused) {
  StreamFramer fr;
  size_t room = 0;
  ASSERT_NE(fr.write_ptr(&room), nullptr);
  EXPECT_EQ(fr.commit(room + 1), SP_ERR_FRAME);
  EXPECT_EQ(fr.buffered(), 0u);
  EXPECT_EQ(fr.commit(room), SP_OK);
  EXPECT_EQ(fr.buffered(), room);
}

struct FaultCase {
  const char* name;
  std::string bad;  // what follows two good frames
  int code;
};

std::string header_only(uint32_t pattern, uint32_t len) {
  std::string f(8, '\0');
  memcpy(&f[0], &pattern, 4);
  memcpy(&f[4], &len, 4);
  return f;
}

TEST(StreamFramer, FaultsAreFoundInOrderAndStick) {
  const size_t bound = 100000;
  const std::vector<FaultCase> cases = {
      {"unknown pattern", "garbage! and more garbage", SP_ERR_PATTERN},
      {"unknown pattern, 4 bytes", std::string("\x01\x02\x03\x04", 4), SP_ERR_PATTERN},
      {"event shorter than its header", header_only(KOR5_EVENT_PATTERN, 35), SP_ERR_FRAME},
      {"client message shorter than its header", header_only(KOR5_CLIENT_PATTERN, 20),
       SP_ERR_FRAME},
      {"slow block shorter than its header", header_only(KOR5_SLOW_PATTERN, 11), SP_ERR_FRAME},
      {"zero length", header_only(KOR5_EVENT_PATTERN, 0), SP_ERR_FRAME},
      {"one byte over the bound", header_only(KOR5_EVENT_PATTERN, bound + 1), SP_ERR_FRAME},
      {"largest length word", header_only(KOR5_SLOW_PATTERN, 0xFFFFFFFFu), SP_ERR_FRAME},
  };
  const std::string good = make_frame(KOR5_EVENT_PATTERN, 100, 1) +
                           make_frame(KOR5_EVENT_PATTERN, bound, 2);  // exactly the bound
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFramer fr(bound);
    const std::string input = good + c.bad + make_frame(KOR5_EVENT_PATTERN, 50, 3);
    ASSERT_EQ(fr.feed(input.data(), input.size()), SP_OK);  // no look-ahead
    std::vector<std::string> out;
    EXPECT_EQ(drain(fr, &out), c.code);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(fr.next(), c.code);
    EXPECT_EQ(fr.feed("x", 1), c.code);
    size_t room = 1;
    EXPECT_EQ(fr.write_ptr(&room), nullptr);
    EXPECT_EQ(room, 0u);
    fr.reset();
    const std::string again = make_frame(KOR5_SLOW_PATTERN, 20, 4);
    ASSERT_EQ(fr.feed(again.data(), again.size()), SP_OK);
    ASSERT_EQ(fr.next(), SP_OK);
    EXPECT_EQ(std::string(fr.frame(), fr.frame_len()), again);
  }
}

TEST(StreamFramer, FaultIsSeenAsSoonAsTheHeaderShowsIt) {
  StreamFramer fr(1000);
  const std::string h = header_only(KOR5_EVENT_PATTERN, 5000);
  fr.feed(h.data(), 7);
  EXPECT_EQ(fr.next(), SP_NOTHING);
  fr.feed(h.data() + 7, 1);
  EXPECT_EQ(fr.next(), SP_ERR_FRAME);
}

TEST(StreamFramer, BoundComesFromTheEnvironment) {
  struct {
    const char* value;
    size_t bound;
  } cases[] = {
      {"4096", 4096}, {"8K", 8192}, {"1M", 1u << 20}, {"junk", 256u << 20}, {nullptr, 256u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    aftest::ScopedEnv env("STREAMPORT_MAX_FRAME", c.value);
    StreamFramer fr;
    // A header is enough to see the bound; no need for the bytes.
    std::string at = header_only(KOR5_EVENT_PATTERN, static_cast<uint32_t>(c.bound));
    std::string over = header_only(KOR5_EVENT_PATTERN, static_cast<uint32_t>(c.bound + 1));
    fr.feed(at.data(), at.size());
    EXPECT_EQ(fr.next(), SP_NOTHING);
    fr.reset();
    fr.feed(over.data(), over.size());
    EXPECT_EQ(fr.next(), SP_ERR_FRAME);
  }
  // The constructor's bound wins over the environment.
  aftest::ScopedEnv env("STREAMPORT_MAX_FRAME", "100");
  StreamFramer fr(200);
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 200, 1);
  fr.feed(f.data(), f.size());
  EXPECT_EQ(fr.next(), SP_OK);
}

}  // namespace

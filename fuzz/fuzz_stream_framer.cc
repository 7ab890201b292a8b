// The stream transport's framing over any bytes and any split of them.
//
// Input: a control byte (bits 0-2: the frame bound; bit 3: byte-reversed
// length words; bit 4: feed through write_ptr/commit instead of feed), a
// seed byte for the split, then the stream's bytes. The bytes are framed
// twice, in one piece and in pieces of pseudo-random sizes; both must give
// the same frames and the same ending. Every frame must carry its own
// length, a known pattern, at least its header and at most the bound; a
// fault must stay.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "stream_port.h"

namespace {

const size_t kBounds[8] = {64, 100, 4096, 65536, 1u << 20, 40, 36, 12};

uint32_t load(const char* p, bool swap) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return swap ? __builtin_bswap32(w) : w;
}

struct Outcome {
  std::vector<std::string> frames;
  int end = SP_NOTHING;  // SP_NOTHING, or the fault the framing ended with
  size_t buffered = 0;
};

void drain(StreamFramer* f, size_t bound, bool swap, Outcome* o) {
  for (int guard = 0; guard < 1000000; guard++) {
    int r = f->next();
    if (r == SP_NOTHING) return;
    if (r != SP_OK) {
      o->end = r;
      FUZZ_CHECK(r == SP_ERR_FRAME || r == SP_ERR_PATTERN || r == SP_ERR_NOMEM);
      // The fault is sticky.
      FUZZ_CHECK(f->next() == r);
      FUZZ_CHECK(f->frame() == nullptr);
      return;
    }
    size_t n = f->frame_len();
    const char* p = f->frame();
    FUZZ_CHECK(p != nullptr && n >= 8 && n <= bound);
    FUZZ_CHECK(load(p + 4, swap) == n);
    uint32_t pat = load(p, swap);
    FUZZ_CHECK(pat == KOR5_EVENT_PATTERN || pat == KOR5_CLIENT_PATTERN || pat == KOR5_SLOW_PATTERN);
    FUZZ_CHECK(n >= (pat == KOR5_SLOW_PATTERN ? sizeof(kor5_daq_slow_data_header)
                                              : sizeof(kor5_eventheader)));
    // Frames are aligned for the header records read in place.
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(p) % 4 == 0);
    o->frames.emplace_back(p, n);
  }
  FUZZ_CHECK(!"the framer returned frames without end");
}

void run(const char* p, size_t n, size_t bound, bool swap, bool direct, uint32_t seed, bool split,
         Outcome* o) {
  StreamFramer f(bound);
  f.set_swap(swap);
  size_t pos = 0;
  uint32_t x = seed * 2654435761u + 1;
  while (pos < n && o->end == SP_NOTHING) {
    size_t c = n - pos;
    if (split) {
      x = x * 1103515245u + 12345u;
      c = 1 + (x >> 16) % 97;
      if ((x & 0x7) == 0) c = 1;
      if (c > n - pos) c = n - pos;
    }
    if (direct) {
      size_t room = 0;
      char* w = f.write_ptr(&room);
      if (w == nullptr) {
        // Only a fault or no memory stops the framer taking bytes.
        int r = f.next();
        FUZZ_CHECK(r != SP_OK && r != SP_NOTHING);
        o->end = r;
        break;
      }
      FUZZ_CHECK(room > 0);
      if (c > room) c = room;
      memcpy(w, p + pos, c);
      FUZZ_CHECK(f.commit(c) == SP_OK);
    } else {
      int r = f.feed(p + pos, c);
      FUZZ_CHECK(r == SP_OK || r == SP_ERR_FRAME || r == SP_ERR_PATTERN || r == SP_ERR_NOMEM);
    }
    pos += c;
    drain(&f, bound, swap, o);
  }
  if (o->end == SP_NOTHING) o->buffered = f.buffered();
  // After a reset the framer starts over.
  f.reset();
  FUZZ_CHECK(f.buffered() == 0 && f.next() == SP_NOTHING);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t ctl = in.byte();
  uint8_t seed = in.byte();
  size_t bound = kBounds[ctl & 7];
  bool swap = (ctl & 8) != 0;
  bool direct = (ctl & 16) != 0;
  const char* p = reinterpret_cast<const char*>(in.data());
  Outcome whole, pieces;
  run(p, in.size(), bound, swap, direct, seed, false, &whole);
  run(p, in.size(), bound, swap, direct, seed, true, &pieces);
  FUZZ_CHECK(whole.frames == pieces.frames);
  FUZZ_CHECK(whole.end == pieces.end);
  FUZZ_CHECK(whole.buffered == pieces.buffered);
  return 0;
}

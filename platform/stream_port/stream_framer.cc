// Framing of the event stream as a function over bytes: no sockets here, so
// that a test can feed any split of its input.
//
// One linear buffer holds the bytes not yet returned, [head, tail). A frame
// is returned as a pointer into that buffer, so a frame that the socket
// delivered whole is never copied again. When a frame is still incomplete,
// write_ptr() makes room for the whole of it behind its first byte (moving
// the partial frame to the front once, growing the buffer to the frame's
// length if needed), so that the rest is read straight into place.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "stream_port.h"
#include "stream_port_private.h"

namespace {

// Frames start on this boundary so that the header structs (and 8-byte
// fields a payload decoder may read in place) can be used directly.
constexpr size_t kAlign = 8;
constexpr size_t kInitialCap = 256 * 1024;
constexpr size_t kGrowStep = 64 * 1024;
// Below this much free space behind the data a read is hardly worth its
// system call: the partial frame is moved to the front first.
constexpr size_t kMinRoom = 16 * 1024;
constexpr size_t kDefaultMaxFrame = 256u * 1024 * 1024;

size_t round_up(size_t n, size_t step) { return (n + step - 1) / step * step; }

}  // namespace

namespace sp_detail {

size_t min_frame_for_pattern(uint32_t pattern) {
  switch (pattern) {
    case KOR5_EVENT_PATTERN:
    case KOR5_CLIENT_PATTERN:
      return KOR5_EVHEAD_SIZE;
    case KOR5_SLOW_PATTERN:
      return sizeof(kor5_daq_slow_data_header);
    default:
      return 0;
  }
}

size_t max_frame_from_env() {
  const char* s = getenv("STREAMPORT_MAX_FRAME");
  if (s == nullptr || *s == '\0') return kDefaultMaxFrame;
  // strtoull takes "-1" as the largest number: a negative bound is no bound.
  if (strchr(s, '-') != nullptr) return kDefaultMaxFrame;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s || v == 0) return kDefaultMaxFrame;
  unsigned long long mul = 1;
  switch (*end) {
    case '\0':
      break;
    case 'k':
    case 'K':
      mul = 1024ull;
      ++end;
      break;
    case 'm':
    case 'M':
      mul = 1024ull * 1024;
      ++end;
      break;
    case 'g':
    case 'G':
      mul = 1024ull * 1024 * 1024;
      ++end;
      break;
    default:
      return kDefaultMaxFrame;
  }
  if (*end != '\0') return kDefaultMaxFrame;
  // The length word is 32 bits wide: no frame can be longer than that.
  if (v > UINT32_MAX / mul) return UINT32_MAX;
  return static_cast<size_t>(v * mul);
}

int env_ms(const char* name, int def) {
  return static_cast<int>(kor5util::env_number(name, 0, 24L * 3600 * 1000, def));
}

int64_t now_ms() { return kor5util::now_ms(); }

}  // namespace sp_detail

struct StreamFramer::Impl {
  size_t max_frame = kDefaultMaxFrame;
  bool swap = false;
  int fault = SP_OK;  // first framing fault; sticky until reset()

  char* buf = nullptr;  // malloc'ed, so aligned for kAlign
  size_t cap = 0;
  size_t head = 0;  // first byte not yet returned
  size_t tail = 0;  // end of the bytes held

  // Holds a complete frame that starts off the alignment boundary.
  char* scratch = nullptr;
  size_t scratch_cap = 0;

  const char* frame = nullptr;
  size_t frame_len = 0;
  size_t last_room = 0;  // what the last write_ptr() offered

  // Length of the frame at head: SP_OK and *len, SP_NOTHING while its
  // header is incomplete, or the (now sticky) fault.
  int peek(size_t* len) {
    size_t avail = tail - head;
    if (avail < 4) return SP_NOTHING;
    uint32_t pattern = sp_detail::load_word(buf + head, swap);
    size_t min_len = sp_detail::min_frame_for_pattern(pattern);
    if (min_len == 0) return fault = SP_ERR_PATTERN;
    if (avail < 8) return SP_NOTHING;
    size_t n = sp_detail::load_word(buf + head + 4, swap);
    if (n < min_len || n > max_frame) return fault = SP_ERR_FRAME;
    *len = n;
    return SP_OK;
  }

  // The frame at head, if complete: in place when it starts on the
  // boundary, else (only with `may_copy`) copied to the scratch buffer.
  int take(bool may_copy) {
    frame = nullptr;
    frame_len = 0;
    if (fault != SP_OK) return fault;
    size_t len = 0;
    int r = peek(&len);
    if (r != SP_OK) return r;
    if (tail - head < len) return SP_NOTHING;
    char* p = buf + head;
    if (reinterpret_cast<uintptr_t>(p) % kAlign != 0) {
      if (!may_copy) return SP_NOTHING;
      if (scratch_cap < len) {
        size_t ncap = round_up(len, kGrowStep);
        char* ns = static_cast<char*>(realloc(scratch, ncap));
        if (ns == nullptr) return fault = SP_ERR_NOMEM;
        scratch = ns;
        scratch_cap = ncap;
      }
      memcpy(scratch, p, len);
      p = scratch;
    }
    frame = p;
    frame_len = len;
    head += len;
    return SP_OK;
  }

  bool grow(size_t want, bool exact) {
    size_t ncap = round_up(want < kInitialCap ? kInitialCap : want, kGrowStep);
    // Growth for a known frame is exact, so later reads do not run past
    // the frame's end; growth for fed bytes is geometric.
    if (!exact && ncap < 2 * cap) ncap = 2 * cap;
    char* nb = static_cast<char*>(realloc(buf, ncap));
    if (nb == nullptr) return false;
    buf = nb;
    cap = ncap;
    return true;
  }

  void release() {
    free(buf);
    free(scratch);
    buf = scratch = nullptr;
    cap = scratch_cap = 0;
  }
};

StreamFramer::StreamFramer(size_t max_frame) : d_(new Impl) {
  d_->max_frame = max_frame != 0 ? max_frame : sp_detail::max_frame_from_env();
}

StreamFramer::~StreamFramer() {
  d_->release();
  delete d_;
}

void StreamFramer::set_swap(bool swap) { d_->swap = swap; }

int StreamFramer::feed(const char* p, size_t n) {
  while (n > 0 && d_->fault == SP_OK) {
    size_t room = 0;
    char* w = write_ptr(&room);
    if (w == nullptr) break;
    size_t c = room < n ? room : n;
    memcpy(w, p, c);
    commit(c);
    p += c;
    n -= c;
  }
  return d_->fault;
}

int StreamFramer::next() { return d_->take(true); }

int StreamFramer::next_in_place() { return d_->take(false); }

const char* StreamFramer::frame() const { return d_->frame; }

size_t StreamFramer::frame_len() const { return d_->frame_len; }

size_t StreamFramer::buffered() const { return d_->tail - d_->head; }

void StreamFramer::reset() {
  Impl* d = d_;
  d->head = d->tail = 0;
  d->fault = SP_OK;
  d->frame = nullptr;
  d->frame_len = 0;
  d->last_room = 0;
  // A huge frame of the last link need not stay resident.
  if (d->cap > kInitialCap || d->scratch_cap > kInitialCap) d->release();
}

char* StreamFramer::write_ptr(size_t* room) {
  Impl* d = d_;
  d->last_room = 0;
  *room = 0;
  if (d->fault != SP_OK) return nullptr;
  if (d->head == d->tail) d->head = d->tail = 0;
  size_t avail = d->tail - d->head;
  size_t len = 0;
  int r = d->peek(&len);
  if (r != SP_OK && r != SP_NOTHING) return nullptr;
  bool known = r == SP_OK;
  bool partial = !known || len > avail;  // the frame at head is not complete
  size_t want = known && len > avail ? len : avail + kMinRoom;
  // A partial frame goes to the front when it is off the alignment boundary
  // or would not fit behind its first byte: it costs at most one frame's
  // partial bytes, once per frame.
  bool misaligned = d->head % kAlign != 0;
  if (d->head > 0 && ((partial && misaligned) || d->head + want > d->cap)) {
    memmove(d->buf, d->buf + d->head, avail);
    d->head = 0;
    d->tail = avail;
  }
  if (want > d->cap && !d->grow(want, known && len > avail)) {
    d->fault = SP_ERR_NOMEM;
    return nullptr;
  }
  size_t n = d->cap - d->tail;
  // For a frame that fills most of the buffer read exactly its rest: the
  // next frame then starts at the front instead of being moved there.
  if (known && len > avail && len > d->cap / 2 && n > len - avail) n = len - avail;
  d->last_room = n;
  *room = n;
  return d->buf + d->tail;
}

int StreamFramer::commit(size_t n) {
  Impl* d = d_;
  if (d->fault != SP_OK) return d->fault;
  if (n > d->last_room) return SP_ERR_FRAME;
  d->tail += n;
  d->last_room -= n;
  return SP_OK;
}

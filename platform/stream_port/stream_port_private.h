// Helpers shared by the framer and the two ends of the stream transport.
#ifndef STREAM_PORT_PRIVATE_H
#define STREAM_PORT_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace sp_detail {

// Reads a 32-bit word at any alignment, byte-reversed when `swap` is set.
inline uint32_t load_word(const char* p, bool swap) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return swap ? __builtin_bswap32(w) : w;
}

// Smallest whole message for a pattern word (its header), or 0 when the
// pattern is not one of the stream's.
size_t min_frame_for_pattern(uint32_t pattern);

// The frame bound from STREAMPORT_MAX_FRAME (bytes, decimal, or with a K, M
// or G suffix); the default when it is unset or unreadable.
size_t max_frame_from_env();

// Milliseconds from a variable of the environment; `def` when unset or not a
// non-negative number.
int env_ms(const char* name, int def);

// Monotonic clock in milliseconds.
int64_t now_ms();

}  // namespace sp_detail

#endif

// Helpers shared by the framer and the two ends of the stream transport.
#ifndef STREAM_PORT_PRIVATE_H
#define STREAM_PORT_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kor5_util.h"

struct addrinfo;
struct iovec;

namespace sp_detail {

// Reads a 32-bit word at any alignment, byte-reversed when `swap` is set.
inline uint32_t load_word(const char* p, bool swap) { return kor5util::load_u32(p, swap); }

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

// Waits until `fd` reports `events` or the deadline (now_ms() scale; -1:
// none) passes. >0 ready, 0 on timeout, -1 on error. A signal does not end
// the wait: it goes on to the same deadline.
int wait_fd(int fd, short events, int64_t deadline);

// SO_SNDTIMEO or SO_RCVTIMEO (`option`) of `fd` set to `ms`; false when the
// socket refused it.
bool set_socket_timeout(int fd, int option, int ms);

// Steps over the `w` bytes a send took from the pieces v[first..n): the
// index of the first piece with bytes left (n when none), that piece
// trimmed of what went out.
int skip_sent(struct iovec* v, int n, int first, size_t w);

// TCP_NODELAY on `fd`.
void set_nodelay(int fd);

// The stream addresses of host:port (passive: for listening); false when
// there are none. The caller frees *res with freeaddrinfo.
bool resolve(const char* host, int port, bool passive, struct addrinfo** res);

}  // namespace sp_detail

#endif

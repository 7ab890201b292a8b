// The messages of one control-system call, shared by EqCall and EqServer.
// Each is one frame (one frame costs less than several on every hop):
//
//   request: header, address text (addr_len bytes), src container
//   answer:  header (addr_len 0), dst container
//
// The header carries a magic word, the operation and a correlation number
// that the answer echoes, so that a client never takes an answer meant for
// an earlier call. The client draws it at random for each call: an answer
// made before its request cannot carry it. Containers travel in EqData's wire form. Host byte order:
// both ends run on the same kind of machine.
#ifndef EQ_WIRE_H
#define EQ_WIRE_H

#include <stddef.h>
#include <stdint.h>

namespace eqwire {

constexpr uint32_t kRequestMagic = 0x45515231;  // "EQR1"
constexpr uint32_t kAnswerMagic = 0x45514131;   // "EQA1"

struct Header {
  uint32_t magic;
  uint32_t op;  // EQ_OP_SET or EQ_OP_GET; 0 in an answer
  uint64_t corr;
  uint32_t addr_len;  // bytes of address text after the header
  uint32_t reserved;  // 0
};
static_assert(sizeof(Header) == 24, "Header");

// The largest container either end accepts. A frame a little larger still
// arrives and is refused as bad data; libzmq drops the connection for
// frames beyond kMaxFrame before it allocates them.
constexpr size_t kMaxContainer = size_t{64} << 20;
constexpr int64_t kMaxFrame = int64_t{kMaxContainer} + (int64_t{1} << 20);

// The longest address a request may name.
constexpr size_t kMaxAddress = 4096;

// A new ZeroMQ context, or null with errno set. Every context of the
// stand-ins is made here, so that contexts made and terminated on many
// threads at once stay safe (see eq_context.cc).
void* new_context();

// Prints a diagnostic through the sink set by eq_set_diag_sink.
int diag_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace eqwire

#endif

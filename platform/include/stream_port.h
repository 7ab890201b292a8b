// Stream transport over TCP: the client end that receives events and slow
// data blocks and sends flow-control messages, and the server end that the
// simulator and tests use.
//
// Framing: every message starts with a pattern word (offset 0) and a length
// word (offset 4) that counts the whole message. Events, slow blocks and
// client messages are told apart by the pattern (kor5_event_layout.h). A
// frame shorter than its header or longer than STREAMPORT_MAX_FRAME
// (environment, default 256 MiB) ends the stream.
//
// Link set-up: right after accepting, the server sends the hello word
// KOR5_STREAM_HELLO in its own byte order; a client that reads it reversed
// sets its swap flag and reads every pattern and length word reversed. The
// transport never changes the bytes of a frame: the receiver decides what
// the swap flag means for the fields.
//
// Environment (read when an object is constructed, compiled-in defaults):
//   STREAMPORT_MAX_FRAME           frame bound in bytes, K/M/G suffix allowed
//                                  (default 256M)
//   STREAMPORT_POLL_MS             how long ReceiveEvent waits (default 20)
//   STREAMPORT_CONNECT_TIMEOUT_MS  bound of Connect (default 3000)
//   STREAMPORT_SEND_TIMEOUT_MS     bound of one SendEvent (default 2000;
//                                  0: no bound)
#ifndef STREAM_PORT_H
#define STREAM_PORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <string>

#include "kor5_event_layout.h"
#include "kor5_export.h"

// Result codes of the transport.
enum {
  SP_OK = 0,
  SP_ERR_CONNECT = 2,    // connect failed / host not resolved / no hello
  SP_ERR_NOT_CONN = 4,   // no link
  SP_ERR_LOST = 6,       // connection lost (peer closed, reset)
  SP_ERR_FRAME = 7,      // frame shorter than its header or over the bound
  SP_ERR_PATTERN = 8,    // unknown pattern word (or hello word)
  SP_ERR_NOMEM = 9,      // no memory for a frame
  SP_ERR_IO = 10,        // any other socket failure, or a malformed call
  SP_NOTHING = 22,       // nothing received yet
  SP_TIMEOUT = 23,       // send timed out
  SP_EAGAIN = 28,        // resource temporarily unavailable
  SP_NOTHING_INTR = 30,  // wait interrupted by a signal; nothing received
};

// SendEvent modes (bits).
#define SendEvent_NOACK 0
// Do not wait for room in the socket's send buffer: 28 instead of waiting.
#define SendEvent_DONTWAIT 1

// Not used by this transport; the receive interface keeps its place.
struct RNG_RingBuffer;

// Incremental framer: bytes in, whole frames out. Independent of sockets so
// that any split of the input can be tested. A frame is rejected once its
// first 4 bytes show an unknown pattern (SP_ERR_PATTERN) or its first 8 a
// length below its header (36 bytes for events and client messages, 12 for
// slow blocks) or above the bound (SP_ERR_FRAME). Faults are sticky until
// reset(); every frame complete before the faulty one is still returned.
class KOR5_EXPORT StreamFramer {
 public:
  explicit StreamFramer(size_t max_frame = 0);  // 0: STREAMPORT_MAX_FRAME or 256 MiB
  ~StreamFramer();
  StreamFramer(const StreamFramer&) = delete;
  StreamFramer& operator=(const StreamFramer&) = delete;

  void set_swap(bool swap);  // length words arrive byte-reversed
  // Appends bytes (copied). Returns SP_OK, or the sticky fault found so far
  // (SP_ERR_NOMEM when the bytes cannot be held); it does not look ahead
  // for faults, next() finds them in order.
  int feed(const char* p, size_t n);
  // SP_OK when a whole frame is ready (then frame()/frame_len() show it
  // until the next call of any method but frame(), frame_len() and
  // buffered()), SP_NOTHING when more bytes are needed, or the sticky fault.
  // The frame is owned by the framer, writable, and starts on an 8-byte
  // boundary.
  int next();
  // The same without moving a byte: SP_NOTHING also when the frame at the
  // front is complete but off the 8-byte boundary (next() copies such a
  // frame to a scratch buffer, which the frame before it may still be in).
  // The bytes of a frame this returns, and of one next() returned on the
  // boundary, stay where they are until the next feed(), write_ptr() or
  // reset(): later calls of next() and next_in_place() leave them alone,
  // so that a caller may take several frames and then use them all.
  int next_in_place();
  const char* frame() const;
  size_t frame_len() const;
  size_t buffered() const;  // bytes held but not yet returned
  // Forgets the bytes held and the fault; keeps the swap flag and the bound.
  void reset();

  // Where a caller may read up to `*room` bytes directly (avoids a copy for
  // large frames); commit() the number actually read. When the frame being
  // received is large, `*room` is exactly its missing part, so that the
  // frame is read in place and the next one starts at the buffer's front.
  // Null (room 0) once a fault is set.
  char* write_ptr(size_t* room);
  // SP_OK, the sticky fault, or SP_ERR_FRAME (nothing committed) when `n`
  // exceeds the room last offered.
  int commit(size_t n);

  struct Impl;

 private:
  Impl* d_;
};

// Client end. One thread at a time uses an object (the owner while it
// connects, then the receiver thread); bytes_received() and
// frames_received() may be read from any thread.
class KOR5_EXPORT StreamPort {
 public:
  StreamPort();
  ~StreamPort();  // disconnects
  StreamPort(const StreamPort&) = delete;
  StreamPort& operator=(const StreamPort&) = delete;

  // TCP_NODELAY on the link (now, and on every later Connect).
  void SetNoDelay();
  // Counting of received frames (frames_received()); on by default.
  void set_own_cnt(bool on);
  // Bounds in milliseconds; they override the environment. The poll bound
  // is how long ReceiveEvent waits without a byte arriving; the send bound
  // applies to the link at once if there is one (0: none).
  void SetPollTimeout(int ms);
  void SetConnectTimeout(int ms);
  void SetSendTimeout(int ms);

  // 0 when connected and the hello word was read; otherwise SP_ERR_CONNECT
  // (bad host or port, refused, no hello within the connect bound) or
  // SP_ERR_PATTERN (a hello word that is not ours). An existing link is
  // dropped first.
  int Connect(const char* host, int port);
  // After Connect: true when the peer's byte order differs from ours.
  bool get_swap() const;
  // 0: a message is ready (see the two getters); 22: nothing yet (no byte
  // came for the poll bound, or a frame still trickles in after 1 s; what
  // came is kept); 30: a signal ended the wait (likewise); any other
  // value: the stream has ended with that code, and every later call
  // returns it until Disconnect: 6 (peer closed or reset the link; frames
  // that arrived whole before are delivered first), 7 (frame too short or
  // over the bound), 8 (unknown pattern), 9 (no memory for a frame), 4 (no
  // link). The arguments are not used.
  int ReceiveEvent(RNG_RingBuffer* rb, int a, int b, int c);
  // The next frame of those the last reads brought in, without reading or
  // waiting: 0 when one lay complete, in place, in the transport's buffer
  // (it is the message now); SP_NOTHING when none does (the next
  // ReceiveEvent reads on, copies an off-boundary frame into place, or
  // reports the fault or the lost link behind the frames); the sticky code
  // of an ended stream; 4 (no link). It moves no byte of the buffer: the
  // messages it and ReceiveEvent handed out before stay valid with it.
  int ReceiveBuffered();
  // The message of the last 0 from ReceiveEvent or ReceiveBuffered. Its
  // bytes stay valid until the next ReceiveEvent, Connect or Disconnect:
  // exactly one of the two is non-null (neither for a client-pattern
  // frame). The buffer is the transport's, writable, 8-byte aligned.
  kor5_eventheader* get_event_header();
  kor5_daq_slow_data_header* get_slow_data_header();
  // Non-zero while the link is up: connected, not closed by the peer, no
  // send failed for good.
  int IsLinkActive();
  // Sends the pieces in one writev, never leaving a message half sent
  // without dropping the link. 0 sent; 6 link lost (peer gone, or it stopped
  // reading in the middle of the message); 23 send bound passed with nothing
  // sent (the wait for room, then SO_SNDTIMEO on the socket, use the send
  // bound); 28 no buffer room (mode SendEvent_DONTWAIT, or the kernel's);
  // 30 a signal came before anything was sent; 4 no link; 10 other
  // errors. Never raises SIGPIPE.
  int SendEvent(struct iovec* iov, int n, int mode);
  // Closes the link (idempotent); the counters keep their values.
  void Disconnect();

  uint64_t bytes_received() const;   // every byte read from the links
  uint64_t frames_received() const;  // frames handed out while counting is on

  struct Impl;

 private:
  Impl* d_;
};

// Server end: listens, accepts one client at a time, sends events and slow
// blocks, reads the client's messages. Send/SendV/SendRaw in one thread and
// Receive in another may run at once; the other calls must not overlap them.
class KOR5_EXPORT StreamPortServer {
 public:
  StreamPortServer();
  ~StreamPortServer();
  StreamPortServer(const StreamPortServer&) = delete;
  StreamPortServer& operator=(const StreamPortServer&) = delete;

  // Act as a peer of the other byte order: the hello word goes out
  // reversed, and length and pattern words are read reversed by Send and
  // Receive. Set before Accept.
  void set_swap(bool swap);
  // TCP_NODELAY on accepted links (default on).
  void SetNoDelay(bool on);
  // SO_SNDTIMEO on accepted links (0, the default: sends wait as needed).
  void SetSendTimeout(int ms);

  // Listens on host:port (0 = any free port; host null or empty:
  // 127.0.0.1). 0 on success, SP_ERR_CONNECT otherwise.
  int Listen(const char* host, int port);
  int port() const;
  // Waits up to timeout_ms (-1: forever) for a client; sends the hello
  // word. 0 on success, SP_NOTHING on timeout. A previous client is closed.
  int Accept(int timeout_ms);
  bool connected() const;
  // Sends one whole frame (its length word must match `n`, else
  // SP_ERR_FRAME) from the caller's buffer. 0 on success; SP_ERR_LOST
  // when the client is gone, SP_TIMEOUT past the send bound, SP_ERR_NOT_CONN.
  int Send(const void* frame, size_t n);
  // The same for a frame in pieces (at most 64), e.g. header and body.
  int SendV(const struct iovec* iov, int n);
  // Sends whole frames lying back to back in `p` in one write (many small
  // events for the price of one system call). Every length word is checked
  // against the bytes: they must tile `n` exactly, else SP_ERR_FRAME and
  // nothing is sent.
  int SendFrames(const void* p, size_t n);
  // Sends raw bytes, unchecked (for tests of broken peers).
  int SendRaw(const void* p, size_t n);
  // Sends `n` bytes of the open file `fd` from offset `off` as they lie,
  // unchecked: frames a server has already checked, stored as the stream
  // carries them, go from the file to the socket without a copy in between.
  // Codes as for Send; SP_ERR_IO when the file ends early or cannot be read.
  int SendFile(int fd, long off, size_t n);
  // Waits up to timeout_ms (-1: forever, 0: only what is there) for one
  // client message (40 bytes: header + tail, pattern KOR5_CLIENT_PATTERN or
  // KOR5_EVENT_PATTERN, both length words 40). 0 and *hdr filled;
  // SP_NOTHING on timeout (a partial message is kept for the next call);
  // SP_ERR_PATTERN / SP_ERR_FRAME for a malformed message (its 40 bytes are
  // consumed); SP_ERR_LOST when the client is gone.
  int Receive(kor5_eventheader* hdr, int timeout_ms);
  // Closes the client connection (the listening socket stays).
  void CloseClient();
  void Close();

  struct Impl;

 private:
  Impl* d_;
};

#endif

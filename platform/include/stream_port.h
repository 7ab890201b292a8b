// Stream transport over TCP: the client end that receives events and slow
// data blocks and sends flow-control messages, and the server end that the
// simulator and tests use.
//
// Framing: every message starts with a pattern word (offset 0) and a length
// word (offset 4) that counts the whole message. Events, slow blocks and
// client messages are told apart by the pattern (kor5_event_layout.h). A
// frame shorter than its header or longer than STREAMPORT_MAX_FRAME
// (environment, default 256 MiB) ends the stream.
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
  SP_ERR_CONNECT = 2,    // connect failed / host not resolved
  SP_ERR_NOT_CONN = 4,   // no link
  SP_ERR_LOST = 6,       // connection lost (peer closed, reset)
  SP_ERR_FRAME = 7,      // frame shorter than its header or over the bound
  SP_ERR_PATTERN = 8,    // unknown pattern word
  SP_ERR_NOMEM = 9,      // no memory for a frame
  SP_NOTHING = 22,       // nothing received yet
  SP_TIMEOUT = 23,       // send timed out
  SP_EAGAIN = 28,        // resource temporarily unavailable
  SP_NOTHING_INTR = 30,  // wait interrupted by a signal; nothing received
};

#define SendEvent_NOACK 0

// Not used by this transport; the receive interface keeps its place.
struct RNG_RingBuffer;

// Incremental framer: bytes in, whole frames out. Independent of sockets so
// that any split of the input can be tested.
class KOR5_EXPORT StreamFramer {
 public:
  explicit StreamFramer(size_t max_frame = 0);  // 0: STREAMPORT_MAX_FRAME or 256 MiB
  ~StreamFramer();
  StreamFramer(const StreamFramer&) = delete;
  StreamFramer& operator=(const StreamFramer&) = delete;

  void set_swap(bool swap);  // length words arrive byte-reversed
  // Appends bytes. Returns SP_OK or the first framing fault (sticky).
  int feed(const char* p, size_t n);
  // SP_OK when a whole frame is ready (then frame()/frame_len() show it
  // until the next call), SP_NOTHING when more bytes are needed, or the
  // sticky fault.
  int next();
  const char* frame() const;
  size_t frame_len() const;
  size_t buffered() const;  // bytes held but not yet returned
  void reset();

  // Where a caller may read up to `*room` bytes directly (avoids a copy for
  // large frames); commit() the number actually read.
  char* write_ptr(size_t* room);
  int commit(size_t n);

  struct Impl;

 private:
  Impl* d_;
};

class KOR5_EXPORT StreamPort {
 public:
  StreamPort();
  ~StreamPort();
  StreamPort(const StreamPort&) = delete;
  StreamPort& operator=(const StreamPort&) = delete;

  void SetNoDelay();
  void set_own_cnt(bool on);
  // 0 when connected and the hello word was read; otherwise an error code.
  int Connect(const char* host, int port);
  bool get_swap() const;
  // 0: a message is ready (see the two getters); 22: nothing yet (waited
  // at most a short poll bound); 30: a signal ended the wait; any other
  // value: the stream has ended with that code.
  int ReceiveEvent(RNG_RingBuffer* rb, int a, int b, int c);
  // The message of the last 0 from ReceiveEvent, valid until the next call:
  // exactly one of the two is non-null.
  kor5_eventheader* get_event_header();
  kor5_daq_slow_data_header* get_slow_data_header();
  int IsLinkActive();
  // Sends the pieces in one writev. 0, 6 (lost), 23 (timeout), 28, others.
  int SendEvent(struct iovec* iov, int n, int mode);
  void Disconnect();

  uint64_t bytes_received() const;

  struct Impl;

 private:
  Impl* d_;
};

// Server end: listens, accepts one client at a time, sends events and slow
// blocks, reads the client's messages.
class KOR5_EXPORT StreamPortServer {
 public:
  StreamPortServer();
  ~StreamPortServer();
  StreamPortServer(const StreamPortServer&) = delete;
  StreamPortServer& operator=(const StreamPortServer&) = delete;

  // Listens on host:port (0 = any free port). 0 on success.
  int Listen(const char* host, int port);
  int port() const;
  // Waits up to timeout_ms (-1: forever) for a client; sends the hello
  // word. 0 on success, SP_NOTHING on timeout.
  int Accept(int timeout_ms);
  bool connected() const;
  // Sends one whole frame (its length word must match `n`). 0 on success.
  int Send(const void* frame, size_t n);
  // Sends raw bytes, unchecked (for tests of broken peers).
  int SendRaw(const void* p, size_t n);
  // Waits up to timeout_ms for one client message (40 bytes: header +
  // tail). 0 and *hdr filled; SP_NOTHING on timeout; another code when the
  // client is gone.
  int Receive(kor5_eventheader* hdr, int timeout_ms);
  // Closes the client connection (the listening socket stays).
  void CloseClient();
  void Close();

  struct Impl;

 private:
  Impl* d_;
};

#endif

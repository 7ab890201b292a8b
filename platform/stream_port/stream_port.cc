// Client end of the stream transport: connects, receives whole frames through
// the framer with one large read serving many small frames, and sends the
// client's flow-control messages.
//
// The socket stays blocking so that SO_SNDTIMEO bounds a send. A receive
// reads without waiting (MSG_DONTWAIT) while bytes keep coming; once the
// socket was found empty it waits in the read itself, bounded by
// SO_RCVTIMEO (the poll bound), so that a signal or the bound ends it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "stream_port.h"
#include "stream_port_private.h"

namespace {

constexpr int kDefaultPollMs = 20;
constexpr int kDefaultConnectMs = 3000;
constexpr int kDefaultSendMs = 2000;
// A frame that keeps trickling in does not hold a receive longer than this,
// so the caller regains control (to look at its stop flag) now and then.
constexpr int kMaxReceiveMs = 1000;
// A poll that returns sooner than this did not wait: the bytes were there.
constexpr int64_t kNoWaitNs = 5000;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One connection attempt to `ai` within the deadline; the connected socket
// or -1.
int connect_one(const struct addrinfo* ai, int64_t deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      close(fd);
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (sp_detail::wait_fd(fd, POLLOUT, deadline) <= 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct StreamPort::Impl {
  // Settings: written by the owner before Connect.
  bool nodelay = false;
  bool own_cnt = true;
  int poll_ms = kDefaultPollMs;
  int connect_ms = kDefaultConnectMs;
  int send_ms = kDefaultSendMs;

  // Link state: used by one thread at a time (the owner while connecting,
  // then the receiver thread).
  int fd = -1;
  bool swap = false;
  bool peer_closed = false;  // read side saw the end of the stream
  bool send_broken = false;  // a send failed for good, or left a message cut
  bool wait_first = false;   // poll before reading: the socket was empty
  // IsLinkActive saw room in the send buffer, and nothing was sent since:
  // the next SendEvent need not look again.
  bool room_seen = false;
  int end_code = SP_OK;    // sticky result once the stream has ended
  int rcv_timeout_ms = 0;  // SO_RCVTIMEO as last set; 0: none (blocks)
  StreamFramer framer;
  kor5_eventheader* ev = nullptr;
  kor5_daq_slow_data_header* slow = nullptr;

  // Read by any thread.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> frames{0};

  int read_hello(int64_t deadline) {
    unsigned char word[4];
    size_t got = 0;
    while (got < sizeof word) {
      ssize_t n = recv(fd, word + got, sizeof word - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return SP_ERR_CONNECT;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SP_ERR_CONNECT;
      if (sp_detail::wait_fd(fd, POLLIN, deadline) <= 0) return SP_ERR_CONNECT;
    }
    uint32_t w = sp_detail::load_word(reinterpret_cast<const char*>(word), false);
    if (w == KOR5_STREAM_HELLO) {
      swap = false;
    } else if (w == __builtin_bswap32(KOR5_STREAM_HELLO)) {
      swap = true;
    } else {
      return SP_ERR_PATTERN;
    }
    bytes.fetch_add(sizeof word, std::memory_order_relaxed);
    return SP_OK;
  }

  // Bounds a blocking read by `ms`; the socket keeps the setting, so the
  // call is made only when the bound changes. False when it cannot be set.
  bool set_receive_timeout(int ms) {
    if (ms == rcv_timeout_ms) return true;
    if (!sp_detail::set_socket_timeout(fd, SO_RCVTIMEO, ms)) return false;
    rcv_timeout_ms = ms;
    return true;
  }

  // Hands out the frame the framer has complete. SP_OK.
  int take_frame() {
    const char* f = framer.frame();
    uint32_t pattern = sp_detail::load_word(f, swap);
    // The framer hands out its own writable, aligned buffer.
    char* p = const_cast<char*>(f);
    if (pattern == KOR5_EVENT_PATTERN) {
      ev = reinterpret_cast<kor5_eventheader*>(p);
    } else if (pattern == KOR5_SLOW_PATTERN) {
      slow = reinterpret_cast<kor5_daq_slow_data_header*>(p);
    }
    if (own_cnt) frames.fetch_add(1, std::memory_order_relaxed);
    return SP_OK;
  }

  // The flags of the next read. While bytes keep coming, read without
  // waiting. Once the socket was found empty, wait in the read itself,
  // bounded by the receive timeout: one system call where a poll and a read
  // were two (a client that answers every event and waits for the next
  // one). With no time left, one last look that does not wait. `start` is
  // when the socket first had nothing for this receive, `deadline` the end
  // of the current quiet spell (-1: not yet known).
  int read_flags(int64_t* start, int64_t* deadline) {
    if (!wait_first) return MSG_DONTWAIT;
    int64_t now = sp_detail::now_ms();
    if (*start < 0) *start = now;
    if (*deadline < 0) *deadline = now + poll_ms;
    int64_t left = *deadline - now;
    if (*start + kMaxReceiveMs - now < left) left = *start + kMaxReceiveMs - now;
    return left > 0 && set_receive_timeout(static_cast<int>(left)) ? 0 : MSG_DONTWAIT;
  }

  // One read into the framer. True when there may be a frame to look for
  // again; false with *result the outcome of the receive.
  bool read_some(int64_t* start, int64_t* deadline, int* result) {
    size_t room = 0;
    char* w = framer.write_ptr(&room);
    if (w == nullptr) return true;  // a fault: next() reports it
    const int flags = read_flags(start, deadline);
    const int64_t t0 = flags == 0 ? now_ns() : 0;
    ssize_t n = recv(fd, w, room, flags);
    // Bytes that were there already: the reader is behind a streaming
    // peer, so a read that does not wait is the cheaper one again.
    if (n > 0 && (flags != 0 || now_ns() - t0 < kNoWaitNs)) wait_first = false;
    if (n > 0) {
      framer.commit(static_cast<size_t>(n));
      bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      *deadline = -1;
      return true;
    }
    if (n == 0) {
      peer_closed = true;
      return true;
    }
    if (errno == EINTR) {
      *result = SP_NOTHING_INTR;
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      peer_closed = true;
      *result = end_code = SP_ERR_LOST;
      return false;
    }
    if (wait_first) {
      *result = SP_NOTHING;  // the bound has passed
      return false;
    }
    wait_first = true;
    return true;
  }

  // What a failed sendmsg (errno `e`) makes of a send of which `sent`
  // bytes are out already: SP_OK to try again, else its result.
  int send_failure(int e, size_t sent, bool* stalled) {
    // Once part of a message is out, the rest must follow it: a message cut
    // short would shift every later one in the peer's eyes.
    if (e == EINTR) return sent == 0 ? SP_NOTHING_INTR : SP_OK;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ENOMEM) {
      if (sent == 0) return e == EAGAIN || e == EWOULDBLOCK ? SP_TIMEOUT : SP_EAGAIN;
      // The send bound passes once mid-message: one more try.
      if (!*stalled) {
        *stalled = true;
        return SP_OK;
      }
      // The peer stopped reading in the middle of a message: the stream
      // cannot be put right any more.
      send_broken = true;
      shutdown(fd, SHUT_WR);
      return SP_ERR_LOST;
    }
    if (e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN || e == ETIMEDOUT) {
      send_broken = true;
      return SP_ERR_LOST;
    }
    return SP_ERR_IO;
  }

  // Sends the `total` bytes of the `n` pieces of `v` (our own copy,
  // advanced over what a partial send took).
  int send_vector(struct iovec* v, int n, size_t total) {
    size_t sent = 0;
    int first = 0;
    bool stalled = false;
    int result = SP_OK;
    while (result == SP_OK && sent < total) {
      struct msghdr m;
      memset(&m, 0, sizeof m);
      m.msg_iov = v + first;
      m.msg_iovlen = static_cast<size_t>(n - first);
      ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
      if (w <= 0) {
        result = send_failure(w < 0 ? errno : EAGAIN, sent, &stalled);
        continue;
      }
      sent += static_cast<size_t>(w);
      first = sp_detail::skip_sent(v, n, first, static_cast<size_t>(w));
    }
    return result;
  }

  // Waits for room in the send buffer before the first byte goes out, so
  // that a full buffer is reported with nothing sent rather than in the
  // middle of a message: the socket is writable only while a third of its
  // buffer is free, far more than a flow-control message needs.
  int wait_writable(int mode) {
    struct pollfd p = {fd, POLLOUT, 0};
    int r = poll(&p, 1, 0);
    if (r > 0) return SP_OK;
    if (r < 0) return errno == EINTR ? SP_NOTHING_INTR : SP_ERR_IO;
    if ((mode & SendEvent_DONTWAIT) != 0) return SP_EAGAIN;
    // 0 (no bound) waits as long as it takes.
    r = poll(&p, 1, send_ms > 0 ? send_ms : -1);
    if (r > 0) return SP_OK;
    if (r == 0) return SP_TIMEOUT;
    return errno == EINTR ? SP_NOTHING_INTR : SP_ERR_IO;
  }
};

StreamPort::StreamPort() : d_(new Impl) {
  d_->poll_ms = sp_detail::env_ms("STREAMPORT_POLL_MS", kDefaultPollMs);
  d_->connect_ms = sp_detail::env_ms("STREAMPORT_CONNECT_TIMEOUT_MS", kDefaultConnectMs);
  d_->send_ms = sp_detail::env_ms("STREAMPORT_SEND_TIMEOUT_MS", kDefaultSendMs);
}

StreamPort::~StreamPort() {
  Disconnect();
  delete d_;
}

void StreamPort::SetNoDelay() {
  d_->nodelay = true;
  if (d_->fd >= 0) sp_detail::set_nodelay(d_->fd);
}

void StreamPort::set_own_cnt(bool on) { d_->own_cnt = on; }

void StreamPort::SetPollTimeout(int ms) { d_->poll_ms = ms < 0 ? 0 : ms; }

void StreamPort::SetConnectTimeout(int ms) { d_->connect_ms = ms < 0 ? 0 : ms; }

void StreamPort::SetSendTimeout(int ms) {
  d_->send_ms = ms < 0 ? 0 : ms;
  if (d_->fd >= 0) sp_detail::set_socket_timeout(d_->fd, SO_SNDTIMEO, d_->send_ms);
}

int StreamPort::Connect(const char* host, int port) {
  Impl* d = d_;
  Disconnect();
  if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) return SP_ERR_CONNECT;
  struct addrinfo* res = nullptr;
  if (!sp_detail::resolve(host, port, false, &res)) return SP_ERR_CONNECT;
  int64_t deadline = sp_detail::now_ms() + d->connect_ms;
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = connect_one(ai, deadline);
  }
  freeaddrinfo(res);
  if (fd < 0) return SP_ERR_CONNECT;
  d->fd = fd;
  d->rcv_timeout_ms = 0;
  if (d->nodelay) sp_detail::set_nodelay(fd);
  if (d->send_ms > 0) sp_detail::set_socket_timeout(fd, SO_SNDTIMEO, d->send_ms);
  int r = d->read_hello(deadline);
  if (r != SP_OK) {
    Disconnect();
    return r;
  }
  d->framer.set_swap(d->swap);
  return SP_OK;
}

bool StreamPort::get_swap() const { return d_->swap; }

int StreamPort::ReceiveEvent(RNG_RingBuffer* /*rb*/, int /*a*/, int /*b*/, int /*c*/) {
  Impl* d = d_;
  d->ev = nullptr;
  d->slow = nullptr;
  if (d->fd < 0) return SP_ERR_NOT_CONN;
  if (d->end_code != SP_OK) return d->end_code;
  int64_t start = -1;     // first time the socket had nothing for us
  int64_t deadline = -1;  // end of the current quiet spell
  for (;;) {
    int r = d->framer.next();
    if (r == SP_OK) return d->take_frame();
    if (r != SP_NOTHING) return d->end_code = r;
    // Everything complete has been handed out; what is left of a closed
    // stream is at most a cut frame.
    if (d->peer_closed) return d->end_code = SP_ERR_LOST;
    int result = SP_OK;
    if (!d->read_some(&start, &deadline, &result)) return result;
  }
}

int StreamPort::ReceiveBuffered() {
  Impl* d = d_;
  d->ev = nullptr;
  d->slow = nullptr;
  if (d->fd < 0) return SP_ERR_NOT_CONN;
  if (d->end_code != SP_OK) return d->end_code;
  // A fault the framer finds stays for ReceiveEvent to report.
  return d->framer.next_in_place() == SP_OK ? d->take_frame() : SP_NOTHING;
}

kor5_eventheader* StreamPort::get_event_header() { return d_->ev; }

kor5_daq_slow_data_header* StreamPort::get_slow_data_header() { return d_->slow; }

int StreamPort::IsLinkActive() {
  Impl* d = d_;
  if (d->fd < 0 || d->peer_closed || d->send_broken) return 0;
  // A peer that has closed is seen here before a send would fail on it.
  struct pollfd p = {d->fd, POLLRDHUP | POLLOUT, 0};
  int r = poll(&p, 1, 0);
  if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return 0;
  d->room_seen = r > 0 && (p.revents & POLLOUT) != 0;
  return 1;
}

int StreamPort::SendEvent(struct iovec* iov, int n, int mode) {
  Impl* d = d_;
  // The hint holds for this call only.
  bool room = d->room_seen;
  d->room_seen = false;
  if (d->fd < 0) return SP_ERR_NOT_CONN;
  if (d->send_broken || d->peer_closed) return SP_ERR_LOST;
  if (n == 0) return SP_OK;
  if (iov == nullptr || n < 0 || n > IOV_MAX) return SP_ERR_IO;
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += iov[i].iov_len;
  if (total == 0) return SP_OK;
  struct iovec small[8];
  struct iovec* v = small;
  if (n > 8) {
    v = new (std::nothrow) struct iovec[n];
    if (v == nullptr) return SP_ERR_NOMEM;
  }
  memcpy(v, iov, sizeof(struct iovec) * static_cast<size_t>(n));
  int result = room ? SP_OK : d->wait_writable(mode);
  if (result == SP_OK) result = d->send_vector(v, n, total);
  if (v != small) delete[] v;
  return result;
}

void StreamPort::Disconnect() {
  Impl* d = d_;
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
  d->peer_closed = false;
  d->send_broken = false;
  d->wait_first = false;
  d->rcv_timeout_ms = 0;
  d->room_seen = false;
  d->end_code = SP_OK;
  d->ev = nullptr;
  d->slow = nullptr;
  d->framer.reset();
}

uint64_t StreamPort::bytes_received() const { return d_->bytes.load(std::memory_order_relaxed); }

uint64_t StreamPort::frames_received() const { return d_->frames.load(std::memory_order_relaxed); }

// Server end of the stream transport: used by the simulator and by tests that
// script a server. Frames are sent from the caller's buffer (or file) in one
// call each, never copied.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "stream_port.h"
#include "stream_port_private.h"

namespace {

// The deadline of a wait of `timeout_ms` from now (-1: none).
int64_t deadline_after(int timeout_ms) {
  return timeout_ms < 0 ? -1 : sp_detail::now_ms() + timeout_ms;
}

int send_error_code(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return SP_TIMEOUT;
  if (e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN || e == ETIMEDOUT) {
    return SP_ERR_LOST;
  }
  return SP_ERR_IO;
}

}  // namespace

struct StreamPortServer::Impl {
  // Settings and the listening socket: the owner's thread.
  int lfd = -1;
  int port = 0;
  bool swap = false;
  bool nodelay = true;
  int send_ms = 0;

  // The client link. Send* and Receive may run in two threads at once;
  // Accept, CloseClient and Close must not overlap them.
  std::atomic<int> cfd{-1};

  // Receive side only: a client message in the making.
  char rbuf[KOR5_CLIENT_MSG_SIZE];
  size_t rfill = 0;

  // Writes all of `v` (modified as it goes). SP_OK or a send error code.
  int send_all(struct iovec* v, int n) {
    int fd = cfd.load();
    if (fd < 0) return SP_ERR_NOT_CONN;
    int first = 0;
    while (first < n) {
      if (v[first].iov_len == 0) {
        ++first;
        continue;
      }
      struct msghdr m;
      memset(&m, 0, sizeof m);
      m.msg_iov = v + first;
      m.msg_iovlen = static_cast<size_t>(n - first);
      ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return send_error_code(errno);
      }
      first = sp_detail::skip_sent(v, n, first, static_cast<size_t>(w));
    }
    return SP_OK;
  }
};

StreamPortServer::StreamPortServer() : d_(new Impl) {}

StreamPortServer::~StreamPortServer() {
  Close();
  delete d_;
}

void StreamPortServer::set_swap(bool swap) { d_->swap = swap; }

void StreamPortServer::SetNoDelay(bool on) { d_->nodelay = on; }

void StreamPortServer::SetSendTimeout(int ms) { d_->send_ms = ms < 0 ? 0 : ms; }

int StreamPortServer::Listen(const char* host, int port) {
  Impl* d = d_;
  Close();
  if (port < 0 || port > 65535) return SP_ERR_CONNECT;
  if (host == nullptr || *host == '\0') host = "127.0.0.1";
  struct addrinfo* res = nullptr;
  if (!sp_detail::resolve(host, port, true, &res)) return SP_ERR_CONNECT;
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return SP_ERR_CONNECT;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return SP_ERR_CONNECT;
  }
  if (ss.ss_family == AF_INET) {
    d->port = ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
  } else {
    d->port = ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
  }
  d->lfd = fd;
  return SP_OK;
}

int StreamPortServer::port() const { return d_->port; }

int StreamPortServer::Accept(int timeout_ms) {
  Impl* d = d_;
  if (d->lfd < 0) return SP_ERR_NOT_CONN;
  CloseClient();
  int r = sp_detail::wait_fd(d->lfd, POLLIN, deadline_after(timeout_ms));
  if (r < 0) return SP_ERR_CONNECT;
  if (r == 0) return SP_NOTHING;
  int fd = accept4(d->lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno == EAGAIN || errno == EINTR ? SP_NOTHING : SP_ERR_CONNECT;
  if (d->nodelay) sp_detail::set_nodelay(fd);
  if (d->send_ms > 0) sp_detail::set_socket_timeout(fd, SO_SNDTIMEO, d->send_ms);
  d->rfill = 0;
  d->cfd.store(fd);
  uint32_t hello = d->swap ? __builtin_bswap32(KOR5_STREAM_HELLO) : KOR5_STREAM_HELLO;
  struct iovec v = {&hello, sizeof hello};
  r = d->send_all(&v, 1);
  if (r != SP_OK) CloseClient();
  return r;
}

bool StreamPortServer::connected() const { return d_->cfd.load() >= 0; }

int StreamPortServer::Send(const void* frame, size_t n) {
  struct iovec v = {const_cast<void*>(frame), n};
  return SendV(&v, 1);
}

int StreamPortServer::SendV(const struct iovec* iov, int n) {
  if (iov == nullptr || n <= 0 || n > 64) return SP_ERR_FRAME;
  struct iovec v[64];
  size_t total = 0;
  char head[8];
  size_t have = 0;
  for (int i = 0; i < n; ++i) {
    v[i] = iov[i];
    total += iov[i].iov_len;
    for (size_t k = 0; k < iov[i].iov_len && have < sizeof head; ++k) {
      head[have++] = static_cast<const char*>(iov[i].iov_base)[k];
    }
  }
  if (have < sizeof head || sp_detail::load_word(head + 4, d_->swap) != total) return SP_ERR_FRAME;
  return d_->send_all(v, n);
}

int StreamPortServer::SendFrames(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  if (c == nullptr || n == 0) return SP_ERR_FRAME;
  size_t off = 0;
  while (off < n) {
    if (n - off < 8) return SP_ERR_FRAME;
    size_t len = sp_detail::load_word(c + off + 4, d_->swap);
    if (len < 8 || len > n - off) return SP_ERR_FRAME;
    off += len;
  }
  return SendRaw(p, n);
}

int StreamPortServer::SendRaw(const void* p, size_t n) {
  struct iovec v = {const_cast<void*>(p), n};
  return d_->send_all(&v, 1);
}

int StreamPortServer::SendFile(int fd, long off, size_t n) {
  const int cfd = d_->cfd.load();
  if (cfd < 0) return SP_ERR_NOT_CONN;
  if (fd < 0 || off < 0) return SP_ERR_IO;
  off_t at = static_cast<off_t>(off);
  while (n > 0) {
    ssize_t w = sendfile(cfd, fd, &at, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The file side fails with errors of its own; the socket's are those
      // of a send.
      if (errno == EBADF || errno == EINVAL || errno == EIO || errno == EOVERFLOW) return SP_ERR_IO;
      return send_error_code(errno);
    }
    if (w == 0) return SP_ERR_IO;  // the file is shorter than asked
    n -= static_cast<size_t>(w);
  }
  return SP_OK;
}

int StreamPortServer::Receive(kor5_eventheader* hdr, int timeout_ms) {
  Impl* d = d_;
  int fd = d->cfd.load();
  if (fd < 0) return SP_ERR_NOT_CONN;
  int64_t deadline = deadline_after(timeout_ms);
  // A server mostly waits for the next message: wait first rather than
  // read first, which saves a read that would only say "nothing".
  if (timeout_ms != 0) {
    int r = sp_detail::wait_fd(fd, POLLIN, deadline);
    if (r < 0) return SP_ERR_LOST;
    if (r == 0) return SP_NOTHING;
  }
  while (d->rfill < sizeof d->rbuf) {
    ssize_t n = recv(fd, d->rbuf + d->rfill, sizeof d->rbuf - d->rfill, MSG_DONTWAIT);
    if (n > 0) {
      d->rfill += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return SP_ERR_LOST;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SP_ERR_LOST;
    if (deadline >= 0 && deadline <= sp_detail::now_ms()) return SP_NOTHING;
    int r = sp_detail::wait_fd(fd, POLLIN, deadline);
    if (r < 0) return SP_ERR_LOST;
    if (r == 0) return SP_NOTHING;
  }
  d->rfill = 0;
  // A READY echoes the event's header, so its pattern is the event's.
  uint32_t pattern = sp_detail::load_word(d->rbuf, d->swap);
  if (pattern != KOR5_CLIENT_PATTERN && pattern != KOR5_EVENT_PATTERN) return SP_ERR_PATTERN;
  if (sp_detail::load_word(d->rbuf + 4, d->swap) != KOR5_CLIENT_MSG_SIZE ||
      sp_detail::load_word(d->rbuf + KOR5_EVHEAD_SIZE, d->swap) != KOR5_CLIENT_MSG_SIZE) {
    return SP_ERR_FRAME;
  }
  if (hdr != nullptr) memcpy(hdr, d->rbuf, sizeof *hdr);
  return SP_OK;
}

void StreamPortServer::CloseClient() {
  Impl* d = d_;
  int fd = d->cfd.exchange(-1);
  d->rfill = 0;
  if (fd < 0) return;
  // Unread client messages would turn the close into a reset, which may
  // cost the client frames it has not read yet: end the sending side first
  // and drop what the client sent.
  shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  close(fd);
}

void StreamPortServer::Close() {
  CloseClient();
  if (d_->lfd >= 0) close(d_->lfd);
  d_->lfd = -1;
  d_->port = 0;
}

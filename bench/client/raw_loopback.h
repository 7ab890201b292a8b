// The machine's own limit for the client path: plain loopback TCP sockets
// carrying the same frames, received by a buffered reader that frames by
// the length word at offset 4 (one large read serves many small frames; a
// large frame is read straight into place).
#ifndef AF_BENCH_RAW_LOOPBACK_H
#define AF_BENCH_RAW_LOOPBACK_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace rawlb {

// Listens on 127.0.0.1 at a free port; the socket or -1.
inline int listen_any(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Accepts one client within `ms`; the socket (no-delay) or -1.
inline int accept_within(int lfd, int ms) {
  struct pollfd p = {lfd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) set_nodelay(fd);
  return fd;
}

inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  set_nodelay(fd);
  return fd;
}

inline bool send_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool recv_exact(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Buffered frame reader over a blocking socket. One buffer: small frames
// are handed out of it where they lie; a frame larger than the buffer makes
// it grow to the frame's size (once), and the frame's missing part is read
// straight into place behind the bytes already there.
class FrameReader {
 public:
  explicit FrameReader(int fd, size_t bufsize = 256 * 1024) : fd_(fd), buf_(bufsize) {}

  // The next whole frame (valid until the next call) and its length; null
  // at the end of the stream or for a length word below 8.
  const char* next(size_t* len) {
    for (;;) {
      size_t have = end_ - beg_;
      if (have >= 8) {
        uint32_t n;
        memcpy(&n, buf_.data() + beg_ + 4, sizeof n);
        if (n < 8) return nullptr;
        if (have >= n) {
          const char* f = buf_.data() + beg_;
          beg_ += n;
          *len = n;
          return f;
        }
        if (n > buf_.size() - beg_) {
          compact();
          if (n > buf_.size()) buf_.resize(n);
          if (!recv_exact(fd_, buf_.data() + end_, n - have)) return nullptr;
          beg_ = end_ = 0;
          *len = n;
          return buf_.data();
        }
      }
      if (have == 0) beg_ = end_ = 0;
      if (end_ == buf_.size()) compact();
      ssize_t r = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return nullptr;
      end_ += static_cast<size_t>(r);
    }
  }

 private:
  void compact() {
    size_t have = end_ - beg_;
    if (beg_ > 0 && have > 0) memmove(buf_.data(), buf_.data() + beg_, have);
    beg_ = 0;
    end_ = have;
  }

  int fd_;
  std::vector<char> buf_;
  size_t beg_ = 0;
  size_t end_ = 0;
};

}  // namespace rawlb

#endif

// The machine's own limits for the stream: plain loopback TCP carrying frames
// of the stream's framing (pattern word at 0, length word at 4), with the
// best simple receiver (one large read serves many small frames; a large
// frame is read straight into place). Header only, so that every benchmark
// program can measure these limits in its own run:
//
//   rawtcp::push_seconds(frame, n)             n frames one way
//   rawtcp::pingpong_seconds(event, 40, n)     n rounds of an event and an answer
//
// Both run the sender on a thread of their own and time the receiving side
// from the first byte it waits for to the last frame it holds. They return
// a negative value when the link failed.
#ifndef AF_BENCH_RAW_TCP_H
#define AF_BENCH_RAW_TCP_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kor5_event_layout.h"

namespace rawtcp {

// Frame sizes of the three event shapes of the benchmarks, from the stream
// layout: event header 36, server block 284, each channel block a 268-byte
// subheader and its payload.
constexpr size_t kScalarEvent = 36 + 284 + (268 + 4);                          // one float
constexpr size_t kWaveformEvent = 36 + 284 + 16 * (268 + 4 + 4096 * 4);        // 16 x 4096 floats
constexpr size_t kImageEvent = 36 + 284 + 2 * (268 + 100 + 2u * 1024 * 1024);  // 2 x 2 MiB
constexpr size_t kClientMsg = KOR5_CLIENT_MSG_SIZE;
// Small frames go out in blocks of about this size, one system call each.
constexpr size_t kBatchBytes = 64 * 1024;

inline double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A frame of `len` bytes (at least 8): pattern, length word, filler.
inline std::vector<char> make_frame(size_t len, uint32_t pattern = KOR5_EVENT_PATTERN) {
  std::vector<char> f(len < 8 ? 8 : len);
  for (size_t i = 8; i < f.size(); ++i) f[i] = static_cast<char>(i * 7);
  uint32_t l = static_cast<uint32_t>(f.size());
  memcpy(f.data(), &pattern, 4);
  memcpy(f.data() + 4, &l, 4);
  return f;
}

// Copies of `frame` back to back, as many as fit in `bytes` (at least one).
inline std::vector<char> batch_of(const std::vector<char>& frame, size_t bytes, size_t* count) {
  size_t k = bytes / frame.size();
  if (k == 0) k = 1;
  std::vector<char> b;
  b.reserve(k * frame.size());
  for (size_t i = 0; i < k; ++i) b.insert(b.end(), frame.begin(), frame.end());
  *count = k;
  return b;
}

inline void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Listens on 127.0.0.1 at a free port; the socket or -1.
inline int listen_loopback(int* port) {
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

// Accepts one client within `ms`; the socket (no-delay) or -1.
inline int accept_within(int lfd, int ms) {
  struct pollfd p = {lfd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) set_nodelay(fd);
  return fd;
}

inline int connect_loopback(int port) {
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

// Buffered frame reader over a blocking socket: one buffer, small frames
// handed out where they lie; for a frame that does not fit behind its first
// byte the partial frame moves to the front (growing the buffer to the
// frame's size, once), and the missing part is read straight into place.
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
        if (n > buf_.size() / 2) {  // large: read its rest in place, nothing more
          if (n > buf_.size() - beg_) {
            compact();
            if (n > buf_.size()) buf_.resize(n);
          }
          if (!recv_exact(fd_, buf_.data() + end_, n - have)) return nullptr;
          const char* f = buf_.data() + beg_;
          beg_ = end_ = 0;
          *len = n;
          return f;
        }
        if (n > buf_.size() - beg_) compact();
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

// Sends `nframes` copies of `frame` to the one client of `lfd`: small
// frames in blocks of kBatchBytes, large ones one call each. Stops early
// when the client goes.
inline void send_frames(int lfd, const std::vector<char>& frame, size_t nframes,
                        std::atomic<bool>* failed) {
  int fd = accept_within(lfd, 10000);
  if (fd < 0) {
    *failed = true;
    return;
  }
  size_t per = 1;
  std::vector<char> batch = batch_of(frame, kBatchBytes, &per);
  size_t sent = 0;
  while (sent < nframes) {
    size_t k = nframes - sent < per ? nframes - sent : per;
    if (!send_all(fd, batch.data(), k * frame.size())) {
      *failed = true;
      break;
    }
    sent += k;
  }
  close(fd);
}

// Seconds to receive `nframes` frames like `frame` through raw loopback TCP
// (negative on failure). Every frame is looked at (its length word), as a
// receiver must.
inline double push_seconds(const std::vector<char>& frame, size_t nframes) {
  int port = 0;
  int lfd = listen_loopback(&port);
  if (lfd < 0) return -1.0;
  std::atomic<bool> failed{false};
  std::thread t([&] { send_frames(lfd, frame, nframes, &failed); });
  int fd = connect_loopback(port);
  double secs = -1.0;
  if (fd >= 0) {
    FrameReader rd(fd);
    size_t got = 0;
    uint64_t sum = 0;
    double t0 = now_s();
    for (; got < nframes; ++got) {
      size_t len = 0;
      const char* f = rd.next(&len);
      if (f == nullptr) break;
      sum += static_cast<unsigned char>(f[len - 1]);
    }
    double t1 = now_s();
    asm volatile("" : : "r"(sum) : "memory");  // the frames were looked at
    if (got == nframes) secs = t1 - t0;
    close(fd);
  }
  t.join();
  close(lfd);
  return failed ? -1.0 : secs;
}

// Seconds for `rounds` round trips: the server sends `event`, the client
// receives it whole and answers with `answer_len` bytes, which the server
// reads whole before the next event.
inline double pingpong_seconds(const std::vector<char>& event, size_t answer_len, size_t rounds) {
  int port = 0;
  int lfd = listen_loopback(&port);
  if (lfd < 0) return -1.0;
  std::atomic<bool> failed{false};
  std::thread t([&] {
    int fd = accept_within(lfd, 10000);
    if (fd < 0) {
      failed = true;
      return;
    }
    std::vector<char> ans(answer_len);
    for (size_t i = 0; i < rounds; ++i) {
      if (!send_all(fd, event.data(), event.size()) || !recv_exact(fd, ans.data(), ans.size())) {
        failed = true;
        break;
      }
    }
    close(fd);
  });
  int fd = connect_loopback(port);
  double secs = -1.0;
  if (fd >= 0) {
    FrameReader rd(fd);
    std::vector<char> answer = make_frame(answer_len, KOR5_CLIENT_PATTERN);
    size_t i = 0;
    double t0 = now_s();
    for (; i < rounds; ++i) {
      size_t len = 0;
      const char* f = rd.next(&len);
      if (f == nullptr) break;
      memcpy(answer.data() + 8, f + 8, answer_len > 36 ? 28 : 0);  // echo the header
      if (!send_all(fd, answer.data(), answer.size())) break;
    }
    double t1 = now_s();
    if (i == rounds) secs = t1 - t0;
    close(fd);
  }
  t.join();
  close(lfd);
  return failed ? -1.0 : secs;
}

}  // namespace rawtcp

#endif

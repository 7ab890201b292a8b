// Socket helpers shared by the two ends of the stream transport.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "stream_port_private.h"

namespace sp_detail {

int wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    int left = -1;
    if (deadline >= 0) {
      // The time left is worked out again on every pass, so a poll cut short by a signal resumes
      // with only the remainder. A deadline already past gives 0, a single check without blocking;
      // a negative value would make poll wait forever.
      int64_t l = deadline - now_ms();
      left = l < 0 ? 0 : static_cast<int>(l);
    }
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, left);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

bool set_socket_timeout(int fd, int option, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000 us; a zero timeval turns the timeout off.
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// With pieces of 8 and 100 bytes and w = 20, the first is used up and the second starts 12 bytes
// in with 88 left. Empty pieces are stepped over too.
int skip_sent(struct iovec* v, int n, int first, size_t w) {
  while (first < n && w >= v[first].iov_len) w -= v[first++].iov_len;
  if (first < n) {
    v[first].iov_base = static_cast<char*>(v[first].iov_base) + w;
    v[first].iov_len -= w;
  }
  return first;
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool resolve(const char* host, int port, bool passive, struct addrinfo** res) {
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  *res = nullptr;
  if (getaddrinfo(host, service, &hints, res) == 0 && *res != nullptr) return true;
  *res = nullptr;
  return false;
}

}  // namespace sp_detail

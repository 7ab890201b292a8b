// EqCall: set and get on control-system properties over ZeroMQ.
//
// One DEALER socket per endpoint, kept between calls. Each call sends one
// request and waits, up to EQ_TIMEOUT_MS, for the answer with its
// correlation number: a fresh random one per call, so that nobody can make
// an answer ahead of the request. What came in on the socket since the
// last answer is thrown away unread when the request goes out; a message
// that came in together with the last answer is read after it and skipped
// for its number (or, malformed, fails the call as a bad answer). A socket monitor, read between
// slices of the wait, tells a refused or lost connection within a slice
// (20 ms) instead of after the whole timeout. Any transport failure drops
// the endpoint's socket, so that nothing queued for, or still owed by, a
// broken exchange reaches the next call.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <map>
#include <string>
#include <vector>

#include "eq_client.h"
#include "eq_server.h"
#include "eq_wire.h"
#include "kor5_util.h"

namespace {

constexpr int kDefaultTimeoutMs = 3000;
constexpr int kMaxTimeoutMs = 3600 * 1000;
constexpr int kMaxIncludeDepth = 4;
constexpr int kMaxIncludedFiles = 32;
constexpr size_t kMaxTableBytes = size_t{1} << 20;

struct NameEntry {
  std::string facility;
  std::string device;  // "*" matches any device of the facility
  std::string host;
  int port;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void skip_entry(const std::string& entry, const char* why) {
  eqwire::diag_printf("EqCall: EQ_NAMES entry \"%s\" skipped: %s\n", entry.c_str(), why);
}

// What one reading of the table may still open and read: a few files
// nested a few deep is a name table; a file that names itself or others
// many times over must not make the reading open files without end.
struct ReadBudget {
  int files = kMaxIncludedFiles;
  size_t bytes = kMaxTableBytes;
};

void parse_names(const std::string& text, int depth, ReadBudget* budget,
                 std::vector<NameEntry>* out);

void parse_names_file(const std::string& path, int depth, ReadBudget* budget,
                      std::vector<NameEntry>* out) {
  if (depth >= kMaxIncludeDepth) {
    skip_entry("@" + path, "files nested too deep");
    return;
  }
  if (budget->files <= 0) {
    skip_entry("@" + path, "too many files");
    return;
  }
  // Not blocking in open: a FIFO or a device is no name table.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    skip_entry("@" + path, strerror(errno));
    return;
  }
  budget->files--;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    skip_entry("@" + path, "not a regular file");
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > budget->bytes) {
    close(fd);
    skip_entry("@" + path, "too large for a name table");
    return;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  budget->bytes -= got;
  parse_names(text, depth + 1, budget, out);
}

void parse_entry(const std::string& raw, int depth, ReadBudget* budget,
                 std::vector<NameEntry>* out) {
  std::string e = trim(raw);
  if (e.empty() || e[0] == '#') return;
  if (e[0] == '@') {
    parse_names_file(trim(e.substr(1)), depth, budget, out);
    return;
  }
  size_t eq = e.find('=');
  if (eq == std::string::npos) return skip_entry(e, "no '=' (want FACILITY/DEVICE=HOST:PORT)");
  std::string name = trim(e.substr(0, eq));
  std::string where = trim(e.substr(eq + 1));
  size_t slash = name.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size() ||
      name.find('/', slash + 1) != std::string::npos)
    return skip_entry(e, "the name is not FACILITY/DEVICE");
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) return skip_entry(e, "the place is not HOST:PORT");
  std::string port_text = where.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  long port = strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535)
    return skip_entry(e, "the port is not a number from 1 to 65535");
  NameEntry n;
  n.facility = name.substr(0, slash);
  n.device = name.substr(slash + 1);
  n.host = where.substr(0, colon);
  n.port = static_cast<int>(port);
  out->push_back(n);
}

void parse_names(const std::string& text, int depth, ReadBudget* budget,
                 std::vector<NameEntry>* out) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t sep = text.find_first_of(";\n", pos);
    if (sep == std::string::npos) sep = text.size();
    parse_entry(text.substr(pos, sep - pos), depth, budget, out);
    pos = sep + 1;
  }
}

int timeout_ms() {
  return static_cast<int>(
      kor5util::env_number("EQ_TIMEOUT_MS", 1, kMaxTimeoutMs, kDefaultTimeoutMs));
}

using kor5util::now_ms;

// splitmix64's step: spreads a counter over all 64 bits.
uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Correlation numbers are drawn from the kernel's random source this many
// at a time: one system call serves as many calls, and each number is
// still one nobody can guess, used once.
constexpr int kCorrBatch = 32;

// The longest a wait for an answer goes without reading the monitor.
constexpr int kWaitSliceMs = 20;

// Descriptors to have free before a new endpoint is made: a fresh
// messaging context's threads take their pollers and mailboxes with its
// first socket (libzmq aborts the process when they cannot get them), each
// endpoint takes mailboxes for its socket and monitor and the TCP
// connection, and what follows the call (parsing its answer, opening the
// stream) needs a few more. About 8 are taken by a context's first
// endpoint and 4 by each later one; the rest is margin.
constexpr int kContextFds = 16;
constexpr int kEndpointFds = 8;

// True when `n` (at most kContextFds) more descriptors can be opened now:
// they are opened and closed again (a count of the open ones would itself
// need a descriptor for /proc/self/fd). An eventfd needs no file system;
// when neither it nor /dev/null can be had for another reason than the
// limit, there is no telling, and the call is let try.
bool fds_free(int n) {
  int held[kContextFds];
  held[0] = eventfd(0, EFD_CLOEXEC);
  if (held[0] < 0 && errno != EMFILE && errno != ENFILE)
    held[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (held[0] < 0) return errno != EMFILE && errno != ENFILE;
  int got = 1;
  while (got < n) {
    int fd = fcntl(held[0], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    held[got++] = fd;
  }
  for (int i = 0; i < got; i++) close(held[i]);
  return got == n;
}

void fail(EqData* dst, int code, const std::string& text) {
  dst->init();
  dst->set_error(code, text.c_str());
}

}  // namespace

// One socket to one server and the monitor that reports its connection.
struct EqEndpoint {
  void* sock = nullptr;
  void* mon = nullptr;
  bool connected = false;
  bool answered = false;  // an exchange on this socket has been answered
  // The descriptors that tell when either socket has news (ZMQ_FD); -1
  // when they could not be had.
  int sock_fd = -1;
  int mon_fd = -1;
};

class EqCallImpl {
 public:
  EqCallImpl() {}
  ~EqCallImpl() {
    for (auto& e : eps_) close_endpoint(&e.second);
    if (ctx_ != nullptr) zmq_ctx_term(ctx_);
  }

  int call(int op, EqAdr* adr, EqData* src, EqData* dst);
  void set_retry() { retry_ = true; }

 private:
  // The name-table entry of a well-formed address, or null with the
  // failure set on dst.
  const NameEntry* check_address(EqAdr* adr, EqData* dst);
  // Puts the request into msg_; false, with the failure set on dst, when
  // its container is too large.
  bool build_request(int op, const std::string& text, const EqData* src, uint64_t corr,
                     EqData* dst);
  // The endpoint's socket, connected or reconnected as the retry asks and
  // emptied of what came before this request; null with the failure on dst.
  EqEndpoint* ready_endpoint(const std::string& where, EqData* dst);
  // Waits up to EQ_TIMEOUT_MS for the answer; returns dst's error.
  int await_answer(EqEndpoint* e, const std::string& where, const std::string& text, uint64_t corr,
                   EqData* dst);
  // A correlation number nobody can guess (never 0).
  uint64_t fresh_corr();
  const NameEntry* resolve(const std::string& fac, const std::string& dev);
  EqEndpoint* endpoint(const std::string& where, std::string* err);
  void drop(const std::string& where);
  void close_endpoint(EqEndpoint* e);
  // Reads the pending monitor events. 0, or the error code that ends a
  // call waiting on this endpoint (with its text in *why).
  int read_events(EqEndpoint* e, const std::string& where, std::string* why);
  // Waits up to `wait_ms` for a message. 1: the answer landed in dst;
  // 0: none, or not ours (stale), wait on; -1: failed (set on dst).
  int take_answer(EqEndpoint* e, uint64_t corr, const std::string& where, int wait_ms, EqData* dst);
  // Throws away every message waiting on the endpoint's socket.
  void drain(EqEndpoint* e);
  // Reads the events of the idle time since the last call (a reconnection,
  // say) and throws away what arrived on the socket meanwhile: no answer
  // to the request about to go out.
  void take_idle_news(EqEndpoint* e, const std::string& where);

  // All members belong to the one thread using the EqCall at a time.
  void* ctx_ = nullptr;
  bool ctx_started_ = false;               // a socket was made: the context's threads run
  std::map<std::string, EqEndpoint> eps_;  // by "HOST:PORT"
  bool retry_ = false;
  uint64_t corr_seq_ = 0;  // only for fresh_corr's fallback
  uint64_t corr_pool_[kCorrBatch];
  int corr_left_ = 0;  // numbers of corr_pool_ not used yet, taken from its end
  unsigned mon_seq_ = 0;
  bool names_read_ = false;
  std::string names_text_;  // EQ_NAMES as last parsed
  std::vector<NameEntry> names_;
  std::string msg_;  // the request being sent
};

const NameEntry* EqCallImpl::resolve(const std::string& fac, const std::string& dev) {
  // The table is parsed again only when EQ_NAMES changes (a file it names
  // is read at that time).
  const char* env = getenv("EQ_NAMES");
  std::string text = env != nullptr ? env : "";
  if (!names_read_ || text != names_text_) {
    names_.clear();
    ReadBudget budget;
    parse_names(text, 0, &budget, &names_);
    names_text_ = text;
    names_read_ = true;
  }
  const NameEntry* any = nullptr;
  for (const NameEntry& n : names_) {
    if (n.facility != fac) continue;
    if (n.device == dev) return &n;
    if (n.device == "*" && any == nullptr) any = &n;
  }
  return any;
}

void EqCallImpl::close_endpoint(EqEndpoint* e) {
  if (e->sock != nullptr) {
    zmq_socket_monitor(e->sock, nullptr, 0);
    zmq_close(e->sock);
  }
  if (e->mon != nullptr) zmq_close(e->mon);
  e->sock = nullptr;
  e->mon = nullptr;
  e->connected = false;
}

void EqCallImpl::drop(const std::string& where) {
  auto it = eps_.find(where);
  if (it == eps_.end()) return;
  close_endpoint(&it->second);
  eps_.erase(it);
}

EqEndpoint* EqCallImpl::endpoint(const std::string& where, std::string* err) {
  auto it = eps_.find(where);
  if (it != eps_.end()) return &it->second;
  if (!fds_free(ctx_started_ ? kEndpointFds : kContextFds)) {
    *err = "cannot connect to " + where + ": too few file descriptors left";
    return nullptr;
  }
  if (ctx_ == nullptr) {
    ctx_ = eqwire::new_context();
    if (ctx_ == nullptr) {
      *err = std::string("cannot create the messaging context: ") + zmq_strerror(errno);
      return nullptr;
    }
  }
  EqEndpoint e;
  int zero = 0;
  int64_t maxmsg = eqwire::kMaxFrame;
  char monadr[64];
  snprintf(monadr, sizeof monadr, "inproc://eqcall-mon-%p-%u", static_cast<void*>(this),
           mon_seq_++);
  e.sock = zmq_socket(ctx_, ZMQ_DEALER);
  if (e.sock != nullptr) ctx_started_ = true;
  e.mon = zmq_socket(ctx_, ZMQ_PAIR);
  bool ok = e.sock != nullptr && e.mon != nullptr;
  ok = ok && zmq_setsockopt(e.sock, ZMQ_LINGER, &zero, sizeof zero) == 0;
  ok = ok && zmq_setsockopt(e.mon, ZMQ_LINGER, &zero, sizeof zero) == 0;
  ok = ok && zmq_setsockopt(e.sock, ZMQ_MAXMSGSIZE, &maxmsg, sizeof maxmsg) == 0;
  // The monitor must be listened to before the connection starts, or its
  // first events are lost.
  ok = ok &&
       zmq_socket_monitor(e.sock, monadr,
                          ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
                              ZMQ_EVENT_CLOSED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                              ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) == 0;
  ok = ok && zmq_connect(e.mon, monadr) == 0;
  std::string url = "tcp://" + where;
  ok = ok && zmq_connect(e.sock, url.c_str()) == 0;
  size_t fdlen = sizeof e.sock_fd;
  if (ok && zmq_getsockopt(e.sock, ZMQ_FD, &e.sock_fd, &fdlen) != 0) e.sock_fd = -1;
  fdlen = sizeof e.mon_fd;
  if (ok && zmq_getsockopt(e.mon, ZMQ_FD, &e.mon_fd, &fdlen) != 0) e.mon_fd = -1;
  if (!ok) {
    *err = "cannot connect to " + where + ": " + zmq_strerror(errno);
    close_endpoint(&e);
    return nullptr;
  }
  return &eps_.emplace(where, e).first->second;
}

int EqCallImpl::read_events(EqEndpoint* e, const std::string& where, std::string* why) {
  int code = 0;
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, e->mon, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&m);
      return code;
    }
    uint16_t ev = 0;
    if (zmq_msg_size(&m) >= 6) memcpy(&ev, zmq_msg_data(&m), sizeof ev);
    // The second frame names the endpoint; nothing to learn from it.
    while (zmq_msg_more(&m)) {
      zmq_msg_close(&m);
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, e->mon, ZMQ_DONTWAIT) < 0) break;
    }
    zmq_msg_close(&m);
    if (code != 0) continue;
    switch (ev) {
      case ZMQ_EVENT_CONNECTED:
        e->connected = true;
        break;
      case ZMQ_EVENT_CONNECT_RETRIED:
      case ZMQ_EVENT_CLOSED:
        if (!e->connected) {
          code = EQ_ERR_CONNECT;
          *why = "cannot connect to " + where;
        }
        break;
      case ZMQ_EVENT_DISCONNECTED:
        e->connected = false;
        code = EQ_ERR_CONNECT;
        *why = "connection to " + where + " lost";
        break;
      case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        code = EQ_ERR_CONNECT;
        *why = "no control-system server at " + where + " (handshake failed)";
        break;
      default:
        break;
    }
  }
}

uint64_t EqCallImpl::fresh_corr() {
  if (corr_left_ == 0 && getrandom(corr_pool_, sizeof corr_pool_, GRND_NONBLOCK) ==
                             static_cast<ssize_t>(sizeof corr_pool_))
    corr_left_ = kCorrBatch;
  uint64_t v;
  if (corr_left_ > 0) {
    v = corr_pool_[--corr_left_];
  } else {
    // No random source: the clock and a counter.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    v = mix64(static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
              mix64(++corr_seq_));
  }
  return v != 0 ? v : 1;
}

int EqCallImpl::take_answer(EqEndpoint* e, uint64_t corr, const std::string& where, int wait_ms,
                            EqData* dst) {
  zmq_msg_t m;
  zmq_msg_init(&m);
  zmq_setsockopt(e->sock, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
  if (zmq_msg_recv(&m, e->sock, 0) < 0) {
    int err = errno;
    zmq_msg_close(&m);
    if (err == EAGAIN || err == EINTR) return 0;  // nothing yet: wait on
    fail(dst, EQ_ERR_CONNECT, std::string("waiting failed: ") + zmq_strerror(err));
    return -1;
  }
  bool extra = false;
  while (zmq_msg_more(&m)) {  // an answer is one frame; drain what follows
    extra = true;
    zmq_msg_t x;
    zmq_msg_init(&x);
    int r = zmq_msg_recv(&x, e->sock, ZMQ_DONTWAIT);
    bool more = r >= 0 && zmq_msg_more(&x);
    zmq_msg_close(&x);
    if (!more) break;
  }
  const char* p = static_cast<const char*>(zmq_msg_data(&m));
  size_t n = zmq_msg_size(&m);
  eqwire::Header h;
  memset(&h, 0, sizeof h);
  bool header_ok = n >= sizeof h;
  if (header_ok) memcpy(&h, p, sizeof h);
  header_ok = header_ok && h.magic == eqwire::kAnswerMagic && h.addr_len == 0;
  if (header_ok && h.corr != corr && !extra) {
    zmq_msg_close(&m);
    return 0;  // the answer to an earlier call, or one nobody asked for
  }
  bool too_big = header_ok && n - sizeof h > eqwire::kMaxContainer;
  bool ok =
      header_ok && !extra && h.corr == corr && !too_big && !dst->decode(p + sizeof h, n - sizeof h);
  zmq_msg_close(&m);
  if (ok) return 1;
  std::string why = "bad answer from " + where;
  if (too_big) why += ": container over 64 MiB";
  fail(dst, EQ_ERR_DATA, why);
  return -1;
}

void EqCallImpl::take_idle_news(EqEndpoint* e, const std::string& where) {
  // One look at both descriptors costs one system call where a receive on
  // each socket costs two apiece. A socket whose descriptor is quiet has
  // nothing new since its last receive; what came in with the previous
  // answer and is still unread fails the correlation check.
  bool events = true, messages = true;
  if (e->sock_fd >= 0 && e->mon_fd >= 0) {
    struct pollfd p[2] = {{e->mon_fd, POLLIN, 0}, {e->sock_fd, POLLIN, 0}};
    if (poll(p, 2, 0) >= 0) {
      events = (p[0].revents & POLLIN) != 0;
      messages = (p[1].revents & POLLIN) != 0;
    }
  }
  std::string why;
  if (events) read_events(e, where, &why);
  if (messages) drain(e);
}

void EqCallImpl::drain(EqEndpoint* e) {
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    int r = zmq_msg_recv(&m, e->sock, ZMQ_DONTWAIT);
    zmq_msg_close(&m);
    if (r < 0) return;
  }
}

const NameEntry* EqCallImpl::check_address(EqAdr* adr, EqData* dst) {
  if (adr == nullptr) {
    fail(dst, EQ_ERR_ADDRESS, "no address");
    return nullptr;
  }
  const std::string& text = adr->text();
  if (adr->facility().empty() || adr->device().empty() || adr->property().empty() ||
      text.size() > eqwire::kMaxAddress) {
    fail(dst, EQ_ERR_ADDRESS, "malformed address \"" + text + "\"");
    return nullptr;
  }
  const NameEntry* n = resolve(adr->facility(), adr->device());
  if (n == nullptr)
    fail(dst, EQ_ERR_NAME, adr->facility() + "/" + adr->device() + " is not in the name table");
  return n;
}

bool EqCallImpl::build_request(int op, const std::string& text, const EqData* src, uint64_t corr,
                               EqData* dst) {
  eqwire::Header h;
  h.magic = eqwire::kRequestMagic;
  h.op = static_cast<uint32_t>(op);
  h.corr = corr;
  h.addr_len = static_cast<uint32_t>(text.size());
  h.reserved = 0;
  msg_.assign(reinterpret_cast<const char*>(&h), sizeof h);
  msg_.append(text);
  if (src != nullptr) {
    src->encode(&msg_);
  } else {
    EqData empty;
    empty.encode(&msg_);
  }
  if (msg_.size() - sizeof h - text.size() > eqwire::kMaxContainer) {
    fail(dst, EQ_ERR_DATA, "request container over 64 MiB");
    return false;
  }
  return true;
}

EqEndpoint* EqCallImpl::ready_endpoint(const std::string& where, EqData* dst) {
  // A retry reconnects when the link is broken, and only then: a failed
  // exchange has dropped its socket already, and a healthy one is kept, so
  // that a caller asking for a retry before every attempt does not pay a
  // new connection each time.
  std::string why;
  if (retry_) {
    retry_ = false;
    auto it = eps_.find(where);
    if (it != eps_.end() && (read_events(&it->second, where, &why) != 0 || !it->second.answered))
      drop(where);
  }
  std::string err;
  EqEndpoint* e = endpoint(where, &err);
  if (e == nullptr) {
    fail(dst, EQ_ERR_CONNECT, err);
    return nullptr;
  }
  take_idle_news(e, where);
  return e;
}

int EqCallImpl::await_answer(EqEndpoint* e, const std::string& where, const std::string& text,
                             uint64_t corr, EqData* dst) {
  const int tmo = timeout_ms();
  const int64_t deadline = now_ms() + tmo;
  std::string why;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    // A receive that blocks on the socket alone costs fewer system calls
    // than a poll over the socket and its monitor; the monitor is read
    // whenever a slice of the wait passes without an answer, so that a
    // refused or lost connection still ends the call within a slice.
    int slice = static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs);
    int got = take_answer(e, corr, where, slice, dst);
    if (got > 0) {
      e->answered = true;
      return dst->error();
    }
    if (got < 0) {
      drop(where);
      return dst->error();
    }
    int code = read_events(e, where, &why);
    if (code != 0) {
      fail(dst, code, why + " (calling " + text + ")");
      drop(where);
      return code;
    }
  }
  fail(dst, EQ_ERR_TIMEOUT,
       "no answer from " + where + " for " + text + " within " + std::to_string(tmo) + " ms");
  drop(where);
  return EQ_ERR_TIMEOUT;
}

int EqCallImpl::call(int op, EqAdr* adr, EqData* src, EqData* dst) {
  if (dst == nullptr) return EQ_ERR_DATA;
  const NameEntry* n = check_address(adr, dst);
  if (n == nullptr) return dst->error();
  const std::string& text = adr->text();
  const std::string where = n->host + ":" + std::to_string(n->port);
  const uint64_t corr = fresh_corr();
  if (!build_request(op, text, src, corr, dst)) return dst->error();
  EqEndpoint* e = ready_endpoint(where, dst);
  if (e == nullptr) return dst->error();
  if (zmq_send(e->sock, msg_.data(), msg_.size(), ZMQ_DONTWAIT) < 0) {
    fail(dst, EQ_ERR_CONNECT, "cannot send to " + where + ": " + zmq_strerror(errno));
    drop(where);
    return EQ_ERR_CONNECT;
  }
  return await_answer(e, where, text, corr, dst);
}

EqCall::EqCall() : impl_(new EqCallImpl) {}

EqCall::~EqCall() { delete impl_; }

int EqCall::set_option(EqAdr*, EqData*, EqData*, EqOption opt) {
  if (opt == EQ_RETRY) impl_->set_retry();
  return 0;
}

int EqCall::set(EqAdr* adr, EqData* src, EqData* dst) {
  return impl_->call(EQ_OP_SET, adr, src, dst);
}

int EqCall::get(EqAdr* adr, EqData* src, EqData* dst) {
  return impl_->call(EQ_OP_GET, adr, src, dst);
}

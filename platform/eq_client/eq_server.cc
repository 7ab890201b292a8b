// EqServer: serves set/get calls to handlers through a ROUTER socket in a
// thread of its own.
//
// The thread blocks in a receive on the ROUTER socket, the cheapest wait
// ZeroMQ has (a poll over several sockets costs a few system calls more per
// request); stop() shuts the server's own context down, which ends that
// receive at once. Malformed requests are dropped without an
// answer: a peer that speaks no protocol of ours gets nothing to parse.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zmq.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eq_server.h"
#include "eq_wire.h"

namespace {

struct Property {
  std::string name;
  bool prefix;
  EqHandler handler;
};

struct Device {
  std::string facility;
  std::string device;
  std::vector<Property> props;
};

// One received frame; the message is closed by the destructor.
struct Frame {
  Frame() { zmq_msg_init(&m); }
  ~Frame() { zmq_msg_close(&m); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  const char* data() const { return static_cast<const char*>(zmq_msg_data(&m)); }
  size_t size() const { return zmq_msg_size(&m); }
  mutable zmq_msg_t m;  // zmq_msg_data wants it non-const
};

}  // namespace

class EqServerImpl {
 public:
  // Set up before start() and read by the server thread only afterwards.
  std::vector<Device> devices;
  void* ctx = nullptr;
  void* router = nullptr;  // server thread once started
  int port = 0;
  std::thread thr;
  std::atomic<long> calls{0};
  // Server thread only: the routing ids of the connections requests came
  // over; their number is published in `peers`.
  std::set<std::string, std::less<>> peer_ids;
  std::atomic<long> peers{0};
  std::string answer;  // server thread: the answer being sent

  ~EqServerImpl() { close_all(); }

  void close_all() {
    if (router != nullptr) zmq_close(router);
    router = nullptr;
    if (ctx != nullptr) zmq_ctx_term(ctx);
    ctx = nullptr;
  }

  const Property* find(const EqAdr& a) const {
    for (const Device& d : devices) {
      if (d.facility != a.facility() || d.device != a.device()) continue;
      for (const Property& p : d.props)
        if (!p.prefix && p.name == a.property()) return &p;
      // The longest prefix wins, so that registration order does not matter.
      const Property* best = nullptr;
      for (const Property& p : d.props)
        if (p.prefix && a.property().compare(0, p.name.size(), p.name) == 0 &&
            (best == nullptr || p.name.size() > best->name.size()))
          best = &p;
      return best;
    }
    return nullptr;
  }

  bool device_known(const EqAdr& a) const {
    for (const Device& d : devices)
      if (d.facility == a.facility() && d.device == a.device()) return true;
    return false;
  }

  // Reads the rest of the request whose routing id is `id`; false for one
  // that is malformed (dropped without an answer).
  bool read_request(Frame* id, Frame* req, eqwire::Header* h);
  void count_call(const Frame& id);
  // Runs the handler of the address, or sets the error of an unknown one,
  // on dst; false when the handler asked for no answer.
  bool handle(int op, const EqAdr& adr, const char* c, size_t clen, EqData* dst);
  void send_answer(const Frame& id, uint64_t corr, EqData* dst);
  // Serves the request whose first frame `id` is (the routing id).
  void serve_one(Frame* id);
  void run();
};

bool EqServerImpl::read_request(Frame* id, Frame* req, eqwire::Header* h) {
  // [routing id][header, address, container]; the frames of one message
  // arrive together, so the rest is here already.
  int n = 1;
  bool more = zmq_msg_more(&id->m) != 0;
  while (more) {
    Frame extra;
    zmq_msg_t* m = n < 2 ? &req->m : &extra.m;
    if (zmq_msg_recv(m, router, ZMQ_DONTWAIT) < 0) break;
    more = zmq_msg_more(m) != 0;
    n++;
  }
  if (n != 2 || req->size() < sizeof *h) return false;
  memcpy(h, req->data(), sizeof *h);
  const size_t body = req->size() - sizeof *h;
  return h->magic == eqwire::kRequestMagic && (h->op == EQ_OP_SET || h->op == EQ_OP_GET) &&
         h->addr_len <= eqwire::kMaxAddress && h->addr_len <= body;
}

void EqServerImpl::count_call(const Frame& id) {
  calls.fetch_add(1, std::memory_order_relaxed);
  // Looked up before it is inserted: a known peer costs no allocation.
  std::string_view peer(id.data(), id.size());
  if (peer_ids.find(peer) == peer_ids.end()) {
    peer_ids.emplace(peer);
    peers.store(static_cast<long>(peer_ids.size()), std::memory_order_relaxed);
  }
}

bool EqServerImpl::handle(int op, const EqAdr& adr, const char* c, size_t clen, EqData* dst) {
  EqData src;
  if (clen > eqwire::kMaxContainer || src.decode(c, clen)) {
    dst->set_error(EQ_ERR_DATA, "the request container is malformed");
  } else if (const Property* prop = find(adr)) {
    prop->handler(op, adr, src, dst);
    if (dst->error() == EQ_SRV_NO_ANSWER) return false;
  } else if (!device_known(adr)) {
    std::string t = "no device " + adr.facility() + "/" + adr.device() + " on this server";
    dst->set_error(EQ_ERR_PROPERTY, t.c_str());
  } else {
    std::string t =
        "unknown property \"" + adr.property() + "\" of " + adr.facility() + "/" + adr.device();
    dst->set_error(EQ_ERR_PROPERTY, t.c_str());
  }
  return true;
}

void EqServerImpl::send_answer(const Frame& id, uint64_t corr, EqData* dst) {
  eqwire::Header a;
  a.magic = eqwire::kAnswerMagic;
  a.op = 0;
  a.corr = corr;
  a.addr_len = 0;
  a.reserved = 0;
  answer.assign(reinterpret_cast<const char*>(&a), sizeof a);
  dst->encode(&answer);
  if (answer.size() - sizeof a > eqwire::kMaxContainer) {
    dst->init();
    dst->set_error(EQ_ERR_DATA, "the answer container is over 64 MiB");
    answer.resize(sizeof a);
    dst->encode(&answer);
  }
  // A client that has gone away is no error of ours: the answer is dropped.
  zmq_send(router, id.data(), id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
  zmq_send(router, answer.data(), answer.size(), ZMQ_DONTWAIT);
}

void EqServerImpl::serve_one(Frame* id) {
  Frame req;
  eqwire::Header h;
  if (!read_request(id, &req, &h)) return;
  count_call(*id);
  const char* p = req.data() + sizeof h;
  EqAdr adr;
  adr.adr(std::string(p, h.addr_len));
  EqData dst;
  const size_t clen = req.size() - sizeof h - h.addr_len;
  if (handle(static_cast<int>(h.op), adr, p + h.addr_len, clen, &dst))
    send_answer(*id, h.corr, &dst);
}

void EqServerImpl::run() {
  for (;;) {
    Frame id;
    if (zmq_msg_recv(&id.m, router, 0) < 0) {
      if (errno == EINTR) continue;
      // ETERM: stop() shut the context down.
      if (errno != ETERM)
        eqwire::diag_printf("EqServer: receive failed: %s\n", zmq_strerror(errno));
      return;
    }
    serve_one(&id);
  }
}

EqServer::EqServer() : impl_(new EqServerImpl) {}

EqServer::~EqServer() {
  stop();
  delete impl_;
}

bool EqServer::bind(const char* host, int port) {
  EqServerImpl& s = *impl_;
  if (s.router != nullptr || host == nullptr || port < 0 || port > 65535) return true;
  if (s.ctx == nullptr) s.ctx = eqwire::new_context();
  if (s.ctx == nullptr) return true;
  s.router = zmq_socket(s.ctx, ZMQ_ROUTER);
  if (s.router == nullptr) return true;
  int zero = 0;
  int64_t maxmsg = eqwire::kMaxFrame;
  zmq_setsockopt(s.router, ZMQ_LINGER, &zero, sizeof zero);
  zmq_setsockopt(s.router, ZMQ_MAXMSGSIZE, &maxmsg, sizeof maxmsg);
  std::string url = std::string("tcp://") + host + ":" + (port == 0 ? "*" : std::to_string(port));
  char last[256];
  size_t len = sizeof last;
  if (zmq_bind(s.router, url.c_str()) != 0 ||
      zmq_getsockopt(s.router, ZMQ_LAST_ENDPOINT, last, &len) != 0) {
    eqwire::diag_printf("EqServer: cannot bind %s: %s\n", url.c_str(), zmq_strerror(errno));
    zmq_close(s.router);
    s.router = nullptr;
    return true;
  }
  const char* colon = strrchr(last, ':');
  s.port = colon != nullptr ? atoi(colon + 1) : 0;
  return s.port <= 0;
}

int EqServer::port() const { return impl_->port; }

void EqServer::add_property(const char* facility, const char* device, const char* property,
                            bool prefix, EqHandler h) {
  if (facility == nullptr || device == nullptr || property == nullptr || !h) return;
  EqServerImpl& s = *impl_;
  Device* d = nullptr;
  for (Device& x : s.devices)
    if (x.facility == facility && x.device == device) d = &x;
  if (d == nullptr) {
    s.devices.push_back(Device{facility, device, {}});
    d = &s.devices.back();
  }
  d->props.push_back(Property{property, prefix, h});
}

bool EqServer::start() {
  EqServerImpl& s = *impl_;
  if (s.router == nullptr || s.thr.joinable()) return true;
  s.thr = std::thread([&s] { s.run(); });
  return false;
}

void EqServer::stop() {
  EqServerImpl& s = *impl_;
  if (s.thr.joinable()) {
    // Ends the thread's blocking receive with ETERM; the sockets are
    // closed and the context terminated below.
    zmq_ctx_shutdown(s.ctx);
    s.thr.join();
  }
  s.close_all();
}

long EqServer::calls() const { return impl_->calls.load(std::memory_order_relaxed); }
long EqServer::peers() const { return impl_->peers.load(std::memory_order_relaxed); }

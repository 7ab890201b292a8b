// The negotiation path on loopback, each figure next to the best the
// machine does for the same work, measured in the same run:
//  - one EqCall round trip (set, and get) against an EqServer whose handler
//    answers at once, next to a bare ZeroMQ DEALER/ROUTER exchange of the
//    same sizes (the transport EqCall is built on; goal: at most 1.2 x);
//    raw TCP ping-pong of the same bytes is shown beside it (counter
//    "raw_tcp");
//  - EqDAQconnect::connect against a DAQ server device that answers at once
//    (request property, then the final reply), next to its floor: a bare
//    ZeroMQ exchange of the same sizes per control call and one warm Xerces
//    parse of each document on the wire (goal: at most 2 x).
// Samples of ours and of the limit alternate, so that a noisy neighbour hits
// both; medians are reported.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "daq_server_util.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_server.h"
#include "kor5_xml.h"

namespace {

// ------------------------------------------------------------ raw ping-pong

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A TCP peer on loopback that answers every `in` bytes with `out` bytes.
class RawPingPong {
 public:
  RawPingPong(size_t in, size_t out) : in_(in), out_(out) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    nodelay(fd_);
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    if (peer < 0) return;
    nodelay(peer);
    thr_ = std::thread([this, peer] {
      std::vector<char> rx(in_), tx(out_, 'a');
      while (recv_all(peer, rx.data(), rx.size()) && send_all(peer, tx.data(), tx.size())) {
      }
      close(peer);
    });
    req_.assign(in_, 'q');
    ans_.resize(out_);
    ok_ = true;
  }
  ~RawPingPong() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thr_.joinable()) thr_.join();
  }
  bool ok() const { return ok_; }
  bool round_trip() {
    return send_all(fd_, req_.data(), req_.size()) && recv_all(fd_, &ans_[0], ans_.size());
  }

 private:
  size_t in_, out_;
  int fd_ = -1;
  bool ok_ = false;
  std::string req_, ans_;
  std::thread thr_;
};

// A bare ZeroMQ DEALER/ROUTER exchange of the same sizes, the floor that
// EqCall sits on: shown next to the ratio, not held against a goal. Each
// end has a context (and I/O thread) of its own, as a client and a server
// in two processes have.
class BareZmq {
 public:
  BareZmq(size_t in, size_t out) : req_(in, 'q'), ans_(out, 'a') {
    ctx_ = zmq_ctx_new();
    cctx_ = zmq_ctx_new();
    router_ = zmq_socket(ctx_, ZMQ_ROUTER);
    dealer_ = zmq_socket(cctx_, ZMQ_DEALER);
    int zero = 0;
    zmq_setsockopt(router_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(dealer_, ZMQ_LINGER, &zero, sizeof zero);
    char ep[128];
    size_t len = sizeof ep;
    if (zmq_bind(router_, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, ep, &len) != 0 || zmq_connect(dealer_, ep) != 0)
      return;
    thr_ = std::thread([this] {
      std::vector<char> rx(req_.size() + 64);
      char id[256];
      for (;;) {
        int n = zmq_recv(router_, id, sizeof id, 0);
        if (n < 0 || zmq_recv(router_, rx.data(), rx.size(), 0) < 0) return;
        if (n == 0) return;  // the empty message of the destructor: done
        zmq_send(router_, id, static_cast<size_t>(n), ZMQ_SNDMORE);
        zmq_send(router_, ans_.data(), ans_.size(), 0);
      }
    });
    ok_ = true;
  }
  ~BareZmq() {
    zmq_close(dealer_);
    zmq_ctx_term(cctx_);
    zmq_ctx_shutdown(ctx_);  // ends the router's blocking receive
    if (thr_.joinable()) thr_.join();
    zmq_close(router_);
    zmq_ctx_term(ctx_);
  }
  bool ok() const { return ok_; }
  bool round_trip() {
    if (zmq_send(dealer_, req_.data(), req_.size(), 0) < 0) return false;
    zmq_msg_t m;
    zmq_msg_init(&m);
    bool ok = zmq_msg_recv(&m, dealer_, 0) >= 0;
    zmq_msg_close(&m);
    return ok;
  }

 private:
  void* ctx_ = nullptr;   // the router's
  void* cctx_ = nullptr;  // the dealer's
  void* router_ = nullptr;
  void* dealer_ = nullptr;
  std::string req_, ans_;
  bool ok_ = false;
  std::thread thr_;
};

// ------------------------------------------------------------ EqCall

// Bytes of one request and one answer as EqCall sends them: the 24-byte
// header, the address and the container.
size_t request_bytes(const std::string& adr, const EqData& src) {
  std::string w;
  src.encode(&w);
  return 24 + adr.size() + w.size();
}
size_t answer_bytes(const EqData& dst) {
  std::string w;
  dst.encode(&w);
  return 24 + w.size();
}

void BM_EqCallRoundTrip(benchmark::State& st) {
  const int op = static_cast<int>(st.range(0));
  const size_t text = static_cast<size_t>(st.range(1));
  EqServer srv;
  std::string answer(text, 'r');
  srv.add_property(
      "BENCH", "DEV", "PROP", false,
      [&answer](int, const EqAdr&, const EqData&, EqData* dst) { dst->set_xml(answer); });
  if (srv.bind("127.0.0.1", 0) || srv.start()) {
    st.SkipWithError("cannot start the EqServer");
    return;
  }
  std::string names = "BENCH/DEV=127.0.0.1:" + std::to_string(srv.port());
  setenv("EQ_NAMES", names.c_str(), 1);
  EqCall call;
  EqAdr adr;
  adr.adr("BENCH/DEV/LOC/PROP");
  EqData src, dst;
  src.set_xml(std::string(op == EQ_OP_SET ? text : 16, 's'));
  call.set(&adr, &src, &dst);  // connects, and sizes the answer
  if (dst.error() != 0) {
    st.SkipWithError(dst.get_error_string());
    return;
  }
  RawPingPong raw(request_bytes(adr.text(), src), answer_bytes(dst));
  BareZmq bare(request_bytes(adr.text(), src), answer_bytes(dst));
  if (!raw.ok() || !bare.ok()) {
    st.SkipWithError("cannot set up the raw ping-pong");
    return;
  }
  std::vector<double> ours, limit, zmq;
  for (auto _ : st) {
    double t0 = afbench::now_s();
    if (op == EQ_OP_SET)
      call.set(&adr, &src, &dst);
    else
      call.get(&adr, &src, &dst);
    double t1 = afbench::now_s();
    bool ok = raw.round_trip();
    double t2 = afbench::now_s();
    ok = bare.round_trip() && ok;
    double t3 = afbench::now_s();
    if (dst.error() != 0 || !ok) {
      st.SkipWithError("a round trip failed");
      return;
    }
    ours.push_back((t1 - t0) * 1e9);
    limit.push_back((t2 - t1) * 1e9);
    zmq.push_back((t3 - t2) * 1e9);
  }
  // The transport is ZeroMQ by design: the goal is what EqCall adds to a
  // bare exchange of the same sizes; raw TCP is shown beside it.
  afbench::report_cost(st, afbench::median(ours), afbench::median(zmq), 1.2, "ns");
  st.counters["raw_tcp"] = afbench::median(limit);
  st.counters["ratio_raw_tcp"] = afbench::median(ours) / afbench::median(limit);
}
BENCHMARK(BM_EqCallRoundTrip)
    ->ArgNames({"op", "bytes"})
    ->Args({EQ_OP_SET, 1024})
    ->Args({EQ_OP_GET, 1024})
    ->Args({EQ_OP_GET, 64 * 1024})
    ->Iterations(4000)
    ->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ connect()

// A DAQ server device that answers at once: the request property with
// reply number 1, the reply property with the final reply that echoes the
// request it was sent.
class QuickDaqServer {
 public:
  QuickDaqServer() {
    srv_.add_property("BENCH.DAQ", "SRV", "DAQ.REQ", false,
                      [this](int, const EqAdr&, const EqData& src, EqData* dst) {
                        std::string x = src.get_xml();
                        clean_request(&req_);
                        parse_daq_request(&x[0], &req_);
                        std::string out;
                        char ok[] = "OK";
                        get_simple_reply_with_port(ok, out, req_.id, 1);
                        dst->set_xml(out);
                      });
    srv_.add_property("BENCH.DAQ", "SRV", "DAQ.REP", true,
                      [this](int, const EqAdr&, const EqData&, EqData* dst) {
                        daq_server_reply r;
                        clean_reply(&r);
                        std::string doc;
                        create_xml_daq_request(&req_, doc, 1);
                        parse_daq_request(&doc[0], &r.request);
                        r.port = 5000;
                        snprintf(r.host, sizeof r.host, "127.0.0.1");
                        snprintf(r.reason, sizeof r.reason, "Data ready");
                        std::string out;
                        create_xml_daq_reply(&r, out, nullptr);
                        clean_reply(&r);
                        dst->set_xml(out);
                      });
    clean_request(&req_);
    ok_ = !srv_.bind("127.0.0.1", 0) && !srv_.start();
  }
  ~QuickDaqServer() {
    srv_.stop();
    clean_request(&req_);
  }
  bool ok() const { return ok_; }
  int port() const { return srv_.port(); }

 private:
  EqServer srv_;
  daq_server_request req_;  // server thread only, once started
  bool ok_ = false;
};

void fill(EqDAQconnect* c) {
  std::string t0 = "2024-3-1T10:0:0", t1 = "2024-3-1T11:0:0", ddir = "/data", cdir = "/cat";
  c->set_start_time(&t0[0]);
  c->set_stop_time(&t1[0]);
  c->set_data_dir(&ddir[0]);
  c->set_ctl_dir(&cdir[0]);
  for (int i = 0; i < 8; i++) {
    std::string ch = "BPM" + std::to_string(i) + ".X@0@100";
    c->add_channel(&ch[0]);
  }
}

// What connect() must do at the least, with the best the machine has for
// each piece: one bare ZeroMQ exchange of the same sizes per control call
// (the set of the request, the get of the final reply), and one parse of
// each document on the wire by its reader (the request at the server, the
// short and the full reply at the client) with Xerces already up and a
// parser made: the documents and sizes are those of a real negotiation.
class ConnectFloor {
 public:
  ConnectFloor(EqCall* call, EqDAQconnect* c) {
    daq_server_request* req = c->get_server_request();
    EqData src, dst;
    EqAdr adr;
    create_xml_daq_request(req, docs_[0], 1);
    src.set_xml(docs_[0]);
    adr.adr("BENCH.DAQ/SRV/DAQ.DATA.SVR/DAQ.REQ");
    call->set(&adr, &src, &dst);
    if (dst.error() != 0) return;
    docs_[1] = dst.get_xml();
    set_.reset(new BareZmq(request_bytes(adr.text(), src), answer_bytes(dst)));
    EqData none;
    adr.adr("BENCH.DAQ/SRV/DAQ.DATA.SVR/DAQ.REP1");
    call->get(&adr, &none, &dst);
    if (dst.error() != 0) return;
    docs_[2] = dst.get_xml();
    get_.reset(new BareZmq(request_bytes(adr.text(), none), answer_bytes(dst)));
    ok_ = set_->ok() && get_->ok();
  }
  bool ok() const { return ok_; }
  // The floor of one negotiation in ns; negative when a piece failed.
  double sample_ns() {
    // Through the helper library, whose lock keeps this count apart from
    // the server thread's parsers.
    kor5_xml_platform_hold();
    double sum = -1.0;
    {
      WarmParser p;
      double t0 = afbench::now_s();
      bool ok = set_->round_trip() && get_->round_trip();
      double t1 = afbench::now_s();
      for (const std::string& d : docs_) ok = p.parse(d) && ok;
      double t2 = afbench::now_s();
      if (ok) sum = (t2 - t0) * 1e9;
      (void)t1;
    }
    kor5_xml_platform_unhold();
    return sum;
  }

 private:
  // A SAX reader made once, with the settings of the XML helper library.
  class WarmParser {
   public:
    WarmParser() : r_(xercesc::XMLReaderFactory::createXMLReader()) {
      using xercesc::XMLUni;
      sm_.setEntityExpansionLimit(100);
      r_->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
      r_->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
      r_->setFeature(XMLUni::fgSAX2CoreValidation, false);
      r_->setFeature(XMLUni::fgXercesSchema, false);
      r_->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
      r_->setFeature(XMLUni::fgXercesLoadSchema, false);
      r_->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
      r_->setProperty(XMLUni::fgXercesSecurityManager, &sm_);
      r_->setContentHandler(&h_);
      r_->setErrorHandler(&h_);
      r_->setEntityResolver(&h_);
    }
    ~WarmParser() { delete r_; }
    bool parse(const std::string& text) {
      xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                     "floor", false);
      try {
        r_->parse(src);
      } catch (...) {
        return false;
      }
      return true;
    }

   private:
    xercesc::DefaultHandler h_;
    xercesc::SecurityManager sm_;
    xercesc::SAX2XMLReader* r_;
  };

  std::string docs_[3];
  std::unique_ptr<BareZmq> set_, get_;
  bool ok_ = false;
};

void BM_Connect(benchmark::State& st) {
  // As daqfetch and the simulator do: the XML platform stays up for the
  // life of the process (AFBENCH_XML_COLD=1 measures without the hold).
  std::unique_ptr<Kor5XmlPlatformHold> hold;
  if (getenv("AFBENCH_XML_COLD") == nullptr) hold.reset(new Kor5XmlPlatformHold);
  QuickDaqServer srv;
  if (!srv.ok()) {
    st.SkipWithError("cannot start the server");
    return;
  }
  std::string names = "BENCH.DAQ/*=127.0.0.1:" + std::to_string(srv.port());
  setenv("EQ_NAMES", names.c_str(), 1);
  setenv("KOR5_EXP_TIMEZONE", "UTC", 1);
  unsetenv("KOR5_DAQ_SERVERS");
  EqCall call;
  EqDAQconnect conn(&call, "KOR5");
  fill(&conn);
  std::string list = "BENCH.DAQ/SRV/DAQ.DATA.SVR/";
  if (conn.connect(&list[0]) != 0) {
    st.SkipWithError("the first negotiation failed");
    return;
  }
  ConnectFloor floor(&call, &conn);
  if (!floor.ok()) {
    st.SkipWithError("cannot set up the floor's exchanges");
    return;
  }
  std::vector<double> ours, limit;
  for (auto _ : st) {
    double t0 = afbench::now_s();
    int rc = conn.connect(&list[0]);
    double t1 = afbench::now_s();
    double lim = floor.sample_ns();
    if (rc != 0 || lim < 0.0) {
      st.SkipWithError("a negotiation failed");
      return;
    }
    ours.push_back((t1 - t0) * 1e9);
    limit.push_back(lim);
  }
  afbench::report_cost(st, afbench::median(ours), afbench::median(limit), 2.0, "ns");
}
BENCHMARK(BM_Connect)->Name("connect/servers:1")->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

AFBENCH_MAIN();

// EqAdr parsing, and EqCall against a real EqServer (and against peers that
// misbehave) on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eq_client.h"
#include "eq_server.h"
#include "test_support.h"

namespace {

TEST(EqAdrTest, SplitsAddressIntoItsFourParts) {
  struct Case {
    const char* text;
    const char* fac;
    const char* dev;
    const char* loc;
    const char* prop;
  } cases[] = {
      {"F/D/L/P", "F", "D", "L", "P"},
      {"KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/DAQ.REP7", "KOR5.DAQ", "DAQ.SERVER1", "DAQ.DATA.SVR",
       "DAQ.REP7"},
      {"F/D/L/P/Q/R", "F", "D", "L", "P/Q/R"},  // the property keeps its slashes
      {"F/D/L/", "F", "D", "L", ""},
      {"F/D", "F", "D", "", ""},
      {"F", "F", "", "", ""},
      {"", "", "", "", ""},
      {"//L/P", "", "", "L", "P"},
  };
  for (const Case& c : cases) {
    EqAdr a;
    a.adr("X/Y/Z/W");  // a second adr() replaces every part
    a.adr(c.text);
    EXPECT_EQ(a.facility(), c.fac) << c.text;
    EXPECT_EQ(a.device(), c.dev) << c.text;
    EXPECT_EQ(a.location(), c.loc) << c.text;
    EXPECT_EQ(a.property(), c.prop) << c.text;
    EXPECT_EQ(a.text(), c.text);
  }
  EqAdr empty;
  EXPECT_EQ(empty.text(), "");
  EXPECT_EQ(empty.facility(), "");
}

// What a handler saw of one call.
// A loopback port that was free a moment ago and has no listener; 0 when
// none could be had.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

struct Seen {
  int op;
  std::string adr;
  std::string text;
};

// An EqServer on loopback serving TEST.FAC/DEV1 and TEST.FAC/DEV2, with
// EQ_NAMES pointing at it. Handlers record what they saw under `mu`.
class EqCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const char* tag) {
      return [this, tag](int op, const EqAdr& adr, const EqData& src, EqData* dst) {
        {
          std::lock_guard<std::mutex> g(mu);
          seen.push_back(Seen{op, adr.text(), src.get_xml()});
        }
        dst->set_xml(std::string(tag) + ":" + src.get_xml());
      };
    };
    srv.add_property("TEST.FAC", "DEV1", "ECHO", false, record("echo"));
    srv.add_property("TEST.FAC", "DEV1", "DAQ.REP", true, record("rep-prefix"));
    srv.add_property("TEST.FAC", "DEV1", "DAQ.REP7", false, record("rep7-exact"));
    srv.add_property("TEST.FAC", "DEV1", "DAQ.", true, record("daq-prefix"));
    srv.add_property("TEST.FAC", "DEV2", "ECHO", false, record("dev2"));
    srv.add_property("TEST.FAC", "DEV1", "FAIL", false,
                     [](int, const EqAdr&, const EqData&, EqData* dst) {
                       dst->set_error(EQ_ERR_SERVER, "handler refused");
                     });
    // Never answers a request whose text starts with "lost"; answers the
    // others. Chosen by the text, not by counting calls: a call that times
    // out before its request left the client never reaches the server.
    srv.add_property("TEST.FAC", "DEV1", "LOSSY", false,
                     [](int, const EqAdr&, const EqData& src, EqData* dst) {
                       if (strncmp(src.get_xml(), "lost", 4) == 0) {
                         dst->set_error(EQ_SRV_NO_ANSWER, "");
                         return;
                       }
                       dst->set_xml(std::string("late:") + src.get_xml());
                     });
    srv.add_property("TEST.FAC", "DEV1", "NUMBERS", false,
                     [](int, const EqAdr&, const EqData& src, EqData* dst) {
                       dst->copy_from(&src);
                       dst->mpnum(src.get_mpnum() + 1);
                     });
    ASSERT_FALSE(srv.bind("127.0.0.1", 0));
    ASSERT_GT(srv.port(), 0);
    ASSERT_FALSE(srv.start());
    names = "TEST.FAC/DEV1=127.0.0.1:" + std::to_string(srv.port()) +
            ";TEST.FAC/DEV2=127.0.0.1:" + std::to_string(srv.port());
    env_names.reset(new aftest::ScopedEnv("EQ_NAMES", names.c_str()));
    // Answered calls return at once; the bound only has to hold on a
    // loaded machine under a sanitizer.
    env_timeout.reset(new aftest::ScopedEnv("EQ_TIMEOUT_MS", "60000"));
  }

  // One call; returns dst's error.
  int call(int op, const std::string& address, const std::string& text, EqData* dst) {
    EqAdr a;
    a.adr(address);
    EqData src;
    src.set_xml(text);
    if (op == EQ_OP_SET) return eq.set(&a, &src, dst), dst->error();
    return eq.get(&a, &src, dst), dst->error();
  }

  // A call that must work; returns the answer's text.
  std::string works(const std::string& address, const std::string& text) {
    EqData dst;
    EXPECT_EQ(call(EQ_OP_GET, address, text, &dst), 0) << dst.get_error_string();
    return dst.get_xml();
  }

  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
  EqServer srv;
  EqCall eq;
  std::string names;
  std::unique_ptr<aftest::ScopedEnv> env_names;
  std::unique_ptr<aftest::ScopedEnv> env_timeout;
};

TEST_F(EqCallTest, SetAndGetCarryTextOperationAndFullAddress) {
  EqData dst;
  EXPECT_EQ(call(EQ_OP_SET, "TEST.FAC/DEV1/LOC/ECHO", "<DAQREQ/>", &dst), 0);
  EXPECT_STREQ(dst.get_xml(), "echo:<DAQREQ/>");
  EXPECT_EQ(dst.type(), DATA_TEXT);
  EXPECT_EQ(call(EQ_OP_GET, "TEST.FAC/DEV1/OTHER.LOC/ECHO", "", &dst), 0);
  EXPECT_STREQ(dst.get_xml(), "echo:");
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].op, EQ_OP_SET);
  EXPECT_EQ(seen[0].adr, "TEST.FAC/DEV1/LOC/ECHO");
  EXPECT_EQ(seen[0].text, "<DAQREQ/>");
  EXPECT_EQ(seen[1].op, EQ_OP_GET);
  EXPECT_EQ(seen[1].adr, "TEST.FAC/DEV1/OTHER.LOC/ECHO");
  EXPECT_EQ(srv.calls(), 2);
}

TEST_F(EqCallTest, ContainerTravelsWhole) {
  EqAdr a;
  a.adr("TEST.FAC/DEV1/L/NUMBERS");
  EqData src, dst;
  float v[3] = {1.5f, -2.0f, 1e30f};
  src.set_float_array(v, 3);
  src.time(1700000000, 123456);
  src.mpnum(41);
  eq.set(&a, &src, &dst);
  ASSERT_EQ(dst.error(), 0) << dst.get_error_string();
  EXPECT_EQ(dst.type(), DATA_A_FLOAT);
  ASSERT_EQ(dst.length(), 3);
  EXPECT_EQ(dst.get_float(2), 1e30f);
  EXPECT_EQ(dst.get_time_sec(), 1700000000);
  EXPECT_EQ(dst.get_time_usec(), 123456u);
  EXPECT_EQ(dst.get_mpnum(), 42);
}

TEST_F(EqCallTest, DispatchesExactNamesBeforePrefixes) {
  struct Case {
    const char* prop;
    const char* handler;
  } cases[] = {
      {"DAQ.REP7", "rep7-exact"}, {"DAQ.REP", "rep-prefix"}, {"DAQ.REP70", "rep-prefix"},
      {"DAQ.REP3", "rep-prefix"}, {"DAQ.REQ", "daq-prefix"}, {"DAQ.", "daq-prefix"},
      {"ECHO", "echo"},
  };
  for (const Case& c : cases) {
    std::string out = works(std::string("TEST.FAC/DEV1/L/") + c.prop, "x");
    EXPECT_EQ(out, std::string(c.handler) + ":x") << c.prop;
  }
  EXPECT_EQ(works("TEST.FAC/DEV2/L/ECHO", "y"), "dev2:y");  // several devices, one server
}

TEST_F(EqCallTest, EveryFailureIsAnErrorOfTheDestination) {
  struct Case {
    const char* adr;
    int code;
    const char* text;
  } cases[] = {
      {"TEST.FAC/DEV1/L/NOSUCH", EQ_ERR_PROPERTY, "unknown property \"NOSUCH\""},
      {"TEST.FAC/DEV1/L/ECH", EQ_ERR_PROPERTY, "unknown property"},  // no prefix match
      {"TEST.FAC/DEV1/L/DAQ", EQ_ERR_PROPERTY, "unknown property"},
      {"TEST.FAC/DEV1/L/FAIL", EQ_ERR_SERVER, "handler refused"},
      {"OTHER.FAC/DEV1/L/ECHO", EQ_ERR_NAME, "OTHER.FAC/DEV1 is not in the name table"},
      {"TEST.FAC/DEV9/L/ECHO", EQ_ERR_NAME, "not in the name table"},
      {"TEST.FAC/DEV1/L/", EQ_ERR_ADDRESS, "malformed address"},
      {"TEST.FAC/DEV1", EQ_ERR_ADDRESS, "malformed address"},
      {"", EQ_ERR_ADDRESS, "malformed address"},
  };
  for (const Case& c : cases) {
    EqData dst;
    dst.set_xml("stale text");
    EXPECT_EQ(call(EQ_OP_GET, c.adr, "q", &dst), c.code) << c.adr;
    EXPECT_NE(std::string(dst.get_error_string()).find(c.text), std::string::npos)
        << c.adr << ": " << dst.get_error_string();
    // And a working call right after each failure.
    EXPECT_EQ(works("TEST.FAC/DEV1/L/ECHO", "after"), "echo:after") << c.adr;
  }
}

TEST_F(EqCallTest, UnresolvedNameMakesNoCall) {
  EqData dst;
  EXPECT_EQ(call(EQ_OP_SET, "NOWHERE/DEV/L/ECHO", "x", &dst), EQ_ERR_NAME);
  EXPECT_EQ(srv.calls(), 0);
}

TEST_F(EqCallTest, DeviceNotServedIsUnknown) {
  aftest::ScopedEnv e("EQ_NAMES", ("TEST.FAC/*=127.0.0.1:" + std::to_string(srv.port())).c_str());
  EqData dst;
  EXPECT_EQ(call(EQ_OP_GET, "TEST.FAC/DEV3/L/ECHO", "x", &dst), EQ_ERR_PROPERTY);
  EXPECT_NE(std::string(dst.get_error_string()).find("no device TEST.FAC/DEV3"), std::string::npos);
}

TEST_F(EqCallTest, NameTableForms) {
  aftest::TempDir dir;
  std::string p = std::to_string(srv.port());
  // Port 1 on loopback: nothing listens there, so a call resolved to it fails.
  std::string file = dir.write("names", "# the table\nTEST.FAC/DEV2=127.0.0.1:" + p +
                                            "\n\nFILE.FAC/*=127.0.0.1:" + p + "\n");
  struct Case {
    std::string names;
    const char* adr;
    int code;
  } cases[] = {
      {"TEST.FAC/*=127.0.0.1:" + p, "TEST.FAC/DEV1/L/ECHO", 0},
      // An exact device beats '*', whatever the order.
      {"TEST.FAC/*=127.0.0.1:1;TEST.FAC/DEV1=127.0.0.1:" + p, "TEST.FAC/DEV1/L/ECHO", 0},
      {"TEST.FAC/DEV1=127.0.0.1:" + p + ";TEST.FAC/*=127.0.0.1:1", "TEST.FAC/DEV2/L/ECHO",
       EQ_ERR_CONNECT},
      {"  TEST.FAC/DEV1 = 127.0.0.1:" + p + "  \n", "TEST.FAC/DEV1/L/ECHO", 0},
      {"A/B=127.0.0.1:1\nTEST.FAC/DEV1=127.0.0.1:" + p, "TEST.FAC/DEV1/L/ECHO", 0},
      {"@" + file, "TEST.FAC/DEV2/L/ECHO", 0},
      {"@" + file, "FILE.FAC/ANY/L/ECHO", EQ_ERR_PROPERTY},  // reached the server
      {"@" + file, "TEST.FAC/DEV1/L/ECHO", EQ_ERR_NAME},
      {"@" + file + ";TEST.FAC/DEV1=127.0.0.1:" + p, "TEST.FAC/DEV1/L/ECHO", 0},
      {"", "TEST.FAC/DEV1/L/ECHO", EQ_ERR_NAME},
  };
  for (const Case& c : cases) {
    aftest::ScopedEnv e("EQ_NAMES", c.names.c_str());
    EqData dst;
    EXPECT_EQ(call(EQ_OP_GET, c.adr, "n", &dst), c.code) << c.names << " " << c.adr;
  }
}

TEST_F(EqCallTest, MalformedEntriesAreSkippedWithAMessage) {
  std::string p = std::to_string(srv.port());
  const char* bad[] = {
      "NOEQUALS",
      "FAC=127.0.0.1:1",
      "/DEV=127.0.0.1:1",
      "FAC/=127.0.0.1:1",
      "F/D/X=127.0.0.1:1",
      "F/D=127.0.0.1",
      "F/D=127.0.0.1:",
      "F/D=127.0.0.1:0",
      "F/D=127.0.0.1:65536",
      "F/D=127.0.0.1:12x",
      "F/D=:5",
      "@/nonexistent/eq_names",
  };
  for (const char* b : bad) {
    std::string names = std::string(b) + ";TEST.FAC/DEV1=127.0.0.1:" + p;
    aftest::ScopedEnv e("EQ_NAMES", names.c_str());
    std::string out;
    std::string answer;
    out = aftest::capture_stdout([&] { answer = works("TEST.FAC/DEV1/L/ECHO", "m"); });
    EXPECT_EQ(answer, "echo:m") << b;
    EXPECT_NE(out.find("EQ_NAMES entry"), std::string::npos) << b;
    EXPECT_NE(out.find("skipped"), std::string::npos) << b;
  }
}

TEST_F(EqCallTest, NestedNameFilesEndAtADepth) {
  aftest::TempDir dir;
  // A file that names itself would recurse for ever.
  std::string self = dir.file("self");
  dir.write("self", "@" + self + "\nTEST.FAC/DEV1=127.0.0.1:" + std::to_string(srv.port()) + "\n");
  aftest::ScopedEnv e("EQ_NAMES", ("@" + self).c_str());
  std::string answer;
  std::string out = aftest::capture_stdout([&] { answer = works("TEST.FAC/DEV1/L/ECHO", "s"); });
  EXPECT_EQ(answer, "echo:s");
  EXPECT_NE(out.find("nested too deep"), std::string::npos);
}

// A file that names itself many times over would open files by the
// million before the depth ends it; one that is no regular file would
// block the call in open.
TEST_F(EqCallTest, NameFilesAreBoundedInNumberAndKind) {
  aftest::TempDir dir;
  std::string many = dir.file("many");
  std::string text;
  for (int i = 0; i < 50; i++) text += "@" + many + "\n";
  text += "TEST.FAC/DEV1=127.0.0.1:" + std::to_string(srv.port()) + "\n";
  dir.write("many", text);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  aftest::ScopedEnv e("EQ_NAMES", ("@" + fifo + ";@" + dir.path() + ";@" + many).c_str());
  std::string answer;
  std::string out = aftest::capture_stdout([&] { answer = works("TEST.FAC/DEV1/L/ECHO", "b"); });
  EXPECT_EQ(answer, "echo:b");
  EXPECT_NE(out.find("too many files"), std::string::npos);
  size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  EXPECT_LT(lines, 50u * 40u);  // about one message per line of the files read
  EXPECT_NE(out.find("\"@" + fifo + "\" skipped: not a regular file"), std::string::npos);
  EXPECT_NE(out.find("\"@" + dir.path() + "\" skipped: not a regular file"), std::string::npos);
}

TEST_F(EqCallTest, PortWithoutListenerIsAConnectFailureNotATimeout) {
  const int dead = closed_port();
  ASSERT_GT(dead, 0);

  // A long timeout: only the connection monitor can end the call with
  // EQ_ERR_CONNECT.
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
  std::string n = names + ";DEAD.FAC/DEV=127.0.0.1:" + std::to_string(dead);
  aftest::ScopedEnv e("EQ_NAMES", n.c_str());
  for (int i = 0; i < 2; i++) {  // the second call starts on a fresh socket
    EqData dst;
    EXPECT_EQ(call(EQ_OP_SET, "DEAD.FAC/DEV/L/ECHO", "x", &dst), EQ_ERR_CONNECT);
    EXPECT_NE(std::string(dst.get_error_string()).find("cannot connect to 127.0.0.1:"),
              std::string::npos)
        << dst.get_error_string();
    EXPECT_EQ(works("TEST.FAC/DEV1/L/ECHO", "ok"), "echo:ok");
  }
}

TEST_F(EqCallTest, LostAnswerTimesOutAndTheNextCallGetsItsOwnAnswer) {
  EqData dst;
  {
    // The lost answers never come, so a short timeout costs the test nothing.
    aftest::ScopedEnv t("EQ_TIMEOUT_MS", "150");
    EXPECT_EQ(call(EQ_OP_GET, "TEST.FAC/DEV1/L/LOSSY", "lost first", &dst), EQ_ERR_TIMEOUT);
    EXPECT_NE(std::string(dst.get_error_string()).find("within 150 ms"), std::string::npos)
        << dst.get_error_string();
    EXPECT_STREQ(dst.get_xml(), "");
    EXPECT_EQ(call(EQ_OP_GET, "TEST.FAC/DEV1/L/LOSSY", "lost second", &dst), EQ_ERR_TIMEOUT);
  }
  // The answered call gets a timeout a loaded (sanitizer) machine cannot miss.
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
  EXPECT_EQ(call(EQ_OP_GET, "TEST.FAC/DEV1/L/LOSSY", "third", &dst), 0);
  EXPECT_STREQ(dst.get_xml(), "late:third");
  EXPECT_EQ(works("TEST.FAC/DEV1/L/ECHO", "fourth"), "echo:fourth");
}

TEST_F(EqCallTest, MalformedTimeoutFallsBackToTheDefault) {
  // The call is never answered, so it ends at the timeout in use, which its
  // text names: the default, whatever the machine's speed.
  for (const char* t : {"abc", "0", "-5", "12x", ""}) {
    aftest::ScopedEnv e("EQ_TIMEOUT_MS", t);
    EqData dst;
    EXPECT_EQ(call(EQ_OP_GET, "TEST.FAC/DEV1/L/LOSSY", "lost", &dst), EQ_ERR_TIMEOUT)
        << "EQ_TIMEOUT_MS=" << t;
    EXPECT_NE(std::string(dst.get_error_string()).find("within 3000 ms"), std::string::npos)
        << "EQ_TIMEOUT_MS=" << t << ": " << dst.get_error_string();
  }
}

TEST_F(EqCallTest, RetryBeforeEveryCallKeepsWorking) {
  for (int i = 0; i < 5; i++) {
    EqAdr a;
    a.adr("TEST.FAC/DEV1/L/ECHO");
    EqData src, dst;
    src.set_xml(std::to_string(i));
    EXPECT_EQ(eq.set_option(&a, &src, &dst, EQ_RETRY), 0);
    eq.get(&a, &src, &dst);
    ASSERT_EQ(dst.error(), 0) << dst.get_error_string();
    EXPECT_EQ(std::string(dst.get_xml()), "echo:" + std::to_string(i));
  }
  EXPECT_EQ(srv.calls(), 5);
  EXPECT_EQ(srv.peers(), 1);  // a healthy link is kept across retries
}

TEST_F(EqCallTest, RetryAfterABrokenExchangeReconnects) {
  auto retry_get = [this](const char* text) {
    EqAdr a;
    a.adr(strncmp(text, "lost", 4) == 0 ? "TEST.FAC/DEV1/L/LOSSY" : "TEST.FAC/DEV1/L/ECHO");
    EqData src, dst;
    src.set_xml(text);
    eq.set_option(&a, &src, &dst, EQ_RETRY);
    eq.get(&a, &src, &dst);
    return dst.error();
  };
  EXPECT_EQ(retry_get("one"), 0);
  {
    // Never answered, whatever the wait: the exchange is broken.
    aftest::ScopedEnv t("EQ_TIMEOUT_MS", "300");
    EXPECT_EQ(retry_get("lost"), EQ_ERR_TIMEOUT);
  }
  EXPECT_EQ(retry_get("two"), 0);
  EXPECT_EQ(retry_get("three"), 0);
  EXPECT_EQ(srv.calls(), 4);
  // The first link until the lost answer, a new one after it.
  EXPECT_EQ(srv.peers(), 2);
}

TEST_F(EqCallTest, ServerOutlivesAGarbageClient) {
  void* ctx = zmq_ctx_new();
  void* s = zmq_socket(ctx, ZMQ_DEALER);
  int zero = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
  std::string url = "tcp://127.0.0.1:" + std::to_string(srv.port());
  ASSERT_EQ(zmq_connect(s, url.c_str()), 0);
  // A request header: magic "EQR1", op, correlation, address length.
  auto header = [](uint32_t magic, uint32_t op, uint32_t addr_len) {
    std::string h(24, '\0');
    memcpy(&h[0], &magic, 4);
    memcpy(&h[4], &op, 4);
    memcpy(&h[16], &addr_len, 4);
    return h;
  };
  EqData any;
  std::string wire;
  any.encode(&wire);
  std::string adr = "TEST.FAC/DEV1/L/ECHO";
  std::vector<std::string> junk = {
      "junk",                                              // shorter than a header
      header(0x12345678, EQ_OP_GET, 20) + adr + wire,      // wrong magic
      header(0x45515231, 9, 20) + adr + wire,              // no such operation
      header(0x45515231, EQ_OP_GET, 5000) + adr + wire,    // address longer than the body
      header(0x45515231, EQ_OP_GET, 100000) + adr + wire,  // address over the bound
  };
  for (const std::string& j : junk) zmq_send(s, j.data(), j.size(), 0);
  std::string two = header(0x45515231, EQ_OP_GET, 20) + adr;  // a good request in two frames
  zmq_send(s, two.data(), two.size(), ZMQ_SNDMORE);
  zmq_send(s, wire.data(), wire.size(), 0);
  // A good request behind the junk, on the same connection: its answer
  // shows that everything before it has been read.
  std::string good = header(0x45515231, EQ_OP_GET, 20) + adr + wire;
  zmq_send(s, good.data(), good.size(), 0);
  zmq_pollitem_t it = {s, 0, ZMQ_POLLIN, 0};
  ASSERT_EQ(zmq_poll(&it, 1, 60000), 1);
  char buf[256];
  EXPECT_GT(zmq_recv(s, buf, sizeof buf, 0), 24);
  EXPECT_EQ(srv.calls(), 1);  // the junk was dropped, not served
  zmq_close(s);
  zmq_ctx_term(ctx);
  EXPECT_EQ(works("TEST.FAC/DEV1/L/ECHO", "fine"), "echo:fine");
  EXPECT_EQ(srv.calls(), 2);
}

TEST(EqServerTest, StopIsSafeTwiceAndWithoutStart) {
  EqServer a;
  a.stop();
  EXPECT_EQ(a.port(), 0);
  EXPECT_TRUE(a.start());  // nothing bound
  EqServer b;
  ASSERT_FALSE(b.bind("127.0.0.1", 0));
  ASSERT_FALSE(b.start());
  EXPECT_TRUE(b.start());  // already running
  b.stop();
  b.stop();
  EqServer c;
  ASSERT_FALSE(c.bind("127.0.0.1", 0));
  EqServer d;  // the same port twice cannot be bound
  bool failed = false;
  std::string out = aftest::capture_stdout([&] { failed = d.bind("127.0.0.1", c.port()); });
  EXPECT_TRUE(failed);
  EXPECT_NE(out.find("cannot bind"), std::string::npos);
  EXPECT_EQ(d.port(), 0);
}

// A ROUTER peer that answers every request with frames the test chooses.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(void* router, zmq_msg_t* rid, const void* hdr)> answer)
      : answer_(answer) {
    ctx_ = zmq_ctx_new();
    router_ = zmq_socket(ctx_, ZMQ_ROUTER);
    int zero = 0;
    zmq_setsockopt(router_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_bind(router_, "tcp://127.0.0.1:*");
    char last[128];
    size_t len = sizeof last;
    zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, last, &len);
    port_ = atoi(strrchr(last, ':') + 1);
    thr_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thr_.join();
    zmq_close(router_);
    zmq_ctx_term(ctx_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      zmq_pollitem_t it = {router_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&it, 1, 20) <= 0) continue;
      zmq_msg_t rid, hdr;
      zmq_msg_init(&rid);
      zmq_msg_init(&hdr);
      zmq_msg_recv(&rid, router_, 0);
      zmq_msg_recv(&hdr, router_, 0);
      while (zmq_msg_more(&hdr)) {  // the rest of the request
        zmq_msg_t m;
        zmq_msg_init(&m);
        zmq_msg_recv(&m, router_, 0);
        int more = zmq_msg_more(&m);
        zmq_msg_close(&m);
        if (!more) break;
      }
      answer_(router_, &rid, zmq_msg_data(&hdr));
      zmq_msg_close(&rid);
      zmq_msg_close(&hdr);
    }
  }
  std::function<void(void*, zmq_msg_t*, const void*)> answer_;
  void* ctx_;
  void* router_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thr_;
};

// An answer header: magic "EQA1", op 0, the request's correlation number,
// no address.
std::string answer_header(const void* req_hdr, uint32_t magic = 0x45514131, uint32_t addr_len = 0) {
  std::string h(24, '\0');
  memcpy(&h[0], &magic, 4);
  memcpy(&h[8], static_cast<const char*>(req_hdr) + 8, 8);
  memcpy(&h[16], &addr_len, 4);
  return h;
}

void send_frames(void* router, zmq_msg_t* rid, const std::vector<std::string>& frames) {
  zmq_send(router, zmq_msg_data(rid), zmq_msg_size(rid), ZMQ_SNDMORE);
  for (size_t i = 0; i < frames.size(); i++)
    zmq_send(router, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
}

TEST(EqCallPeerTest, BadAnswersAreBadDataAndTheNextCallWorks) {
  EqData good;
  good.set_xml("good");
  std::string good_wire;
  good.encode(&good_wire);
  std::string cut = good_wire.substr(0, good_wire.size() - 3);
  std::string big(size_t{64} << 20, 'x');
  big += std::string(100 << 10, 'y');  // over 64 MiB, under the frame limit
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(const void*)> frames;
  } cases[] = {
      {"header without container",
       [](const void* h) { return std::vector<std::string>{answer_header(h)}; }},
      {"two frames",
       [&](const void* h) {
         return std::vector<std::string>{answer_header(h) + good_wire, "x"};
       }},
      {"wrong magic",
       [&](const void* h) { return std::vector<std::string>{answer_header(h, 7) + good_wire}; }},
      {"address in an answer",
       [&](const void* h) {
         return std::vector<std::string>{answer_header(h, 0x45514131, 3) + good_wire};
       }},
      {"short header", [&](const void*) { return std::vector<std::string>{"EQA1"}; }},
      {"cut container",
       [&](const void* h) { return std::vector<std::string>{answer_header(h) + cut}; }},
      {"garbage container",
       [&](const void* h) {
         return std::vector<std::string>{answer_header(h) + "\xff\xfe garbage"};
       }},
      {"container over 64 MiB",
       [&](const void* h) { return std::vector<std::string>{answer_header(h) + big}; }},
  };
  for (const Case& c : cases) {
    std::atomic<int> n{0};
    ScriptedPeer peer([&](void* r, zmq_msg_t* rid, const void* h) {
      // Every second request gets a good answer.
      if (n++ % 2 == 0)
        send_frames(r, rid, c.frames(h));
      else
        send_frames(r, rid, {answer_header(h) + good_wire});
    });
    aftest::ScopedEnv e("EQ_NAMES", ("P/D=127.0.0.1:" + std::to_string(peer.port())).c_str());
    aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
    EqCall eq;
    EqAdr a;
    a.adr("P/D/L/PROP");
    EqData src, dst;
    eq.get(&a, &src, &dst);
    EXPECT_EQ(dst.error(), EQ_ERR_DATA) << c.what;
    EXPECT_NE(std::string(dst.get_error_string()).find("bad answer from 127.0.0.1:"),
              std::string::npos)
        << c.what << ": " << dst.get_error_string();
    eq.get(&a, &src, &dst);
    EXPECT_EQ(dst.error(), 0) << c.what << ": " << dst.get_error_string();
    EXPECT_STREQ(dst.get_xml(), "good") << c.what;
  }
}

TEST(EqCallPeerTest, StaleAnswerIsSkipped) {
  EqData good, old;
  good.set_xml("mine");
  old.set_xml("someone else's");
  std::string gw, ow;
  good.encode(&gw);
  old.encode(&ow);
  ScriptedPeer peer([&](void* r, zmq_msg_t* rid, const void* h) {
    // First an answer carrying an older correlation number, then the real one.
    std::string stale = answer_header(h);
    uint64_t corr;
    memcpy(&corr, &stale[8], 8);
    corr -= 1;
    memcpy(&stale[8], &corr, 8);
    send_frames(r, rid, {stale + ow});
    send_frames(r, rid, {answer_header(h) + gw});
  });
  aftest::ScopedEnv e("EQ_NAMES", ("P/D=127.0.0.1:" + std::to_string(peer.port())).c_str());
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
  EqCall eq;
  EqAdr a;
  a.adr("P/D/L/PROP");
  EqData src, dst;
  for (int i = 0; i < 2; i++) {
    eq.get(&a, &src, &dst);
    EXPECT_EQ(dst.error(), 0) << dst.get_error_string();
    EXPECT_STREQ(dst.get_xml(), "mine");
  }
}

// A peer that answers each call and right behind it pushes answers to the
// calls it expects next, guessing their correlation numbers: they wait on
// the client's socket before the next request goes out.
TEST(EqCallPeerTest, AnswerPushedAheadOfItsRequestIsNotTaken) {
  EqData good, forged;
  good.set_xml("mine");
  forged.set_xml("forged");
  std::string gw, fw;
  good.encode(&gw);
  forged.encode(&fw);
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<uint64_t> seen;  // correlation numbers of the requests
  ScriptedPeer peer([&](void* r, zmq_msg_t* rid, const void* h) {
    requests++;
    uint64_t corr;
    memcpy(&corr, static_cast<const char*>(h) + 8, 8);
    {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(corr);
    }
    send_frames(r, rid, {answer_header(h) + gw});
    for (uint64_t guess = corr - 64; guess != corr + 64; guess++) {
      std::string f = answer_header(h);
      memcpy(&f[8], &guess, 8);
      send_frames(r, rid, {f + fw});
    }
  });
  aftest::ScopedEnv e("EQ_NAMES", ("P/D=127.0.0.1:" + std::to_string(peer.port())).c_str());
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
  EqCall eq;
  EqAdr a;
  a.adr("P/D/L/PROP");
  EqData src, dst;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    eq.get(&a, &src, &dst);
    EXPECT_EQ(dst.error(), 0) << dst.get_error_string();
    EXPECT_STREQ(dst.get_xml(), "mine");
  }
  EXPECT_EQ(4, requests.load());
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(4u, seen.size());
  // No number follows from the one before (the guesses cover 64 either way).
  for (size_t i = 1; i < seen.size(); i++) {
    uint64_t d = seen[i] - seen[i - 1];
    EXPECT_TRUE(d > 64 && d < 0 - uint64_t{64}) << seen[i - 1] << " then " << seen[i];
  }
}

TEST(EqCallPeerTest, PeerSpeakingAnotherProtocolFailsTheCall) {
  // A plain TCP server that greets every client with garbage and hangs up.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) {
      struct pollfd p = {lfd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      const char junk[] = "HTTP/1.0 200 OK\r\n\r\n\xff\xff\xff\xff\xff\xff\xff\xff\x7f garbage";
      send(c, junk, sizeof junk, MSG_NOSIGNAL);
      close(c);
    }
  });
  aftest::ScopedEnv e("EQ_NAMES", ("G/D=127.0.0.1:" + std::to_string(port)).c_str());
  aftest::ScopedEnv tm("EQ_TIMEOUT_MS", "60000");
  EqCall eq;
  EqAdr adr;
  adr.adr("G/D/L/PROP");
  EqData src, dst;
  eq.set(&adr, &src, &dst);
  // Refused at the handshake, or its bytes read as frames that make no answer.
  EXPECT_TRUE(dst.error() == EQ_ERR_CONNECT || dst.error() == EQ_ERR_DATA)
      << dst.error() << " " << dst.get_error_string();
  stop = true;
  t.join();
  close(lfd);
}

}  // namespace

// A server that takes the request and then goes away without answering:
// the call ends as a lost connection long before its timeout would.
TEST(EqCallPeerTest, ServerGoneMidCallIsAConnectFailureNotATimeout) {
  void* ctx = zmq_ctx_new();
  void* router = zmq_socket(ctx, ZMQ_ROUTER);
  int zero = 0;
  zmq_setsockopt(router, ZMQ_LINGER, &zero, sizeof zero);
  ASSERT_EQ(zmq_bind(router, "tcp://127.0.0.1:*"), 0);
  char last[128];
  size_t len = sizeof last;
  zmq_getsockopt(router, ZMQ_LAST_ENDPOINT, last, &len);
  std::string port = strrchr(last, ':') + 1;
  std::atomic<bool> got_request{false};
  std::thread peer([&] {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, router, 0) >= 0) got_request = true;
    zmq_msg_close(&m);
    zmq_close(router);  // drops the connection with the request unanswered
  });
  aftest::ScopedEnv e("EQ_NAMES", ("P/D=127.0.0.1:" + port).c_str());
  // A timeout would take a minute and give another code.
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
  EqCall eq;
  EqAdr a;
  a.adr("P/D/L/PROP");
  EqData src, dst;
  EXPECT_EQ(eq.get(&a, &src, &dst), EQ_ERR_CONNECT);
  peer.join();
  zmq_ctx_term(ctx);
  EXPECT_TRUE(got_request.load());
  EXPECT_NE(std::string(dst.get_error_string()).find("lost (calling P/D/L/PROP)"),
            std::string::npos)
      << dst.get_error_string();
}

// Calls made and ended on two threads in turn, with no other messaging
// context in the process: each call makes and terminates a context of its
// own, so every turn ends the process's last context on one thread and
// makes its first on the other. The turns are handed on with relaxed
// atomics, which order nothing, as between threads that know nothing of
// each other (the parts of a parallel fetch). ThreadSanitizer saw libzmq's
// set-up and take-down of its own libraries race there; everywhere, each
// call must still end with its own connect failure.
TEST(EqCallThreads, CallsMadeAndEndedOnTwoThreadsInTurn) {
  const int dead = closed_port();
  ASSERT_GT(dead, 0);
  aftest::ScopedEnv t("EQ_TIMEOUT_MS", "60000");
  aftest::ScopedEnv e("EQ_NAMES", ("DEAD.FAC/DEV=127.0.0.1:" + std::to_string(dead)).c_str());

  const int kTurns = 8;
  std::atomic<int> turn{0};
  std::atomic<int> refused{0};
  auto player = [&](int me) {
    for (int k = me; k < kTurns; k += 2) {
      while (turn.load(std::memory_order_relaxed) != k) std::this_thread::yield();
      {
        EqCall call;
        EqAdr adr;
        adr.adr("DEAD.FAC/DEV/L/ECHO");
        EqData src, dst;
        src.set_xml("x");
        call.set(&adr, &src, &dst);
        if (dst.error() == EQ_ERR_CONNECT) refused.fetch_add(1, std::memory_order_relaxed);
      }
      turn.store(k + 1, std::memory_order_relaxed);
    }
  };
  std::thread p0(player, 0), p1(player, 1);
  p0.join();
  p1.join();
  EXPECT_EQ(refused.load(), kTurns);
}

// Both ends of the stream transport on loopback: what one end sends the other
// receives intact and in order; every way a link can end gives its code and
// neither a crash nor a hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stream_port.h"
#include "test_support.h"

namespace {

std::string make_frame(uint32_t pattern, uint32_t len, uint32_t seed, bool swap = false) {
  std::string f(len, '\0');
  for (uint32_t i = 8; i < len; ++i) f[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
  uint32_t p = swap ? __builtin_bswap32(pattern) : pattern;
  uint32_t l = swap ? __builtin_bswap32(len) : len;
  memcpy(&f[0], &p, 4);
  memcpy(&f[4], &l, 4);
  return f;
}

// A client message: header (pattern, length 40, event number) and tail.
std::string make_client_msg(uint32_t pattern, int32_t evnum, bool swap = false) {
  kor5_eventheader h;
  memset(&h, 0, sizeof h);
  h.pattern = swap ? __builtin_bswap32(pattern) : pattern;
  h.event_length = swap ? __builtin_bswap32(40u) : 40u;
  h.event_number = static_cast<uint32_t>(evnum);
  kor5_eventtail t;
  t.event_length = h.event_length;
  std::string m(reinterpret_cast<const char*>(&h), sizeof h);
  m.append(reinterpret_cast<const char*>(&t), sizeof t);
  return m;
}

int send_msg(StreamPort& c, const std::string& m, int mode = SendEvent_NOACK) {
  struct iovec v[2] = {
      {const_cast<char*>(m.data()), KOR5_EVHEAD_SIZE},
      {const_cast<char*>(m.data()) + KOR5_EVHEAD_SIZE, m.size() - KOR5_EVHEAD_SIZE}};
  return c.SendEvent(v, 2, mode);
}

// ReceiveEvent until something other than "nothing yet" comes, within a
// deadline; the last result.
int receive(StreamPort& c, int timeout_ms = aftest::kWaitMs) {
  int r = SP_NOTHING;
  aftest::wait_for(
      [&] {
        r = c.ReceiveEvent(nullptr, -1, -1, -1);
        return r != SP_NOTHING && r != SP_NOTHING_INTR;
      },
      timeout_ms);
  return r;
}

// The frame of the last 0 from ReceiveEvent, as bytes.
std::string received(StreamPort& c) {
  const char* p = reinterpret_cast<const char*>(c.get_event_header());
  if (p == nullptr) p = reinterpret_cast<const char*>(c.get_slow_data_header());
  if (p == nullptr) return std::string();
  uint32_t len;
  memcpy(&len, p + 4, 4);
  if (c.get_swap()) len = __builtin_bswap32(len);
  return std::string(p, len);
}

class StreamPortLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server.Listen("127.0.0.1", 0), SP_OK); }

  // Connects `client` while the server accepts on a thread of its own (the
  // client waits for the hello word that Accept sends).
  void link(StreamPort& c) {
    int accepted = -1;
    // The hello comes from a thread that may not run at once on a busy
    // machine; the connect bound is not what these tests are about.
    c.SetConnectTimeout(aftest::kWaitMs);
    std::thread t([&] { accepted = server.Accept(aftest::kWaitMs); });
    int r = c.Connect("127.0.0.1", server.port());
    t.join();
    ASSERT_EQ(accepted, SP_OK);
    ASSERT_EQ(r, SP_OK);
    ASSERT_TRUE(server.connected());
  }

  StreamPortServer server;
  StreamPort client;
};

TEST_F(StreamPortLink, FramesOfEveryKindArriveIntactAndInOrder) {
  link(client);
  EXPECT_FALSE(client.get_swap());
  EXPECT_NE(client.IsLinkActive(), 0);
  const std::vector<std::string> frames = {
      make_frame(KOR5_EVENT_PATTERN, 36, 1),       make_frame(KOR5_SLOW_PATTERN, 12, 2),
      make_frame(KOR5_EVENT_PATTERN, 597, 3),      make_frame(KOR5_SLOW_PATTERN, 1001, 4),
      make_frame(KOR5_EVENT_PATTERN, 266000, 5),   make_frame(KOR5_EVENT_PATTERN, 2u << 21, 6),
      make_frame(KOR5_EVENT_PATTERN, 2u << 21, 7), make_frame(KOR5_EVENT_PATTERN, 41, 8),
  };
  // More than the socket buffers hold: the server sends from a thread.
  std::atomic<int> send_fail{0};
  std::thread t([&] {
    for (const auto& f : frames) {
      if (server.Send(f.data(), f.size()) != SP_OK) send_fail++;
    }
  });
  uint64_t total = 4;  // the hello word
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(receive(client), SP_OK) << "frame " << i;
    uint32_t pattern;
    memcpy(&pattern, frames[i].data(), 4);
    EXPECT_EQ(client.get_event_header() != nullptr, pattern == KOR5_EVENT_PATTERN);
    EXPECT_EQ(client.get_slow_data_header() != nullptr, pattern == KOR5_SLOW_PATTERN);
    const void* p = client.get_event_header() ? static_cast<const void*>(client.get_event_header())
                                              : client.get_slow_data_header();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_TRUE(received(client) == frames[i]) << "frame " << i << " differs";
    total += frames[i].size();
  }
  t.join();
  EXPECT_EQ(send_fail.load(), 0);
  EXPECT_EQ(client.bytes_received(), total);
  EXPECT_EQ(client.frames_received(), frames.size());
  EXPECT_EQ(client.ReceiveEvent(nullptr, -1, -1, -1), SP_NOTHING);
}

// ReceiveBuffered hands out what the reads brought in and never reads:
// taken together with ReceiveEvent every frame comes once, intact and in
// order, and the messages taken since the last ReceiveEvent keep their
// bytes until the next one.
TEST_F(StreamPortLink, BufferedFramesComeInOrderAndStayValidUntilTheNextReceive) {
  link(client);
  std::vector<std::string> frames;
  // Events and slow blocks; a frame of 597 bytes leaves the next one off the
  // boundary, and the 603 after it puts the rest back on it.
  for (uint32_t i = 0; i < 40; i++)
    frames.push_back(make_frame(i % 5 == 3 ? KOR5_SLOW_PATTERN : KOR5_EVENT_PATTERN,
                                i % 7 == 2   ? 597
                                : i % 7 == 3 ? 603
                                             : 600,
                                i));
  std::string all;
  for (const std::string& f : frames) all += f;
  ASSERT_EQ(server.SendFrames(all.data(), all.size()), SP_OK);
  struct Held {
    const char* p;
    size_t i;
  };
  std::vector<Held> held;  // messages since the last ReceiveEvent
  size_t buffered = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    int r = client.ReceiveBuffered();
    if (r == SP_OK) {
      buffered++;
    } else {
      ASSERT_EQ(r, SP_NOTHING);
      EXPECT_EQ(client.get_event_header(), nullptr);
      EXPECT_EQ(client.get_slow_data_header(), nullptr);
      for (const Held& h : held)
        EXPECT_TRUE(std::string(h.p, frames[h.i].size()) == frames[h.i]) << "message " << h.i;
      held.clear();
      ASSERT_EQ(receive(client), SP_OK);
    }
    const bool slow = i % 5 == 3;
    EXPECT_EQ(client.get_slow_data_header() != nullptr, slow);
    EXPECT_EQ(client.get_event_header() != nullptr, !slow);
    const char* p = slow ? reinterpret_cast<const char*>(client.get_slow_data_header())
                         : reinterpret_cast<const char*>(client.get_event_header());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_TRUE(received(client) == frames[i]);
    held.push_back({p, i});
  }
  for (const Held& h : held)
    EXPECT_TRUE(std::string(h.p, frames[h.i].size()) == frames[h.i]) << "message " << h.i;
  EXPECT_EQ(client.ReceiveBuffered(), SP_NOTHING);
  EXPECT_EQ(client.frames_received(), frames.size());
  EXPECT_EQ(client.bytes_received(), 4 + all.size());
  RecordProperty("buffered", static_cast<int>(buffered));
}

TEST_F(StreamPortLink, BufferedReceiveNeedsALinkAndKeepsTheEndOfTheStream) {
  StreamPort idle;
  EXPECT_EQ(idle.ReceiveBuffered(), SP_ERR_NOT_CONN);
  EXPECT_EQ(idle.get_event_header(), nullptr);
  link(client);
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 64, 1);
  ASSERT_EQ(server.Send(f.data(), f.size()), SP_OK);
  server.CloseClient();
  ASSERT_EQ(receive(client), SP_OK);
  int r = client.ReceiveBuffered();
  if (r == SP_NOTHING) r = receive(client);  // the end comes from a read
  EXPECT_EQ(r, SP_ERR_LOST);
  EXPECT_EQ(client.ReceiveBuffered(), SP_ERR_LOST);
  EXPECT_EQ(client.get_event_header(), nullptr);
  client.Disconnect();
  EXPECT_EQ(client.ReceiveBuffered(), SP_ERR_NOT_CONN);
}

TEST_F(StreamPortLink, ClientFrameIsNeitherEventNorSlowBlock) {
  client.set_own_cnt(false);
  link(client);
  const std::string m = make_client_msg(KOR5_CLIENT_PATTERN, 5);
  ASSERT_EQ(server.Send(m.data(), m.size()), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_EQ(client.get_event_header(), nullptr);
  EXPECT_EQ(client.get_slow_data_header(), nullptr);
  EXPECT_EQ(client.frames_received(), 0u);
}

TEST_F(StreamPortLink, ClientMessagesReachTheServer) {
  client.SetNoDelay();
  link(client);
  // A READY echoes an event's header; the flow-control messages carry the
  // client pattern.
  ASSERT_EQ(send_msg(client, make_client_msg(KOR5_EVENT_PATTERN, 17)), SP_OK);
  ASSERT_EQ(send_msg(client, make_client_msg(KOR5_CLIENT_PATTERN, -1)), SP_OK);
  ASSERT_EQ(send_msg(client, make_client_msg(KOR5_CLIENT_PATTERN, -2), SendEvent_DONTWAIT), SP_OK);
  kor5_eventheader h;
  const struct {
    uint32_t pattern;
    int32_t evnum;
  } want[] = {{KOR5_EVENT_PATTERN, 17}, {KOR5_CLIENT_PATTERN, -1}, {KOR5_CLIENT_PATTERN, -2}};
  for (const auto& w : want) {
    ASSERT_EQ(server.Receive(&h, aftest::kWaitMs), SP_OK);
    EXPECT_EQ(h.pattern, w.pattern);
    EXPECT_EQ(h.event_length, 40u);
    EXPECT_EQ(static_cast<int32_t>(h.event_number), w.evnum);
  }
  EXPECT_EQ(server.Receive(&h, 0), SP_NOTHING);
}

TEST_F(StreamPortLink, ServerRefusesMalformedClientMessages) {
  link(client);
  std::string bad_tail = make_client_msg(KOR5_CLIENT_PATTERN, 1);
  bad_tail[36] = 41;
  std::string bad_len = make_client_msg(KOR5_CLIENT_PATTERN, 1);
  bad_len[4] = 39;
  std::string bad_pattern = make_client_msg(KOR5_SLOW_PATTERN, 1);
  const struct {
    std::string msg;
    int code;
  } cases[] = {{bad_tail, SP_ERR_FRAME}, {bad_len, SP_ERR_FRAME}, {bad_pattern, SP_ERR_PATTERN}};
  kor5_eventheader h;
  for (const auto& c : cases) {
    ASSERT_EQ(send_msg(client, c.msg), SP_OK);
    EXPECT_EQ(server.Receive(&h, aftest::kWaitMs), c.code);
  }
  // A message split over several sends is put together across timeouts.
  const std::string m = make_client_msg(KOR5_CLIENT_PATTERN, 9);
  struct iovec v = {const_cast<char*>(m.data()), 10};
  ASSERT_EQ(client.SendEvent(&v, 1, 0), SP_OK);
  EXPECT_EQ(server.Receive(&h, 0), SP_NOTHING);
  v = {const_cast<char*>(m.data()) + 10, m.size() - 10};
  ASSERT_EQ(client.SendEvent(&v, 1, 0), SP_OK);
  ASSERT_EQ(server.Receive(&h, aftest::kWaitMs), SP_OK);
  EXPECT_EQ(h.event_number, 9u);
}

TEST_F(StreamPortLink, ServerSendChecksTheLengthWord) {
  link(client);
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 100, 1);
  EXPECT_EQ(server.Send(f.data(), 99), SP_ERR_FRAME);
  EXPECT_EQ(server.Send(f.data(), 4), SP_ERR_FRAME);
  // Pieces: the length word may straddle them.
  struct iovec v[3] = {{const_cast<char*>(f.data()), 6},
                       {const_cast<char*>(f.data()) + 6, 50},
                       {const_cast<char*>(f.data()) + 56, 44}};
  ASSERT_EQ(server.SendV(v, 3), SP_OK);
  v[2].iov_len = 43;
  EXPECT_EQ(server.SendV(v, 3), SP_ERR_FRAME);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
  // Several frames in one write: the length words must tile the bytes.
  const std::string g = make_frame(KOR5_SLOW_PATTERN, 30, 2);
  const std::string both = f + g;
  EXPECT_EQ(server.SendFrames(both.data(), both.size() - 1), SP_ERR_FRAME);
  const std::string trailing = both + "abcd";
  EXPECT_EQ(server.SendFrames(trailing.data(), trailing.size()), SP_ERR_FRAME);
  EXPECT_EQ(server.SendFrames(both.data(), 0), SP_ERR_FRAME);
  ASSERT_EQ(server.SendFrames(both.data(), both.size()), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == g);
  EXPECT_EQ(client.ReceiveEvent(nullptr, -1, -1, -1), SP_NOTHING);
}

// Frames stored as the stream carries them go out of a file as they lie,
// from any offset; a file shorter than asked for is an I/O error.
TEST_F(StreamPortLink, ServerSendsFramesStraightFromAFile) {
  link(client);
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 5000, 1);
  const std::string g = make_frame(KOR5_SLOW_PATTERN, 30, 2);
  aftest::TempDir d;
  const std::string path = d.file("frames");
  FILE* w = fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  const std::string content = "skip" + f + g;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), w), content.size());
  fclose(w);
  FILE* r = fopen(path.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(server.SendFile(fileno(r), 4, f.size() + g.size()), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == g);
  EXPECT_EQ(server.SendFile(fileno(r), static_cast<long>(content.size()) - 10, 20), SP_ERR_IO);
  EXPECT_EQ(server.SendFile(-1, 0, 10), SP_ERR_IO);
  fclose(r);
}

TEST_F(StreamPortLink, SwappedPeerSetsTheSwapFlag) {
  server.set_swap(true);
  link(client);
  EXPECT_TRUE(client.get_swap());
  const std::vector<std::string> frames = {make_frame(KOR5_EVENT_PATTERN, 600, 1, true),
                                           make_frame(KOR5_SLOW_PATTERN, 70, 2, true),
                                           make_frame(KOR5_EVENT_PATTERN, 36, 3, true)};
  for (const auto& f : frames) ASSERT_EQ(server.Send(f.data(), f.size()), SP_OK);
  for (const auto& f : frames) {
    ASSERT_EQ(receive(client), SP_OK);
    EXPECT_TRUE(received(client) == f);  // bytes are handed over unchanged
    uint32_t pattern;
    memcpy(&pattern, f.data(), 4);
    pattern = __builtin_bswap32(pattern);
    EXPECT_EQ(client.get_event_header() != nullptr, pattern == KOR5_EVENT_PATTERN);
    EXPECT_EQ(client.get_slow_data_header() != nullptr, pattern == KOR5_SLOW_PATTERN);
  }
  // The server of the other order reads the client's words reversed too.
  ASSERT_EQ(send_msg(client, make_client_msg(KOR5_CLIENT_PATTERN, 3, true)), SP_OK);
  kor5_eventheader h;
  ASSERT_EQ(server.Receive(&h, aftest::kWaitMs), SP_OK);
  EXPECT_EQ(h.event_number, 3u);
}

TEST_F(StreamPortLink, NothingYetWithinThePollBound) {
  client.SetPollTimeout(15);
  link(client);
  EXPECT_EQ(client.ReceiveEvent(nullptr, -1, -1, -1), SP_NOTHING);
  EXPECT_EQ(client.get_event_header(), nullptr);
  // Half a frame is still nothing, and is kept.
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 1000, 1);
  ASSERT_EQ(server.SendRaw(f.data(), 500), SP_OK);
  EXPECT_EQ(receive(client, 300), SP_NOTHING);
  ASSERT_EQ(server.SendRaw(f.data() + 500, 500), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
  EXPECT_NE(client.IsLinkActive(), 0);
}

// A bound of 0 never waits, but every call still looks at the socket:
// an event that comes after an empty look is read by a later call.
TEST_F(StreamPortLink, ZeroPollBoundStillReads) {
  client.SetPollTimeout(0);
  link(client);
  EXPECT_EQ(client.ReceiveEvent(nullptr, -1, -1, -1), SP_NOTHING);
  EXPECT_EQ(client.ReceiveEvent(nullptr, -1, -1, -1), SP_NOTHING);
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 300, 7);
  ASSERT_EQ(server.Send(f.data(), f.size()), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
}

void do_nothing(int) {}

TEST_F(StreamPortLink, SignalEndsTheWaitAtOnce) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = do_nothing;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  client.SetPollTimeout(60000);  // only the signal can end this wait early
  link(client);
  std::atomic<int> result{-1};
  std::atomic<bool> started{false};
  std::thread t([&] {
    started = true;
    // A quiet link still ends a receive after a while: a busy machine may
    // not have run the signalling thread by then, so wait on.
    int r;
    do {
      r = client.ReceiveEvent(nullptr, -1, -1, -1);
    } while (r == SP_NOTHING);
    result = r;
  });
  ASSERT_TRUE(aftest::wait_for([&] { return started.load(); }));
  // A signal that comes before the thread waits is lost, so keep
  // sending until the wait has ended.
  pthread_t id = t.native_handle();
  bool ended = aftest::wait_for([&] {
    if (result.load() != -1) return true;
    pthread_kill(id, SIGUSR1);
    return false;
  });
  if (!ended) server.CloseClient();  // let the thread go before failing
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(result.load(), SP_NOTHING_INTR);
  EXPECT_NE(client.IsLinkActive(), 0);
}

// The peer closes at a boundary or in the middle of a frame: every frame
// that arrived whole is delivered, then the link is lost for good.
TEST_F(StreamPortLink, PeerClosingEndsTheStreamAfterTheWholeFrames) {
  const struct {
    const char* name;
    int whole;
    size_t cut;  // bytes of one more frame sent before the close
  } cases[] = {
      {"at once", 0, 0},      {"after three frames", 3, 0},   {"in a header", 2, 5},
      {"mid-frame", 2, 3000}, {"mid large frame", 1, 400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPort cl;
    link(cl);
    const std::string f = make_frame(KOR5_EVENT_PATTERN, 600000, 1);
    std::thread t([&] {
      for (int i = 0; i < c.whole; ++i) server.Send(f.data(), f.size());
      if (c.cut > 0) server.SendRaw(f.data(), c.cut);
      server.CloseClient();
    });
    for (int i = 0; i < c.whole; ++i) {
      ASSERT_EQ(receive(cl), SP_OK) << "frame " << i;
      EXPECT_TRUE(received(cl) == f);
    }
    EXPECT_EQ(receive(cl), SP_ERR_LOST);
    t.join();
    EXPECT_EQ(cl.ReceiveEvent(nullptr, -1, -1, -1), SP_ERR_LOST);
    EXPECT_EQ(cl.get_event_header(), nullptr);
    EXPECT_EQ(cl.IsLinkActive(), 0);
    EXPECT_EQ(send_msg(cl, make_client_msg(KOR5_CLIENT_PATTERN, -2)), SP_ERR_LOST);
  }
}

// A broken peer: the frames before the fault are delivered, then the fault
// ends the stream, and stays.
TEST_F(StreamPortLink, BrokenFramesEndTheStream) {
  auto header = [](uint32_t pattern, uint32_t len) {
    std::string h(8, '\0');
    memcpy(&h[0], &pattern, 4);
    memcpy(&h[4], &len, 4);
    return h;
  };
  const struct {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"over the bound", header(KOR5_EVENT_PATTERN, 64 * 1024 + 1), SP_ERR_FRAME},
      {"event shorter than its header", header(KOR5_EVENT_PATTERN, 20), SP_ERR_FRAME},
      {"slow block shorter than its header", header(KOR5_SLOW_PATTERN, 8), SP_ERR_FRAME},
      {"garbage", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), SP_ERR_PATTERN},
  };
  aftest::ScopedEnv bound("STREAMPORT_MAX_FRAME", "64K");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPort cl;
    link(cl);
    const std::string good = make_frame(KOR5_EVENT_PATTERN, 64 * 1024, 1);
    ASSERT_EQ(server.Send(good.data(), good.size()), SP_OK);
    ASSERT_EQ(server.SendRaw(c.bytes.data(), c.bytes.size()), SP_OK);
    ASSERT_EQ(receive(cl), SP_OK);
    EXPECT_TRUE(received(cl) == good);
    EXPECT_EQ(receive(cl), c.code);
    EXPECT_EQ(cl.ReceiveEvent(nullptr, -1, -1, -1), c.code);
    // The link itself is still up: the client can tell the server it ends.
    EXPECT_NE(cl.IsLinkActive(), 0);
    EXPECT_EQ(send_msg(cl, make_client_msg(KOR5_CLIENT_PATTERN, -2)), SP_OK);
  }
}

TEST_F(StreamPortLink, SendEventToAClosedPeerGivesLostAndNoSignal) {
  // The default action of SIGPIPE would end this test program.
  struct sigaction dfl, old;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  link(client);
  server.CloseClient();
  // Without reading first: the sends find out by themselves.
  const std::string m = make_client_msg(KOR5_CLIENT_PATTERN, -2);
  // The first sends may still go into the socket; one of the next finds the
  // peer gone (not asking IsLinkActive, as a careless caller would not).
  int r = SP_OK;
  aftest::wait_for([&] {
    r = send_msg(client, m);
    return r != SP_OK;
  });
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r, SP_ERR_LOST);
  EXPECT_EQ(client.IsLinkActive(), 0);
  EXPECT_EQ(send_msg(client, m), SP_ERR_LOST);
}

TEST_F(StreamPortLink, FullSendBufferGivesEagainOrTimeout) {
  client.SetSendTimeout(30);
  link(client);
  // The server reads nothing, so the buffers fill up. The kernel may still
  // free some room later (it compacts queued data), so each step sends
  // until the first refusal, which must carry the step's code.
  auto send_until_refused = [&](size_t size, int mode, long* count) {
    std::string m = make_client_msg(KOR5_CLIENT_PATTERN, -1);
    m.resize(size, 'x');  // pieces well below a third of a send buffer: none is cut
    int r = SP_OK;
    for (*count = 0; *count < 1000000 && r == SP_OK; ++*count) r = send_msg(client, m, mode);
    return r;
  };
  long n = 0;
  EXPECT_EQ(send_until_refused(1024, SendEvent_DONTWAIT, &n), SP_EAGAIN) << "after " << n;
  EXPECT_EQ(send_until_refused(40, SendEvent_NOACK, &n), SP_TIMEOUT) << "after " << n;
  EXPECT_EQ(send_until_refused(40, SendEvent_DONTWAIT, &n), SP_EAGAIN) << "after " << n;
  EXPECT_NE(client.IsLinkActive(), 0);  // nothing was cut: the link is fine
  // Asking for the link first, as the receiver does, lets no send past the
  // full buffer either.
  EXPECT_EQ(send_msg(client, make_client_msg(KOR5_CLIENT_PATTERN, -1), SendEvent_DONTWAIT),
            SP_EAGAIN);
}

// A message larger than all the buffers, to a peer that reads nothing: part
// of it goes out, the rest cannot follow within the bound. A message cut
// short would shift every later one, so the link is given up.
TEST_F(StreamPortLink, MessageCutByAStalledPeerDropsTheLink) {
  client.SetSendTimeout(30);
  link(client);
  std::string huge(64u << 20, 'x');
  struct iovec v = {const_cast<char*>(huge.data()), huge.size()};
  EXPECT_EQ(client.SendEvent(&v, 1, SendEvent_NOACK), SP_ERR_LOST);
  EXPECT_EQ(client.IsLinkActive(), 0);
  EXPECT_EQ(send_msg(client, make_client_msg(KOR5_CLIENT_PATTERN, -2)), SP_ERR_LOST);
  // Receiving still works: the server's frames are not lost with it.
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 100, 1);
  ASSERT_EQ(server.Send(f.data(), f.size()), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
}

TEST_F(StreamPortLink, DisconnectIsIdempotentAndEndsTheLink) {
  link(client);
  client.Disconnect();
  client.Disconnect();
  EXPECT_EQ(client.IsLinkActive(), 0);
  EXPECT_EQ(client.ReceiveEvent(nullptr, -1, -1, -1), SP_ERR_NOT_CONN);
  EXPECT_EQ(send_msg(client, make_client_msg(KOR5_CLIENT_PATTERN, 1)), SP_ERR_NOT_CONN);
  kor5_eventheader h;
  EXPECT_EQ(server.Receive(&h, aftest::kWaitMs), SP_ERR_LOST);
  // The same object connects again.
  link(client);
  const std::string f = make_frame(KOR5_SLOW_PATTERN, 64, 1);
  ASSERT_EQ(server.Send(f.data(), f.size()), SP_OK);
  ASSERT_EQ(receive(client), SP_OK);
  EXPECT_TRUE(received(client) == f);
}

TEST(StreamPortConnect, FailuresAreReported) {
  StreamPort c;
  c.SetConnectTimeout(2000);
  EXPECT_EQ(c.Connect("127.0.0.1", 0), SP_ERR_CONNECT);
  EXPECT_EQ(c.Connect("", 1234), SP_ERR_CONNECT);
  EXPECT_EQ(c.Connect(nullptr, 1234), SP_ERR_CONNECT);
  EXPECT_EQ(c.Connect("127.0.0.1", 70000), SP_ERR_CONNECT);
  EXPECT_EQ(c.Connect("no-such-host.invalid", 1234), SP_ERR_CONNECT);
  // A port that nobody listens on any more.
  int free_port;
  {
    StreamPortServer s;
    ASSERT_EQ(s.Listen("127.0.0.1", 0), SP_OK);
    free_port = s.port();
  }
  EXPECT_EQ(c.Connect("127.0.0.1", free_port), SP_ERR_CONNECT);
  EXPECT_EQ(c.IsLinkActive(), 0);
}

TEST(StreamPortConnect, ServerThatNeverGreetsTimesOut) {
  StreamPortServer s;  // listens, never accepts
  ASSERT_EQ(s.Listen("127.0.0.1", 0), SP_OK);
  StreamPort c;
  c.SetConnectTimeout(100);
  EXPECT_EQ(c.Connect("127.0.0.1", s.port()), SP_ERR_CONNECT);
  EXPECT_EQ(c.IsLinkActive(), 0);
}

TEST(StreamPortConnect, ForeignHelloIsRefused) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
  std::thread t([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd >= 0) {
      ssize_t w = write(fd, "SSH-", 4);
      (void)w;
      char b[16];
      ssize_t r = read(fd, b, sizeof b);  // until the client drops us
      (void)r;
      close(fd);
    }
  });
  StreamPort c;
  EXPECT_EQ(c.Connect("127.0.0.1", ntohs(a.sin_port)), SP_ERR_PATTERN);
  EXPECT_EQ(c.IsLinkActive(), 0);
  t.join();
  close(lfd);
}

TEST(StreamPortServerEnd, AcceptTimesOutAndCallsWithoutClientFail) {
  StreamPortServer s;
  EXPECT_EQ(s.Accept(0), SP_ERR_NOT_CONN);
  ASSERT_EQ(s.Listen(nullptr, 0), SP_OK);
  EXPECT_GT(s.port(), 0);
  EXPECT_EQ(s.Accept(20), SP_NOTHING);
  EXPECT_FALSE(s.connected());
  const std::string f = make_frame(KOR5_EVENT_PATTERN, 40, 1);
  EXPECT_EQ(s.Send(f.data(), f.size()), SP_ERR_NOT_CONN);
  kor5_eventheader h;
  EXPECT_EQ(s.Receive(&h, 0), SP_ERR_NOT_CONN);
  s.CloseClient();
  s.Close();
  s.Close();
  EXPECT_EQ(s.port(), 0);
}

}  // namespace

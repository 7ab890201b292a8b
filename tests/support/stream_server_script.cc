/*
 * Runs the server end of a stream link for a test: a script on its own thread sends frames, and
 * each message the client returns is stamped with its time and classified. Reading a message
 * updates the paused and gone flags, and those decide what is sent next. The flags and counters
 * are atomic and the message list is locked, so the test thread can watch while the script works.
 * The script is started first, then joined, at the latest by the destructor.
 */
#include "stream_server_script.h"

#include <string.h>

#include "kor5_evutl.h"
#include "test_support.h"

namespace aftest {

namespace {

// The client's -1 and -2 as they appear in an unsigned event number.
const uint32_t kPauseOrWait = 0xFFFFFFFFu;
const uint32_t kEnd = 0xFFFFFFFEu;

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than 1 ms left already counts as 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

const char* client_msg_kind_name(ClientMsgKind k) {
  switch (k) {
    case ClientMsgKind::kReady:
      return "READY";
    case ClientMsgKind::kPause:
      return "pause";
    case ClientMsgKind::kWait:
      return "wait";
    case ClientMsgKind::kResume:
      return "resume";
    case ClientMsgKind::kEnd:
      return "end";
  }
  return "?";
}

std::vector<char> make_scalar_event(uint32_t evnum, time_stamp t, const char* chan) {
  Kor5EventBuilder b;
  b.begin(evnum, t);
  b.add_scalar(chan, static_cast<float>(evnum));
  return b.finish();
}

std::vector<char> make_end_marker(int32_t status) {
  kor5_eventheader h;
  memset(&h, 0, sizeof h);
  h.pattern = KOR5_EVENT_PATTERN;
  h.event_length = sizeof h;
  // The cast keeps the bits: -1 is stored as 0xFFFFFFFF, and play casts it back to see the
  // negative number.
  h.event_number = static_cast<uint32_t>(status);
  h.event_type = KOR5_EV_HB;
  std::vector<char> v(sizeof h);
  memcpy(v.data(), &h, sizeof h);
  return v;
}

StreamServerScript::StreamServerScript()
    : listening_(false),
      accepted_(false),
      finished_(false),
      paused_(false),
      gone_(false),
      sent_(0) {
  listening_ = srv_.Listen("127.0.0.1", 0) == 0;
}

StreamServerScript::~StreamServerScript() {
  // The script uses srv_, so its thread must end before the socket is closed.
  if (thr_.joinable()) thr_.join();
  srv_.Close();
}

int StreamServerScript::port() const { return srv_.port(); }

void StreamServerScript::run(std::function<void(StreamServerScript&)> script, int accept_ms) {
  // The script is copied into the thread, so the caller's may go away. Assigning to a thread not
  // yet joined would terminate the process, so each run needs its join first.
  thr_ = std::thread([this, script, accept_ms]() {
    if (srv_.Accept(accept_ms) == 0) {
      accepted_.store(true);
      script(*this);
    }
    // Set without a client too, so join need not wait out its timeout.
    finished_.store(true);
  });
}

bool StreamServerScript::join(int timeout_ms) {
  // std::thread has no timed join, so the flag is polled first. After a timeout the thread is left
  // for the destructor to join.
  bool ok = wait_for([this] { return finished_.load(); }, timeout_ms);
  if (ok && thr_.joinable()) thr_.join();
  return ok;
}

int StreamServerScript::send(const std::vector<char>& frame) {
  int r = srv_.Send(frame.data(), frame.size());
  if (r == 0) sent_.fetch_add(1);
  return r;
}

void StreamServerScript::record(const kor5_eventheader& h) {
  ClientMsg m;
  m.hdr = h;
  m.at = std::chrono::steady_clock::now();
  // The state before this message decides its kind: -1, -1, 5, 6 are recorded as pause, wait,
  // resume, READY. An end leaves the state as it was.
  bool paused = paused_.load();
  if (h.event_number == kEnd) {
    m.kind = ClientMsgKind::kEnd;
  } else if (h.event_number == kPauseOrWait) {
    m.kind = paused ? ClientMsgKind::kWait : ClientMsgKind::kPause;
    paused_.store(true);
  } else {
    m.kind = paused ? ClientMsgKind::kResume : ClientMsgKind::kReady;
    paused_.store(false);
  }
  std::lock_guard<std::mutex> g(mu_);
  msgs_.push_back(m);
}

int StreamServerScript::receive(int timeout_ms) {
  if (gone_.load()) return SP_ERR_LOST;
  kor5_eventheader h;
  int r = srv_.Receive(&h, timeout_ms);
  if (r == 0)
    record(h);
  else if (r != SP_NOTHING)
    gone_.store(true);
  return r;
}

bool StreamServerScript::receive_until(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    int left = remaining_ms(deadline);
    // The condition gets a last look, as another thread may have made it true since the loop's
    // test.
    if (left == 0 || gone_.load()) return cond();
    // Short slices let a condition that needs no message be noticed: 120 ms are waited as at most
    // 50, 50 and 20.
    receive(left < 50 ? left : 50);
  }
  return true;
}

bool StreamServerScript::wait_client_gone(int timeout_ms) {
  return receive_until([this] { return gone_.load(); }, timeout_ms);
}

size_t StreamServerScript::play(const std::vector<std::vector<char>>& frames,
                                const PlayOptions& opt) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeout_ms);
  size_t n = 0;
  for (const std::vector<char>& f : frames) {
    // Take whatever the client has said so far, without waiting.
    while (!gone_.load() && receive(0) == 0) {
    }
    // A paused stream gets nothing until it is resumed.
    if (!receive_until([this] { return !paused_.load(); }, remaining_ms(deadline))) break;
    // A client can go while the stream is not paused, and then the wait above succeeds at once.
    if (gone_.load() || send(f) != 0) break;
    // Counted before the handshake, so a frame whose READY never came is included.
    n++;
    if (opt.handshake && f.size() >= sizeof(kor5_eventheader)) {
      kor5_eventheader h;
      memcpy(&h, f.data(), sizeof h);
      // End markers have negative numbers and get no READY.
      if (static_cast<int32_t>(h.event_number) < 0) continue;
      // Every event gets exactly one READY, and earlier ones are counted.
      size_t want = count(ClientMsgKind::kReady) + 1;
      if (!receive_until([this, want] { return count(ClientMsgKind::kReady) >= want; },
                         remaining_ms(deadline)))
        break;
    }
  }
  return n;
}

std::vector<ClientMsg> StreamServerScript::messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return msgs_;
}

size_t StreamServerScript::count(ClientMsgKind k) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const ClientMsg& m : msgs_)
    if (m.kind == k) n++;
  return n;
}

}  // namespace aftest

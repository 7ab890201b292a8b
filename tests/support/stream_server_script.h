// A scripted stream server for tests: the server end of the stream
// transport on 127.0.0.1 (any free port), run by a test's script on a
// thread of its own, recording and classifying every message the client
// sends back (READY, pause, wait, resume, end).
#ifndef AF_STREAM_SERVER_SCRIPT_H
#define AF_STREAM_SERVER_SCRIPT_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kor5_event_layout.h"
#include "stream_port.h"
#include "test_support.h"

namespace aftest {

// What a client message is, as a server tells them apart: event number -1
// is a pause when the stream runs and a wait while it is paused; -2 is the
// end; any other number is a READY while the stream runs and the resume
// while it is paused.
enum class ClientMsgKind { kReady, kPause, kWait, kResume, kEnd };

const char* client_msg_kind_name(ClientMsgKind k);

struct ClientMsg {
  kor5_eventheader hdr;
  ClientMsgKind kind;
  std::chrono::steady_clock::time_point at;  // when the server read it
};

// One event of a single scalar channel `chan` whose value is the event
// number, made by the event builder.
std::vector<char> make_scalar_event(uint32_t evnum, time_stamp t, const char* chan = "SCALAR");
// The end marker: an event header alone whose event number is `status`
// (negative).
std::vector<char> make_end_marker(int32_t status);

class StreamServerScript {
 public:
  // Listens on 127.0.0.1, port 0. listening() tells whether it could.
  StreamServerScript();
  // Joins the script thread (scripts are bounded by their own deadlines).
  ~StreamServerScript();
  StreamServerScript(const StreamServerScript&) = delete;
  StreamServerScript& operator=(const StreamServerScript&) = delete;

  bool listening() const { return listening_; }
  int port() const;

  // Starts the script thread: accepts one client within `accept_ms`, then
  // runs `script` (not run when no client came).
  void run(std::function<void(StreamServerScript&)> script, int accept_ms = kWaitMs);
  // Waits up to `timeout_ms` for the script to return, then joins it. True
  // when it returned. The default outlasts a script's own waits.
  bool join(int timeout_ms = 2 * kWaitMs);
  bool accepted() const { return accepted_.load(); }
  bool finished() const { return finished_.load(); }

  // ---- script thread only
  StreamPortServer& server() { return srv_; }
  // Sends one whole frame. 0 on success.
  int send(const std::vector<char>& frame);
  // Reads one client message within `timeout_ms` and records it. 0, or
  // SP_NOTHING on timeout, or the code of a client that has gone.
  int receive(int timeout_ms);
  // Reads messages until `cond` holds, the client goes, or the deadline
  // passes. True when `cond` held.
  bool receive_until(const std::function<bool()>& cond, int timeout_ms);
  // Reads (and records) messages until the client closes the link. True
  // when it did within `timeout_ms`.
  bool wait_client_gone(int timeout_ms);

  struct PlayOptions {
    bool handshake = false;  // wait for each event's READY before the next
    int timeout_ms = kWaitMs;  // overall bound of the play
  };
  // Plays `frames` as a well-behaved server: reads the client's messages
  // between frames, sends nothing while the client has paused the stream,
  // and in handshake mode waits for the READY of each event. Returns the
  // number of frames sent (less than all when the client went or the
  // deadline passed).
  size_t play(const std::vector<std::vector<char>>& frames, const PlayOptions& opt);

  // ---- any thread
  std::vector<ClientMsg> messages() const;
  size_t count(ClientMsgKind k) const;
  bool paused() const { return paused_.load(); }
  bool client_gone() const { return gone_.load(); }
  size_t frames_sent() const { return sent_.load(); }

 private:
  void record(const kor5_eventheader& h);

  StreamPortServer srv_;
  bool listening_;
  std::thread thr_;
  std::atomic<bool> accepted_;
  std::atomic<bool> finished_;
  std::atomic<bool> paused_;
  std::atomic<bool> gone_;
  std::atomic<size_t> sent_;
  mutable std::mutex mu_;
  std::vector<ClientMsg> msgs_;  // guarded by mu_
};

}  // namespace aftest

#endif

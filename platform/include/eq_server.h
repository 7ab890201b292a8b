// Server end of the control-system client: serves set/get calls on the
// properties of one or more devices to handlers, in a thread of its own.
// Used by the DAQ server simulator and by tests; the system never calls it.
#ifndef EQ_SERVER_H
#define EQ_SERVER_H

#include <functional>
#include <string>

#include "eq_client.h"

enum { EQ_OP_SET = 1, EQ_OP_GET = 2 };

// A handler that sets this error code on `dst` makes the server send no
// answer at all, as if it were lost on the way: the client times out. A
// switch for tests of lost answers.
enum { EQ_SRV_NO_ANSWER = -1 };

// A handler fills `dst` (and may set an error on it with set_error).
// `adr` is the full address the client called. Runs on the server thread,
// one call at a time, so a slow handler delays the calls behind it.
typedef std::function<void(int op, const EqAdr& adr, const EqData& src, EqData* dst)> EqHandler;

// The stand-in prints its diagnostics (a name-table entry skipped, a
// server that cannot bind) through one sink: by default standard output,
// exactly as printf; an application that keeps its standard output clean
// sets its own. Same contract as the libraries' af_set_diag_sink: `text`
// is one formatted piece, valid during the call, delivered on any thread;
// a null `sink` restores standard output.
typedef void (*EqDiagSink)(void* user, const char* text);
KOR5_EXPORT void eq_set_diag_sink(EqDiagSink sink, void* user);

class EqServerImpl;

class KOR5_EXPORT EqServer {
 public:
  EqServer();
  ~EqServer();  // stops the thread
  EqServer(const EqServer&) = delete;
  EqServer& operator=(const EqServer&) = delete;

  // Binds host:port (port 0 = any free one). Returns false on success.
  bool bind(const char* host, int port);
  int port() const;  // the bound port, 0 before bind()

  // Registers `h` for `property` of FACILITY/DEVICE. With `prefix` true any
  // property beginning with `property` reaches it (DAQ.REP + number).
  // Exact matches are tried before prefixes. Register before start().
  void add_property(const char* facility, const char* device, const char* property, bool prefix,
                    EqHandler h);

  // Starts serving in a thread. Returns false on success.
  bool start();
  // Stops the thread and closes the socket; safe to call twice.
  void stop();

  // Requests received so far, answered or not (for tests). Any thread.
  long calls() const;
  // Connections requests came over so far (for tests): a client that keeps
  // its connection counts once. Any thread.
  long peers() const;

 private:
  EqServerImpl* impl_;
};

#endif

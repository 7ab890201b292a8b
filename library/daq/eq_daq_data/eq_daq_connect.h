// EqDAQconnect: builds a DAQ archive request and negotiates it with one of a
// list of DAQ servers over control-system calls.
#ifndef EQ_DAQ_CONNECT_H
#define EQ_DAQ_CONNECT_H

#include <time.h>

#include <string>
#include <vector>

#include "af_export.h"
#include "daq_server_util_def.h"
#include "eq_client.h"

struct chan_descr_2010;

// Results of connect(); texts by EqDAQconnect::get_error().
enum connect_error_codes {
  CON_ERR_OK = 0,
  CON_ERR_FSEND = 1,
  CON_ERR_FGETRR = 2,
  CON_ERR_PARSE_RR = 3,
  CON_ERR_BAD_RR = 4,
  CON_ERR_DIFF_REQ = 5,
  CON_ERR_FGETRP = 6,
  CON_ERR_PARSE_RP = 7,
  CON_ERR_BAD_RP = 8,
  CON_ERR_RP_TOO_LONG = 9,
  CON_ERR_NO_XML_FILE = 10,
  CON_ERR_XML_FILE = 11,
  CON_ERR_UNKNOWN = 12,
  CON_ERR_BUSY = 13,
};

// Operations of the retry routine.
#define DAQ_SVR_RPC_SET 1
#define DAQ_SVR_RPC_GET 2

// One line per server tried in the last connect() (additions for tools such
// as daqfetch's manifest; the negotiation itself does not read them).
struct daq_connect_attempt {
  char server[256];
  int code;          // the result code after this server
  char reason[256];  // the server's status text, cut
};

class AF_EXPORT EqDAQconnect {
 public:
  // Stores `call` (not owned), draws the request id, calls init(linac).
  EqDAQconnect(EqCall* call, const char* linac);
  ~EqDAQconnect();
  EqDAQconnect(const EqDAQconnect&) = delete;
  EqDAQconnect& operator=(const EqDAQconnect&) = delete;

  // Chooses the server list (KOR5_DAQ_SERVERS, or the compiled list for
  // `linac`), resets request, reply and channel descriptions.
  void init(const char* linac);

  // Setters: 0, or -1 when the argument is refused (nothing changed).
  int set_start_time(int time);
  int set_start_time(char* time);
  int set_stop_time(int time);
  int set_stop_time(char* time);
  int set_experiment(char* exp);
  int set_data_dir(char* ddir);
  int set_ctl_dir(char* cdir);
  int set_conf_file(char* cfile);
  int set_scan_mode(int md);
  int set_run_first(int run);
  int set_run_last(int run);
  int set_comm_mode(int md);
  int set_request_type(int tp);

  // 0, -1 for a null or empty name, -2 when memory ran out.
  int add_channel(char* chan);  // NAME@start@length@inc@func, T prefix: time
  int add_channel(char* chan, int length);
  int add_channel(char* chan, float length);
  int add_channel(char* chan, int length, int start);
  int add_channel(char* chan, float length, float start);
  int add_channel(char* chan, int length, int start, int inc);
  int add_channel(char* chan, float length, float start, float inc);
  int add_channel(char* chan, int length, int start, int inc, int func);
  int add_channel(char* chan, float length, float start, float inc, int func);
  int add_file(char* chan);

  // The getters. What a pointer getter returns points into this object:
  // never free it. The pointer itself stays valid until the object is
  // destroyed, but what it points at is emptied by init() and replaced by
  // connect() (a new reply; descriptions read for a channel-list request):
  // read or copy it before the next of those calls. No getter blocks or
  // takes a lock: one thread at a time uses the object.
  int get_scan_mode();
  // The request's start (stop) time as seconds: its own number, else its
  // text, else the reply's statistics; 0 when none is known.
  time_t get_start_time();
  time_t get_stop_time();
  // The request as built so far, and the last reply (the server's copy of
  // the request in it); both are members, editable in place.
  daq_server_request* get_server_request();
  daq_server_reply* get_server_reply();
  // Checks the reply's times (filling their seconds in the reply) and sets
  // *hst to the reply's host text (a member array) and *port to its stream
  // port, each when not null. Returns 0.
  int get_server_host_port(char** hst, int* port);
  // The last reply's status text (a member array, empty before a reply).
  char* get_reply_error();
  // The fixed text of a connect_error_codes value (a static string, valid
  // for the life of the process); an unknown code has a text of its own.
  const char* get_error(int err);
  bool if_just_get_chan_list();
  // Sets *vc (when not null) to the channel descriptions the last
  // channel-list request gave, owned by this object, and returns their
  // number.
  unsigned int get_chan_list(std::vector<chan_descr_2010*>** vc);
  // Lists of the last reply's statistics (malloc'ed texts the reply owns).
  std::vector<char*>* get_file_list();
  std::vector<char*>* get_not_found_file_list();
  std::vector<char*>* get_not_found_chan_list();
  void print_request();
  void print_reply();

  // Negotiates the request. 0 on success, a connect_error_codes value, or
  // the request check's code. `whom` (not null, not empty) replaces the
  // server list for this and every later call. An empty list (or none)
  // gives CON_ERR_FSEND: no server was asked; so does running out of memory
  // for the request document or the list (the reply's reason says so, and
  // the stored list stays). Blocks in the calls.
  int connect(char* whom);

  // The servers tried by the last connect(), in order, one line per try
  // (a server tried in several passes has several). A member: emptied by
  // init() and at the start of each connect().
  const std::vector<daq_connect_attempt>& get_attempts() const { return attempts; }
  // The server list in use (colon-separated; null when memory ran out at
  // init()). Owned here; freed and replaced by init() and by a connect()
  // that names servers.
  const char* get_server_names() const { return daq_server_names; }

 private:
  int add_channel_prms(char* chan, const kor5_chan_prms& prms);
  // Deletes every description of chanlist (and its bits when nbits says
  // it has some) and empties the list.
  void release_descriptions();
  // What connect() does after one server entry.
  enum class TryResult {
    kNextServer,  // go on with the next server
    kEndPass,     // end this pass over the list
    kDone,        // end connect() with *code
  };
  // Negotiates with one server entry; *code is the result after it. Its
  // steps: send_request, then poll_reply, then judge_reply.
  TryResult try_server(const std::string& entry, int* code);
  // Sets the request property of `entry` and reads the first reply. True
  // when the server took the request; else false with *code and *how set.
  bool send_request(const std::string& entry, int* code, TryResult* how);
  // Reads the numbered reply property until the server stops "Processing".
  // False (with *code set) when a read or its parse failed.
  bool poll_reply(const std::string& entry, int* code);
  // What the final reply means for connect(); sets *code.
  TryResult judge_reply(int* code);
  void note_attempt(const std::string& server, int code);

  int id;
  char* daq_server_names;  // owned (malloc)
  daq_server_request request;
  daq_server_reply reply;
  EqCall* eq_call;  // not owned
  EqAdr equi_addr_c;
  EqData src_data;
  EqData dst_data;
  std::vector<chan_descr_2010*> chanlist;  // owned
  std::vector<daq_connect_attempt> attempts;
};

#endif

// EqDAQconnect: the request builder and the negotiation with a list of DAQ
// servers over control-system calls.
#include "eq_daq_connect.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "af_diag.h"
#include "af_util.h"
#include "daq_server_util.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"

namespace {

// The compiled server lists: six servers each, in the order 1, 3, 5, 2, 4, 6.
const char kDefaultServers[] =
    "KOR5.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER3/DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER5/"
    "DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER2/DAQ.DATA.SVR/:KOR5.DAQ/DAQ.SERVER4/DAQ.DATA.SVR/:KOR5.DAQ/"
    "DAQ.SERVER6/DAQ.DATA.SVR/";
const char kQoraServers[] =
    "QORA.DAQ/DAQ.SERVER1/DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER3/DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER5/"
    "DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER2/DAQ.DATA.SVR/:QORA.DAQ/DAQ.SERVER4/DAQ.DATA.SVR/:QORA.DAQ/"
    "DAQ.SERVER6/DAQ.DATA.SVR/";
static_assert(sizeof(kDefaultServers) == 210, "default server list");
static_assert(sizeof(kQoraServers) == 210, "second facility server list");

// Texts of connect()'s result codes, by code.
const char* const connect_errors[] = {
    "Ok",
    "Failed to send request",
    "Failed to get reqply via request",
    "Failed to parse reply via request",
    "Cannot proceed with the request due to BAD reply",
    "Requests are different",
    "Failed to get reply",
    "Failed to parse reply",
    "Got BAD reply",
};
const char kUnknownError[] = "Unknown";

const int kPasses = 30;
const int kRetries = 3;
// A property address is formatted into this many bytes, NUL included.
const size_t kAddressSize = 80;

// One set or get with up to `n` retries, each on a fresh connection and
// followed by a 50 ms pause. Returns dst's error code of the last attempt.
int reconnect_and_try(EqCall* call, EqAdr* addr, EqData* src, EqData* dst, int op, int n) {
  if (call == nullptr) {
    dst->init();
    dst->set_error(EQ_ERR_CONNECT, "no control-system call object");
    return dst->error();
  }
  auto attempt = [&] {
    call->set_option(addr, src, dst, EQ_RETRY);
    if (op == DAQ_SVR_RPC_SET)
      call->set(addr, src, dst);
    else
      call->get(addr, src, dst);
  };
  attempt();
  int retries = 0;
  for (;;) {
    int err = dst->error();
    if (err == 0 || retries >= n) return err;
    attempt();
    retries++;
    usleep(50000);
  }
}

// Formats entry + "/" (left out when the entry ends with one) + property
// (+ number when `num` >= 0) into `buf` of kAddressSize bytes. False on
// success; true when the address does not fit, and `buf` is then empty.
bool format_address(char* buf, const std::string& entry, const char* prop, int num) {
  const char* slash = !entry.empty() && entry.back() == '/' ? "" : "/";
  int n = num >= 0 ? snprintf(buf, kAddressSize, "%s%s%s%d", entry.c_str(), slash, prop, num)
                   : snprintf(buf, kAddressSize, "%s%s%s", entry.c_str(), slash, prop);
  if (n < 0 || static_cast<size_t>(n) >= kAddressSize) {
    buf[0] = '\0';
    af_diag_printf(
        "connect() server entry \"%s\" gives a property address of more than %d characters, "
        "next server\n",
        entry.c_str(), static_cast<int>(kAddressSize - 1));
    return true;
  }
  return false;
}

// Copies `text` into `dst` of `size` bytes; -1 (nothing changed) when it is
// null, empty or does not fit with its NUL.
int set_text(char* dst, size_t size, const char* text) {
  if (text == nullptr || text[0] == '\0' || strlen(text) >= size) return -1;
  memcpy(dst, text, strlen(text) + 1);
  return 0;
}

void no_prms(kor5_chan_prms* p) {
  p->start = p->inc = p->length = p->func = -1;
  p->tstart = p->tinc = p->tlength = -1.0f;
}

// Reads one at-sign field: "T" and a float into *t, or an integer into *i.
// A field that does not convert leaves both alone.
void read_field(const char* f, int* i, float* t) {
  if (t != nullptr && f[0] == 'T') {
    float v;
    if (sscanf(f + 1, "%f", &v) == 1) *t = v;
  } else {
    int v;
    if (sscanf(f, "%d", &v) == 1) *i = v;
  }
}

using af_util::copy_bounded;

}  // namespace

EqDAQconnect::EqDAQconnect(EqCall* call, const char* linac)
    : id(0), daq_server_names(nullptr), eq_call(call) {
  srand(getpid());
  id = static_cast<int>(time(nullptr) + (rand() & 0x3EF));
  init(linac);
}

EqDAQconnect::~EqDAQconnect() {
  free(daq_server_names);
  clean_reply(&reply);
  clean_request(&request);
  release_descriptions();
}

void EqDAQconnect::release_descriptions() {
  for (chan_descr_2010* d : chanlist) {
    if (d == nullptr) continue;
    if (d->nbits != 0) {
      for (bit_descr* b : d->bits) delete b;
    } else if (!d->bits.empty()) {
      // The bit list does not match its count: whoever filled it owns it.
      af_diag_printf("ERROR: bits = 0, but bits.size()=%lu > 0\n",
                     static_cast<unsigned long>(d->bits.size()));
    }
    delete d;
  }
  chanlist.clear();
}

void EqDAQconnect::init(const char* linac) {
  // A repeated init releases what the previous one chose.
  free(daq_server_names);
  daq_server_names = nullptr;
  const char* env = getenv("KOR5_DAQ_SERVERS");
  if (env != nullptr) {
    daq_server_names = strdup(env);
  } else {
    const char* list =
        linac != nullptr && strcmp(linac, "QORA") == 0 ? kQoraServers : kDefaultServers;
    daq_server_names = static_cast<char*>(malloc(sizeof kDefaultServers));
    if (daq_server_names != nullptr) memcpy(daq_server_names, list, sizeof kDefaultServers);
  }
  clean_reply(&reply);
  clean_request(&request);
  request.id = static_cast<unsigned int>(id);
  release_descriptions();
  attempts.clear();
}

int EqDAQconnect::set_start_time(int time) {
  if (time < 1) return -1;
  request.t_start_sec = time;
  return 0;
}

int EqDAQconnect::set_start_time(char* time) {
  return set_text(request.t_start, sizeof request.t_start, time);
}

int EqDAQconnect::set_stop_time(int time) {
  if (time < 1) return -1;
  request.t_stop_sec = time;
  return 0;
}

int EqDAQconnect::set_stop_time(char* time) {
  return set_text(request.t_stop, sizeof request.t_stop, time);
}

int EqDAQconnect::set_experiment(char* exp) {
  return set_text(request.exp, sizeof request.exp, exp);
}

int EqDAQconnect::set_data_dir(char* ddir) {
  return set_text(request.ddir, sizeof request.ddir, ddir);
}

int EqDAQconnect::set_ctl_dir(char* cdir) {
  return set_text(request.cdir, sizeof request.cdir, cdir);
}

int EqDAQconnect::set_conf_file(char* cfile) {
  return set_text(request.conf_file, sizeof request.conf_file, cfile);
}

int EqDAQconnect::set_scan_mode(int md) {
  request.scan_mode = md;
  return 0;
}

int EqDAQconnect::set_run_first(int run) {
  if (run < 1) return -1;
  request.run_first = run;
  return 0;
}

int EqDAQconnect::set_run_last(int run) {
  if (run < 1) return -1;
  request.run_last = run;
  return 0;
}

int EqDAQconnect::set_comm_mode(int md) {
  if (md != KOR5_DAQ_COMM_PUSH && md != KOR5_DAQ_COMM_HNDS) return -1;
  request.comm_mode = md;
  return 0;
}

int EqDAQconnect::set_request_type(int tp) {
  if (tp != KOR5_DAQ_REQ_DATA && tp != KOR5_DAQ_REQ_CHAN_LIST && tp != KOR5_DAQ_REQ_STAT) return -1;
  request.req_type = tp;
  return 0;
}

int EqDAQconnect::add_channel(char* chan) {
  if (chan == nullptr || chan[0] == '\0') return -1;
  const char* at = strchr(chan, '@');
  kor5_chan_prms none;
  no_prms(&none);
  daq_channel_entry* e = af_util::new_channel_entry(
      chan, at == nullptr ? strlen(chan) : static_cast<size_t>(at - chan), &none);
  if (e == nullptr) return -2;
  // Fields: start, length, inc (each may be a T time form) and func.
  kor5_chan_prms& p = e->prms;
  int* ints[4] = {&p.start, &p.length, &p.inc, &p.func};
  float* times[4] = {&p.tstart, &p.tlength, &p.tinc, nullptr};
  for (int i = 0; i < 4 && at != nullptr; i++) {
    read_field(at + 1, ints[i], times[i]);
    at = strchr(at + 1, '@');
  }
  return af_util::append_entry(request.chan_list, e) ? 0 : -2;
}

int EqDAQconnect::add_channel_prms(char* chan, const kor5_chan_prms& prms) {
  if (chan == nullptr || chan[0] == '\0') return -1;
  daq_channel_entry* e = af_util::new_channel_entry(chan, strlen(chan), &prms);
  if (e == nullptr) return -2;
  return af_util::append_entry(request.chan_list, e) ? 0 : -2;
}

namespace {

// Parameters of the overloads: the ones not passed stay "not given" (-1),
// which is also what a -1 argument means.
kor5_chan_prms point_prms(int length, int start = -1, int inc = -1, int func = -1) {
  kor5_chan_prms p;
  no_prms(&p);
  p.length = length;
  p.start = start;
  p.inc = inc;
  p.func = func;
  return p;
}

kor5_chan_prms time_prms(float length, float start = -1.0f, float inc = -1.0f, int func = -1) {
  kor5_chan_prms p;
  no_prms(&p);
  p.tlength = length;
  p.tstart = start;
  p.tinc = inc;
  p.func = func;
  return p;
}

}  // namespace

int EqDAQconnect::add_channel(char* chan, int length) {
  return add_channel_prms(chan, point_prms(length));
}

int EqDAQconnect::add_channel(char* chan, float length) {
  return add_channel_prms(chan, time_prms(length));
}

int EqDAQconnect::add_channel(char* chan, int length, int start) {
  return add_channel_prms(chan, point_prms(length, start));
}

int EqDAQconnect::add_channel(char* chan, float length, float start) {
  return add_channel_prms(chan, time_prms(length, start));
}

int EqDAQconnect::add_channel(char* chan, int length, int start, int inc) {
  return add_channel_prms(chan, point_prms(length, start, inc));
}

int EqDAQconnect::add_channel(char* chan, float length, float start, float inc) {
  return add_channel_prms(chan, time_prms(length, start, inc));
}

int EqDAQconnect::add_channel(char* chan, int length, int start, int inc, int func) {
  return add_channel_prms(chan, point_prms(length, start, inc, func));
}

int EqDAQconnect::add_channel(char* chan, float length, float start, float inc, int func) {
  return add_channel_prms(chan, time_prms(length, start, inc, func));
}

int EqDAQconnect::add_file(char* chan) {
  if (chan == nullptr || chan[0] == '\0') return -1;
  return af_util::append_copy(request.file_list, chan) ? 0 : -2;
}

int EqDAQconnect::get_scan_mode() { return request.scan_mode; }

time_t EqDAQconnect::get_start_time() {
  if (request.t_start_sec > 0) return request.t_start_sec;
  if (request.t_start[0] != '\0') {
    time_t t = 0;
    if (!time_from_isodate2(request.t_start, &t) && t > 0) return t;
  }
  return reply.stat.t_start_sec > 0 ? reply.stat.t_start_sec : 0;
}

time_t EqDAQconnect::get_stop_time() {
  if (request.t_stop_sec != 0) return request.t_stop_sec;
  if (request.t_stop[0] != '\0') {
    time_t t = 0;
    if (!time_from_isodate2(request.t_stop, &t) && t > 0) return t;
  }
  return reply.stat.t_stop_sec > 0 ? reply.stat.t_stop_sec : 0;
}

daq_server_request* EqDAQconnect::get_server_request() { return &request; }

daq_server_reply* EqDAQconnect::get_server_reply() { return &reply; }

int EqDAQconnect::get_server_host_port(char** hst, int* port) {
  validate_daq_reply(&reply, port, hst);
  return 0;
}

char* EqDAQconnect::get_reply_error() { return reply.reason; }

const char* EqDAQconnect::get_error(int err) {
  const int n = static_cast<int>(sizeof connect_errors / sizeof connect_errors[0]);
  return err >= 0 && err < n ? connect_errors[err] : kUnknownError;
}

bool EqDAQconnect::if_just_get_chan_list() { return request.req_type == KOR5_DAQ_REQ_CHAN_LIST; }

unsigned int EqDAQconnect::get_chan_list(std::vector<chan_descr_2010*>** vc) {
  if (vc != nullptr) *vc = &chanlist;
  return static_cast<unsigned int>(chanlist.size());
}

std::vector<char*>* EqDAQconnect::get_file_list() { return &reply.stat.file_list; }

std::vector<char*>* EqDAQconnect::get_not_found_file_list() { return &reply.stat.nf_file_list; }

std::vector<char*>* EqDAQconnect::get_not_found_chan_list() { return &reply.stat.nf_chan_list; }

void EqDAQconnect::print_request() { print_daq_request(&request); }

void EqDAQconnect::print_reply() { print_daq_reply(&reply); }

void EqDAQconnect::note_attempt(const std::string& server, int code) {
  daq_connect_attempt a;
  copy_bounded(a.server, sizeof a.server, server.c_str());
  a.code = code;
  // A failed call leaves the reply as it was: its own text says more.
  copy_bounded(
      a.reason, sizeof a.reason,
      code == CON_ERR_FSEND || code == CON_ERR_FGETRR ? dst_data.get_error_string() : reply.reason);
  // Out of memory, the attempt goes unrecorded: the list is for diagnostics.
  af_util::append(attempts, a);
}

bool EqDAQconnect::send_request(const std::string& entry, int* code, TryResult* how) {
  char address[kAddressSize];
  *how = TryResult::kNextServer;
  *code = CON_ERR_FSEND;
  if (format_address(address, entry, "DAQ.REQ", -1)) return false;
  equi_addr_c.adr(address);
  if (reconnect_and_try(eq_call, &equi_addr_c, &src_data, &dst_data, DAQ_SVR_RPC_SET, kRetries) !=
      0)
    return false;
  if (parse_daq_reply(const_cast<char*>(dst_data.get_xml()), &reply, nullptr) != 0) {
    *code = CON_ERR_PARSE_RR;
    return false;
  }
  if (strcmp(reply.reason, "BUSY") == 0) {
    *code = CON_ERR_BUSY;
    return false;
  }
  if (strstr(reply.reason, "ERROR") != nullptr) {
    *code = CON_ERR_BAD_RR;
    *how = TryResult::kEndPass;
    return false;
  }
  if (reply.port < 0) {
    *code = CON_ERR_BAD_RR;
    return false;
  }
  return true;
}

bool EqDAQconnect::poll_reply(const std::string& entry, int* code) {
  char address[kAddressSize];
  if (format_address(address, entry, "DAQ.REP", reply.port)) {
    *code = CON_ERR_FGETRR;
    return false;
  }
  equi_addr_c.adr(address);
  std::vector<chan_descr_2010*>* descr =
      request.req_type == KOR5_DAQ_REQ_CHAN_LIST ? &chanlist : nullptr;
  bool first = true;
  do {
    if (reconnect_and_try(eq_call, &equi_addr_c, &src_data, &dst_data, DAQ_SVR_RPC_GET, kRetries) !=
        0) {
      *code = CON_ERR_FGETRR;
      return false;
    }
    clean_reply(&reply);
    // Descriptions are taken only from the polls, never from the first read.
    if (parse_daq_reply(const_cast<char*>(dst_data.get_xml()), &reply, first ? nullptr : descr) !=
        0) {
      *code = CON_ERR_PARSE_RR;
      return false;
    }
    first = false;
  } while (strcmp(reply.reason, "Processing") == 0);
  return true;
}

EqDAQconnect::TryResult EqDAQconnect::judge_reply(int* code) {
  if (strstr(reply.reason, "ERROR") != nullptr) {
    *code = CON_ERR_BAD_RR;
    return TryResult::kDone;
  }
  if (strcmp(reply.reason, "BUSY") == 0) {
    *code = CON_ERR_BUSY;
    return TryResult::kNextServer;
  }
  if (same_requests(&reply.request, &request) <= 0) {
    print_daq_request(&request);
    print_daq_request(&reply.request);
    *code = CON_ERR_UNKNOWN;
    return TryResult::kNextServer;
  }
  *code = CON_ERR_OK;
  // A channel list and statistics come in the reply itself, with no stream:
  // asking on for a port would repeat the request at every server, every pass.
  const bool no_stream =
      request.req_type == KOR5_DAQ_REQ_CHAN_LIST || request.req_type == KOR5_DAQ_REQ_STAT;
  return no_stream || reply.port > 0 ? TryResult::kDone : TryResult::kNextServer;
}

EqDAQconnect::TryResult EqDAQconnect::try_server(const std::string& entry, int* code) {
  TryResult how = TryResult::kNextServer;
  if (!send_request(entry, code, &how)) return how;
  if (!poll_reply(entry, code)) return TryResult::kNextServer;
  return judge_reply(code);
}

namespace {

// The entries of a server list: the texts between colons, in order; the
// list ends where no further colon follows or nothing follows the last
// one (so "A:" is "A", and ":::" three empty entries).
std::vector<std::string> server_entries(const std::string& list) {
  std::vector<std::string> v;
  if (list.empty()) return v;
  size_t pos = 0;
  for (;;) {
    size_t colon = list.find(':', pos);
    v.push_back(list.substr(pos, colon == std::string::npos ? colon : colon - pos));
    if (colon == std::string::npos || colon + 1 >= list.size()) break;
    pos = colon + 1;
  }
  return v;
}

// Writes the request document into `src`. True when memory ran out.
bool store_request(daq_server_request* request, EqData* src) {
  bool failed = false;
  return af_util::out_of_memory([&] {
           std::string text;
           failed = create_xml_daq_request(request, text, 1) == nullptr;
           if (!failed) src->set_xml(text);
         }) ||
         failed;
}

// connect()'s result when memory ran out before any server was asked.
int no_memory(daq_server_reply* reply) {
  copy_bounded(reply->reason, sizeof reply->reason, "Out of memory: no DAQ server was asked");
  af_diag_printf("connect() ran out of memory, no server asked\n");
  return CON_ERR_FSEND;
}

}  // namespace

int EqDAQconnect::connect(char* whom) {
  attempts.clear();
  int rc = validate_daq_request(&request, true);
  if (rc != 0) {
    copy_bounded(reply.reason, sizeof reply.reason,
                 "Validate request failed, check the request parameters");
    af_diag_printf("Validate request failed: error:%d\n", rc);
    return rc;
  }
  if (request.id != static_cast<unsigned int>(id)) id = static_cast<int>(request.id);

  src_data.init();
  dst_data.init();
  if (store_request(&request, &src_data)) return no_memory(&reply);

  if (whom != nullptr && whom[0] != '\0') {
    // The list named is the one to ask, or none: never the previous one.
    char* names = strdup(whom);
    if (names == nullptr) return no_memory(&reply);
    free(daq_server_names);
    daq_server_names = names;
  }

  std::vector<std::string> entries;
  if (af_util::out_of_memory(
          [&] { entries = server_entries(daq_server_names != nullptr ? daq_server_names : ""); }))
    return no_memory(&reply);
  size_t empty = 0;
  for (const std::string& e : entries) empty += e.empty() ? 1 : 0;
  // An empty entry names no server: asking for it failed only after every
  // retry of every pass (30 passes over ":::::" took 22 s). It fails at
  // once instead, and a list of nothing else at the start.
  if (empty > 0 && empty == entries.size()) {
    af_diag_printf("connect() the server list has only empty entries: no server to ask\n");
  } else if (empty > 0) {
    af_diag_printf("connect() empty entries of the server list skipped: %zu\n", empty);
  }
  int code = CON_ERR_OK;
  for (int pass = 0; pass < kPasses && empty < entries.size(); pass++) {
    for (const std::string& entry : entries) {
      if (entry.empty()) {
        code = CON_ERR_FSEND;
        continue;
      }
      const TryResult how = try_server(entry, &code);
      note_attempt(entry, code);
      if (how == TryResult::kDone) return code;
      if (how == TryResult::kEndPass) break;
    }
  }
  // No server to ask is no success.
  if (attempts.empty()) {
    copy_bounded(reply.reason, sizeof reply.reason, "No DAQ server to send the request to");
    return CON_ERR_FSEND;
  }
  // Nor is a data reply that names no stream, even when it was the last
  // word of the last server: the caller would find no port to connect to.
  // (A statistics reply needs no stream and keeps its 0.)
  if (code == CON_ERR_OK && request.req_type == KOR5_DAQ_REQ_DATA) return CON_ERR_BAD_RP;
  return code;
}

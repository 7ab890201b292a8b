// The binary half of the archivefeed package: negotiation, the stream
// receiver and the columns of a fetch over libArchiveFeed and libEventStore,
// and the simulator, for the pure-Python layer above it.
//
// Rules kept throughout: the GIL is released while a library call may
// block or work; the GIL is taken back only at checkpoints of the record
// loop (signals, progress, diagnostics), never while a library lock is
// held, so that no library thread ever waits for the interpreter.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_columns.h"
#include "af_diag.h"
#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_client.h"
#include "eq_daq_connect.h"
#include "eq_daq_data.h"
#include "eq_data_cache.h"
#include "eq_server.h"
#include "kor5_xml.h"

namespace py = pybind11;
using afpy::Collector;
using afpy::Column;
using afpy::MapBuffer;

namespace {

// ------------------------------------------------------------ diagnostics

// Library threads hand their texts over here and never wait for the GIL;
// the Python layer drains the lines into `logging` at its checkpoints.
// Guarded by diag_lock: diag_lines, diag_dropped.
std::mutex diag_lock;
std::deque<std::string> diag_lines;
size_t diag_dropped = 0;
const size_t kMaxDiagLines = 10000;
// Pieces of a line not yet ended, per printing thread.
thread_local std::string diag_partial;

void diag_sink(void*, const char* text) {
  diag_partial += text;
  size_t start = 0;
  for (;;) {
    size_t nl = diag_partial.find('\n', start);
    if (nl == std::string::npos) break;
    std::lock_guard<std::mutex> g(diag_lock);
    if (diag_lines.size() >= kMaxDiagLines) {
      diag_lines.pop_front();
      diag_dropped++;
    }
    diag_lines.emplace_back(diag_partial, start, nl - start);
    start = nl + 1;
  }
  diag_partial.erase(0, start);
}

py::tuple drain_diagnostics() {
  std::deque<std::string> lines;
  size_t dropped;
  {
    std::lock_guard<std::mutex> g(diag_lock);
    lines.swap(diag_lines);
    dropped = diag_dropped;
    diag_dropped = 0;
  }
  py::list out;
  for (const std::string& l : lines) out.append(py::bytes(l).attr("decode")("utf-8", "replace"));
  return py::make_tuple(out, dropped);
}

void route_diagnostics(bool to_python) {
  af_set_diag_sink(to_python ? diag_sink : nullptr, nullptr);
#ifdef AFPY_BUNDLED_PLATFORM
  // The bundled control-system client prints through a sink of its own.
  eq_set_diag_sink(to_python ? diag_sink : nullptr, nullptr);
#endif
}

// ------------------------------------------------------------------ time

// Seconds since the epoch as the request's time text, in the experiment's
// zone (KOR5_EXP_TIMEZONE, default CET), the zone the server reads it in.
// Empty when the second has no calendar date.
std::string exp_time_text(long long sec) {
  time_t t = static_cast<time_t>(sec);
  if (static_cast<long long>(t) != sec) return std::string();
  // The library changes TZ while it validates requests (an in-process
  // simulator does so on its own threads): change it only under its lock.
  lock_daq_time_zone();
  const char* zone = getenv("KOR5_EXP_TIMEZONE");
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone && zone[0] ? zone : "CET", 1);
  tzset();
  struct tm tm;
  const bool ok = localtime_r(&t, &tm) != nullptr;
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  unlock_daq_time_zone();
  if (!ok) return std::string();
  char b[64];
  snprintf(b, sizeof b, "%d-%d-%dT%d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

// ------------------------------------------------------------- SIGABRT

// The receiver installs a do-nothing SIGABRT handler (its stop signal)
// process-wide. The disposition the process had before the first receiver
// started comes back when the last one has been joined, so that the
// interpreter's own handling (faulthandler, a handler set in Python) is
// only displaced while a stream is being received.
std::mutex abort_lock;
int live_receivers = 0;  // guarded by abort_lock
struct sigaction saved_abort;

void receiver_starting() {
  std::lock_guard<std::mutex> g(abort_lock);
  if (live_receivers++ == 0) sigaction(SIGABRT, nullptr, &saved_abort);
}

void receiver_joined() {
  std::lock_guard<std::mutex> g(abort_lock);
  if (--live_receivers == 0) sigaction(SIGABRT, &saved_abort, nullptr);
}

int receivers_alive() {
  std::lock_guard<std::mutex> g(abort_lock);
  return live_receivers;
}

// Payload bytes of a record from which it is copied into the columns
// outside the cache lock: below it the second hold of the lock costs more
// than the copy. Scalar records stay far below, 16-channel waveforms of
// 4096 floats (256 KiB) far above. Changed only by tests.
std::atomic<size_t> copy_outside_from{16 << 10};

size_t set_copy_outside_from(size_t bytes) { return copy_outside_from.exchange(bytes); }

// --------------------------------------------------------------- request

struct RequestFields {
  std::string facility = "KOR5";
  std::string start, stop;  // request time texts (experiment zone)
  int run_first = -1, run_last = -1;
  std::string exp, ddir, cdir, conf;
  std::vector<std::string> channels, files;
  int scan_mode = -1;
  bool handshake = false;
  int req_type = KOR5_DAQ_REQ_DATA;
  std::string servers;  // ':'-separated; empty: the library's default list
};

char* cs(const std::string& s) { return const_cast<char*>(s.c_str()); }

py::list string_list(const std::vector<char*>& v) {
  py::list l;
  for (const char* c : v)
    if (c != nullptr) l.append(py::bytes(c).attr("decode")("utf-8", "replace"));
  return l;
}

py::str text(const char* p, size_t max) {
  return py::bytes(std::string(p, strnlen(p, max))).attr("decode")("utf-8", "replace");
}

// One request negotiated with the server list. Holds the control-system
// client and the request builder for as long as the stream needs the reply.
class Negotiation {
 public:
  Negotiation() : conn_(&call_, "KOR5") {}

  // Fills the request; raises ValueError naming a refused setting.
  void fill(const RequestFields& s) {
    conn_.init(s.facility.c_str());
    auto refuse = [](const char* what, const std::string& v) {
      throw py::value_error(std::string(what) + " '" + v + "' is refused by the request builder");
    };
    if (!s.start.empty() && conn_.set_start_time(cs(s.start)) != 0) refuse("start time", s.start);
    if (!s.stop.empty() && conn_.set_stop_time(cs(s.stop)) != 0) refuse("stop time", s.stop);
    if (s.run_first >= 0 && conn_.set_run_first(s.run_first) != 0)
      refuse("first run", std::to_string(s.run_first));
    if (s.run_last >= 0 && conn_.set_run_last(s.run_last) != 0)
      refuse("last run", std::to_string(s.run_last));
    if (!s.exp.empty() && conn_.set_experiment(cs(s.exp)) != 0) refuse("experiment", s.exp);
    if (!s.ddir.empty() && conn_.set_data_dir(cs(s.ddir)) != 0) refuse("data directory", s.ddir);
    if (!s.cdir.empty() && conn_.set_ctl_dir(cs(s.cdir)) != 0) refuse("catalog directory", s.cdir);
    if (!s.conf.empty() && conn_.set_conf_file(cs(s.conf)) != 0)
      refuse("configuration file", s.conf);
    for (const std::string& f : s.files)
      if (conn_.add_file(cs(f)) != 0) refuse("file", f);
    for (const std::string& c : s.channels)
      if (conn_.add_channel(cs(c)) != 0) refuse("channel", c);
    if (s.scan_mode >= 0 && conn_.set_scan_mode(s.scan_mode) != 0)
      refuse("scan mode", std::to_string(s.scan_mode));
    if (s.handshake) conn_.set_comm_mode(KOR5_DAQ_COMM_HNDS);
    if (s.req_type != KOR5_DAQ_REQ_DATA && conn_.set_request_type(s.req_type) != 0)
      refuse("request type", std::to_string(s.req_type));
    servers_ = s.servers;
  }

  // Negotiates; blocks in the control-system calls with the GIL released.
  int run() {
    py::gil_scoped_release nogil;
    code_ = conn_.connect(servers_.empty() ? nullptr : cs(servers_));
    return code_;
  }

  int code() const { return code_; }
  py::str error_text() { return py::str(conn_.get_error(code_)); }
  py::str reply_text() { return text(conn_.get_reply_error(), 1024); }
  py::str server_names() {
    const char* n = conn_.get_server_names();
    return py::str(n != nullptr ? n : "");
  }
  // The request document as sent (for the manifest of an HDF5 file).
  py::str request_xml() {
    std::string xml;
    create_xml_daq_request(conn_.get_server_request(), xml, 1);
    return py::str(xml);
  }
  py::list attempts() {
    py::list l;
    for (const daq_connect_attempt& a : conn_.get_attempts())
      l.append(py::make_tuple(text(a.server, sizeof a.server), a.code,
                              text(a.reason, sizeof a.reason)));
    return l;
  }

  py::dict statistics() {
    const daq_server_reply* r = conn_.get_server_reply();
    const daq_server_stat& s = r->stat;
    py::dict d;
    d["t_start_sec"] = s.t_start_sec;
    d["t_stop_sec"] = s.t_stop_sec;
    d["files"] = s.files;
    d["fids"] = s.fids;
    d["events"] = s.events;
    d["data_loc"] = s.data_loc;
    d["avail"] = s.avail;
    d["found_files"] = string_list(s.file_list);
    d["not_found_channels"] = string_list(s.nf_chan_list);
    d["not_found_files"] = string_list(s.nf_file_list);
    d["reason"] = text(r->reason, sizeof r->reason);
    d["host"] = text(r->host, sizeof r->host);
    d["port"] = r->port;
    return d;
  }

  py::list descriptions() {
    std::vector<chan_descr_2010*>* vc = nullptr;
    conn_.get_chan_list(&vc);
    py::list l;
    if (vc == nullptr) return l;
    for (const chan_descr_2010* c : *vc) {
      if (c == nullptr) continue;
      py::dict d;
      d["name"] = text(c->name, sizeof c->name);
      d["block_type"] = c->dtype;
      d["device_type"] = c->devtype;
      d["type"] = text(c->type_name, sizeof c->type_name);
      d["length"] = c->length;
      d["units"] = text(c->units, sizeof c->units);
      d["description"] = text(c->descr, sizeof c->descr);
      d["rate"] = c->rate;
      py::list subs;
      for (const std::string& s : c->subchannels) subs.append(s);
      d["subchannels"] = subs;
      py::list bits;
      for (const bit_descr* b : c->bits)
        if (b != nullptr)
          bits.append(py::make_tuple(b->bit, text(b->name, sizeof b->name),
                                     text(b->descr, sizeof b->descr)));
      d["bits"] = bits;
      l.append(d);
    }
    return l;
  }

  daq_server_reply* reply() { return conn_.get_server_reply(); }

 private:
  EqCall call_;
  EqDAQconnect conn_;
  std::string servers_;
  int code_ = -1;
};

// ------------------------------------------------------------- columns

py::array to_array(MapBuffer* b, const std::string& dtype, std::vector<py::ssize_t> shape) {
  b->shrink();
  size_t cap = 0;
  const size_t len = b->size();
  char* p = b->release(&cap);
  if (p == nullptr) return py::array(py::dtype(dtype), shape);
  // The array owns the mapping: the capsule unmaps it with the last view.
  struct Owned {
    char* p;
    size_t cap;
  };
  Owned* o = new Owned{p, cap};
  py::capsule owner(o, [](void* v) {
    Owned* w = static_cast<Owned*>(v);
    MapBuffer::unmap(w->p, w->cap);
    delete w;
  });
  (void)len;
  return py::array(py::dtype(dtype), shape, {}, p, owner);
}

// The columns of a collector as Python dicts (name, kind, event, time,
// values, columns, attrs); the buffers move into numpy without a copy.
py::list finish_columns(Collector* col) {
  py::list out;
  for (std::unique_ptr<Column>& c : col->columns()) {
    const py::ssize_t rows = static_cast<py::ssize_t>(c->rows);
    py::dict d;
    d["name"] = c->name;
    d["kind"] = afpy::kind_name(c->kind);
    d["event"] = to_array(&c->event, "<i8", {rows});
    d["time"] = to_array(&c->time, "<M8[us]", {rows});
    std::vector<py::ssize_t> shape{rows};
    for (size_t s : c->shape) shape.push_back(static_cast<py::ssize_t>(s));
    d["values"] = to_array(&c->values, c->dtype, shape);
    py::dict extras;
    for (afpy::Extra& e : c->extras)
      extras[py::str(e.name)] = to_array(&e.buf, e.seconds ? "<M8[s]" : "<f8", {rows});
    d["columns"] = extras;
    py::dict attrs;
    for (const auto& a : c->attrs) attrs[py::str(a.first)] = a.second;
    d["attrs"] = attrs;
    out.append(d);
  }
  col->columns().clear();
  return out;
}

class PyCollector {
 public:
  PyCollector(size_t expect, int64_t lo_us, int64_t hi_us) : c_(expect, lo_us, hi_us) {}
  Collector* get() { return &c_; }
  py::list finish() { return finish_columns(&c_); }
  size_t records() const { return c_.records(); }
  size_t bytes() const { return c_.bytes(); }
  size_t skipped() const { return c_.skipped(); }

 private:
  Collector c_;
};

// -------------------------------------------------------------- receiver

// The stream of one negotiated data request, received in the library's
// receiver thread into its cache, and taken out record by record.
class Receiver {
 public:
  Receiver(Negotiation* n, int depth, int grow) : data_(depth, grow) {
    if (data_.set_reply(n->reply())) throw std::runtime_error("the reply cannot be copied");
    expect_ = n->reply()->stat.events > 0 ? static_cast<size_t>(n->reply()->stat.events) : 1;
  }
  ~Receiver() { stop(); }

  // True on failure (no stream to connect to, no thread).
  bool start() {
    py::gil_scoped_release nogil;
    if (data_.connect()) return true;
    receiver_starting();
    running_ = true;
    if (data_.start_receiver(false)) {
      running_ = false;
      receiver_joined();
      return true;
    }
    return false;
  }

  // Stops and joins the receiver; the stream's end status stays. Safe twice.
  void stop() {
    if (!running_) return;
    {
      py::gil_scoped_release nogil;
      data_.stop_receiver();
    }
    running_ = false;
    receiver_joined();
  }

  // Takes records into `col` until the stream has ended and the cache is
  // empty, or `max_records` (0: no limit) were taken. `checkpoint` (with
  // the GIL) is called at least every `every_s` seconds while waiting or
  // working; a Python exception from it (KeyboardInterrupt from the signal
  // check, or the progress callback's) ends the loop and propagates, the
  // receiver still running: the caller stops it. Returns the records
  // taken; sets *ended when the stream is over and drained.
  size_t collect(PyCollector* pc, size_t max_records, const py::function& checkpoint,
                 double every_s) {
    Collector* col = pc->get();
    DAQEqEventStore* cache = data_.get_cache();
    size_t taken = 0;
    int idle_us = 20;
    bool over = false;
    using clock = std::chrono::steady_clock;
    const auto every = std::chrono::duration<double>(every_s);
    auto next_check = clock::now() + std::chrono::duration_cast<clock::duration>(every);
    for (;;) {
      bool got = false;
      {
        py::gil_scoped_release nogil;
        for (;;) {
          got = take(cache, col);
          if (got) {
            taken++;
            idle_us = 20;
            if ((max_records != 0 && taken >= max_records) || clock::now() >= next_check) break;
            continue;
          }
          // Empty: over once the receiver has ended and the cache is empty
          // after that, since a record may have come in between.
          if (over) {
            ended_ = true;
            break;
          }
          over = data_.if_thread_is_over();
          if (over) continue;
          if (clock::now() >= next_check) break;
          // The library offers no wake-up for the application thread.
          std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
          if (idle_us < 2000) idle_us *= 2;
        }
      }
      if (ended_ || (max_records != 0 && taken >= max_records)) return taken;
      next_check = clock::now() + std::chrono::duration_cast<clock::duration>(every);
      checkpoint(taken);
    }
  }

  bool ended() const { return ended_; }
  size_t expected() const { return expect_; }
  int end_status() { return data_.get_end_data_status(); }
  py::str end_text() { return py::str(data_.get_end_data_status_string()); }
  py::dict counters() {
    DAQ_stream_stats s = data_.get_stream_stats();
    py::dict d;
    d["events"] = s.events;
    d["slow_blocks"] = s.slow_blocks;
    d["bytes"] = s.bytes;
    d["ready_sent"] = s.ready_sent;
    d["pause_sent"] = s.pause_sent;
    d["wait_sent"] = s.wait_sent;
    d["resume_sent"] = s.resume_sent;
    d["depth_growths"] = s.depth_growths;
    d["evicted"] = s.evicted;
    d["refused"] = s.refused;
    d["max_records"] = s.max_records;
    return d;
  }
  int cached() { return data_.get_cache()->PeekNRecords(); }
  bool receiving() { return !data_.if_thread_is_over(); }

 private:
  // Moves the oldest record by time out of the cache into `col`; each value
  // is copied once, straight into the columns. A small record is copied
  // under the cache lock and removed in the same hold. A large one is taken
  // out under the lock and copied without it, so that the receiver files
  // its next events meanwhile rather than wait out the copy; a second short
  // hold then gives it back as the spares its removal would have made. In
  // both cases the cache keeps the record's containers, with their buffers,
  // for the receiver's next events. False when the cache is empty.
  bool take(DAQEqEventStore* cache, Collector* col) {
    if (cache->PeekNRecords() == 0) return false;
    eq_data_cache_record* rec = nullptr;
    {
      EqEventStore::Guard held(cache);
      rec = cache->FindFirstRecord(EQCACHE_FIND_TIME);
      if (rec == nullptr) return false;
      if (payload_bytes(rec) < copy_outside_from.load(std::memory_order_relaxed)) {
        // Removed however the copy ends: a record left in would be read again.
        struct Remove {
          DAQEqEventStore* cache;
          eq_data_cache_record* rec;
          ~Remove() { cache->RemRecord(rec, false); }
        };
        {
          Remove remove{cache, rec};
          copy_record(rec, col);
        }
        cache->PrefetchAhead();
        return true;
      }
      if (cache->TakeRecord(rec)) return false;
      cache->PrefetchAhead();
    }
    struct GiveBack {
      DAQEqEventStore* cache;
      eq_data_cache_record* rec;
      ~GiveBack() {
        EqEventStore::Guard held(cache);
        cache->KeepSpares(&rec, 1);
      }
    } give_back{cache, rec};
    copy_record(rec, col);
    return true;
  }

  static size_t payload_bytes(const eq_data_cache_record* rec) {
    size_t n = 0;
    for (const eq_data_cache_entry* en : rec->entry)
      if (en != nullptr && en->data != nullptr && en->data->data != nullptr)
        n += en->data->data->payload_bytes();
    return n;
  }

  static void copy_record(eq_data_cache_record* rec, Collector* col) {
    if (!col->accept(rec)) return;
    const uint32_t ev = rec->event_number;
    const int64_t t = afpy::micros(rec->time);
    for (eq_data_cache_entry* en : rec->entry)
      if (en != nullptr && en->data != nullptr)
        col->add_entry(en->name, sizeof en->name, en->data, ev, t);
  }

  EqDAQdata data_;
  bool running_ = false;
  bool ended_ = false;
  size_t expect_ = 1;
};

// ------------------------------------------------------------- simulator

class Simulator {
 public:
  ~Simulator() { stop(); }

  bool start(const DaqSimConfig& cfg) {
    py::gil_scoped_release nogil;
    started_ = !sim_.start(cfg);
    return !started_;
  }
  void stop() {
    if (!started_) return;
    py::gil_scoped_release nogil;
    sim_.stop();
    started_ = false;
  }
  DaqSim& sim() { return sim_; }

 private:
  DaqSim sim_;
  bool started_ = false;
};

py::dict sim_counters(Simulator& s) {
  DaqSimCounters c = s.sim().counters();
  py::dict d;
  d["requests"] = c.requests;
  d["busy"] = c.busy;
  d["errors"] = c.errors;
  d["reply_reads"] = c.reply_reads;
  d["streams"] = c.streams;
  d["events_sent"] = c.events_sent;
  d["slow_sent"] = c.slow_sent;
  d["ready_received"] = c.ready_received;
  d["pauses"] = c.pauses;
  d["resumes"] = c.resumes;
  d["ends"] = c.ends;
  return d;
}

int generate(const std::string& dir, int runs, int events, const std::vector<std::string>& exps) {
  DaqSimGenOptions o;
  if (runs > 0) o.runs = runs;
  if (events > 0) o.events_per_run = events;
  if (!exps.empty()) o.exps = exps;
  py::gil_scoped_release nogil;
  return daq_sim_generate(dir.c_str(), o);
}

}  // namespace

// The HDF5 writer's binding lives in _h5.cc.
void bind_h5export(py::module_& m);

PYBIND11_MODULE(_core, m) {
  m.doc() = "Binary core of archivefeed (internal; use the archivefeed package).";

  // Every negotiation reads several XML documents, and without a hold each
  // one brings the XML platform up and down (about 2 ms). Hold it while the
  // interpreter runs; given back at exit, before the interpreter finalises.
  if (!kor5_xml_platform_hold()) {
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { kor5_xml_platform_unhold(); }));
  }

  bind_h5export(m);
  m.def("route_diagnostics", &route_diagnostics, py::arg("to_python"));
  m.def("drain_diagnostics", &drain_diagnostics);
  m.def("exp_time_text", &exp_time_text, py::arg("seconds"));
  m.def("receivers_alive", &receivers_alive);
  m.def("set_copy_outside_from", &set_copy_outside_from, py::arg("bytes"));
  m.def("release_pool", &MapBuffer::release_pool);
  m.attr("DEFAULT_SIM_START") = static_cast<long long>(DAQ_SIM_DEFAULT_START);

  py::class_<RequestFields>(m, "RequestFields")
      .def(py::init<>())
      .def_readwrite("facility", &RequestFields::facility)
      .def_readwrite("start", &RequestFields::start)
      .def_readwrite("stop", &RequestFields::stop)
      .def_readwrite("run_first", &RequestFields::run_first)
      .def_readwrite("run_last", &RequestFields::run_last)
      .def_readwrite("exp", &RequestFields::exp)
      .def_readwrite("ddir", &RequestFields::ddir)
      .def_readwrite("cdir", &RequestFields::cdir)
      .def_readwrite("conf", &RequestFields::conf)
      .def_readwrite("channels", &RequestFields::channels)
      .def_readwrite("files", &RequestFields::files)
      .def_readwrite("scan_mode", &RequestFields::scan_mode)
      .def_readwrite("handshake", &RequestFields::handshake)
      .def_readwrite("req_type", &RequestFields::req_type)
      .def_readwrite("servers", &RequestFields::servers);

  py::class_<Negotiation>(m, "Negotiation", py::dynamic_attr())
      .def(py::init<>())
      .def("fill", &Negotiation::fill)
      .def("run", &Negotiation::run)
      .def_property_readonly("code", &Negotiation::code)
      .def("error_text", &Negotiation::error_text)
      .def("reply_text", &Negotiation::reply_text)
      .def("server_names", &Negotiation::server_names)
      .def("attempts", &Negotiation::attempts)
      .def("request_xml", &Negotiation::request_xml)
      .def("statistics", &Negotiation::statistics)
      .def("descriptions", &Negotiation::descriptions);

  py::class_<PyCollector>(m, "Collector")
      .def(py::init<size_t, int64_t, int64_t>(), py::arg("expect_rows"), py::arg("lo_us") = 0,
           py::arg("hi_us") = 0)
      .def("finish", &PyCollector::finish)
      .def_property_readonly("records", &PyCollector::records)
      .def_property_readonly("bytes", &PyCollector::bytes)
      .def_property_readonly("skipped", &PyCollector::skipped);

  py::class_<Receiver>(m, "Receiver")
      .def(py::init<Negotiation*, int, int>(), py::arg("negotiation"), py::arg("depth"),
           py::arg("grow") = 0, py::keep_alive<1, 2>())
      .def("start", &Receiver::start)
      .def("stop", &Receiver::stop)
      .def("collect", &Receiver::collect, py::arg("collector"), py::arg("max_records"),
           py::arg("checkpoint"), py::arg("every_s"))
      .def_property_readonly("ended", &Receiver::ended)
      .def_property_readonly("expected", &Receiver::expected)
      .def("end_status", &Receiver::end_status)
      .def("end_text", &Receiver::end_text)
      .def("counters", &Receiver::counters)
      .def("cached", &Receiver::cached)
      .def("receiving", &Receiver::receiving);

  py::class_<DaqSimConfig>(m, "SimConfig")
      .def(py::init<>())
      .def_readwrite("dir", &DaqSimConfig::dir)
      .def_readwrite("host", &DaqSimConfig::host)
      .def_readwrite("port", &DaqSimConfig::port)
      .def_readwrite("facility", &DaqSimConfig::facility)
      .def_readwrite("devices", &DaqSimConfig::devices)
      .def_readwrite("location", &DaqSimConfig::location)
      .def_readwrite("max_jobs", &DaqSimConfig::max_jobs)
      .def_readwrite("accept_timeout_ms", &DaqSimConfig::accept_timeout_ms)
      .def_readwrite("ready_timeout_ms", &DaqSimConfig::ready_timeout_ms)
      .def_readwrite("keep_jobs", &DaqSimConfig::keep_jobs)
      .def_readwrite("verbose", &DaqSimConfig::verbose)
      .def_readwrite("busy", &DaqSimConfig::busy)
      .def_readwrite("error", &DaqSimConfig::error)
      .def_readwrite("processing", &DaqSimConfig::processing)
      .def_readwrite("slow_us", &DaqSimConfig::slow_us)
      .def_readwrite("stop_after", &DaqSimConfig::stop_after)
      .def_readwrite("lie_after", &DaqSimConfig::lie_after);

  py::class_<Simulator>(m, "Simulator")
      .def(py::init<>())
      .def("start", &Simulator::start)
      .def("stop", &Simulator::stop)
      .def("port", [](Simulator& s) { return s.sim().port(); })
      .def("eq_names", [](Simulator& s) { return s.sim().eq_names(); })
      .def("server_list", [](Simulator& s) { return s.sim().server_list(); })
      .def("set_busy", [](Simulator& s, bool on) { s.sim().set_busy(on); })
      .def("set_error", [](Simulator& s, bool on) { s.sim().set_error(on); })
      .def("set_processing", [](Simulator& s, int n) { s.sim().set_processing(n); })
      .def("set_slow_us", [](Simulator& s, int n) { s.sim().set_slow_us(n); })
      .def("set_stop_after", [](Simulator& s, int n) { s.sim().set_stop_after(n); })
      .def("set_lie_after", [](Simulator& s, int n) { s.sim().set_lie_after(n); })
      .def("jobs_in_work", [](Simulator& s) { return s.sim().jobs_in_work(); })
      .def("counters", &sim_counters);

  m.def("generate", &generate, py::arg("dir"), py::arg("runs") = 0, py::arg("events") = 0,
        py::arg("exps") = std::vector<std::string>());
}

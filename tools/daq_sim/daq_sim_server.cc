// The simulator's server: request and reply properties through EqServer,
// one job thread per request (selection, then the stream).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "af_diag.h"
#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_server.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "stream_port.h"

namespace {

enum { kSelInterval = 100 };  // ms: how often waiting threads look at `stopping`

bool is_dir(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical form of `p` (symbolic links, "." and ".." resolved), or ""
// when it does not resolve.
std::string real_path(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::string();
  std::string s(r);
  free(r);
  return s;
}

// True when the canonical path `p` is the canonical directory `root` or lies
// below it.
bool is_below(const std::string& p, const std::string& root) {
  if (p.empty() || root.empty()) return false;
  if (p == root) return true;
  const std::string pre = root.back() == '/' ? root : root + "/";
  return p.compare(0, pre.size(), pre) == 0;
}

// A request's experiment names a catalog file and a data directory below
// the root: it must stay a single plain name.
bool is_plain_name(const std::string& n) {
  return !n.empty() && n[0] != '.' && n.find('/') == std::string::npos;
}

// True when channel parameters ask for a cut of the samples.
bool slices(const kor5_chan_prms& p) { return p.start >= 0 || p.length >= 0 || p.inc > 0; }

std::string base_name(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Appends a malloc'ed copy of `s` to a record list (the record owns it).
void list_add(std::vector<char*>* list, const std::string& s) {
  char* c = static_cast<char*>(malloc(s.size() + 1));
  if (c == nullptr) return;
  memcpy(c, s.c_str(), s.size() + 1);
  list->push_back(c);
}

std::string chname(const kor5_serv_block_subhead_2010* sub) {
  return std::string(sub->chname, strnlen(sub->chname, sizeof sub->chname));
}

// One selected frame of a data file.
struct Sel {
  int run;  // index into the job's run table
  long off;
  uint32_t len;
  uint32_t evnum;
  bool slow;
};

}  // namespace

// One request: its reply and, for a data request, its stream.
struct DaqSimJob {
  int num = 0;
  unsigned int id = 0;
  // Job thread only until `ready` is set under DaqSimImpl::mu; read-only
  // afterwards: rep, descr and everything of the selection.
  daq_server_reply rep;
  std::vector<chan_descr_2010*> descr;
  std::string data_dir;
  std::vector<std::string> run_files;  // full paths, indexed by Sel::run
  std::vector<Sel> sels;
  bool all_channels = true;
  std::set<std::string> blocks;                  // requested block names
  std::set<std::string> upd_values;              // requested update values
  std::map<std::string, std::string> upd_block;  // update value -> block
  bool want_slow = false;
  std::set<std::string> slow_values;           // requested slow values
  std::map<std::string, kor5_chan_prms> prms;  // per-channel parameters
  StreamPortServer sps;
  // Guarded by DaqSimImpl::mu: forced, ready, reply_text.
  int forced = 1;  // "Processing" answers still owed
  bool ready = false;
  std::string reply_text;
  std::atomic<bool> finished{false};
  std::thread th;

  DaqSimJob() { clean_reply(&rep); }
  ~DaqSimJob() {
    clean_reply(&rep);
    free_chan_descr_list(&descr);
  }
};

class DaqSimImpl {
 public:
  DaqSimConfig cfg;
  std::string root;  // canonical cfg.dir: nothing outside it is served
  EqServer eq;
  bool started = false;
  // Every request and reply is an XML document: while serving, the XML
  // platform stays up instead of coming up and going down for each one,
  // which costs more than the rest of a negotiation together.
  bool xml_held = false;
  std::atomic<bool> stopping{false};
  // mu guards jobs, next_job and the fields of each job named above.
  std::mutex mu;
  std::condition_variable cv;  // wakes job threads that wait (slow mode) on stop
  std::map<int, std::unique_ptr<DaqSimJob>> jobs;
  int next_job = 1;

  std::atomic<bool> busy{false}, error{false};
  std::atomic<int> processing{0}, slow_us{0}, stop_after{-1}, lie_after{-1}, hold_after{-1};
  std::atomic<long> c_requests{0}, c_busy{0}, c_errors{0}, c_reads{0}, c_streams{0}, c_events{0},
      c_slow{0}, c_ready{0}, c_pauses{0}, c_resumes{0}, c_ends{0};

  void on_request(const EqData& src, EqData* dst);
  void on_reply(const EqAdr& adr, EqData* dst);
  void run_job(DaqSimJob* job);
  bool select(DaqSimJob* job);
  void stream(DaqSimJob* job);
  bool build_event(DaqSimJob* job, const std::vector<char>& frame, Kor5EventBuilder* b,
                   const std::vector<char>** out);
  void finish_reply(DaqSimJob* job, const char* reason);
  void short_error(const char* text, EqData* dst);
  bool fail(DaqSimJob* job, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  int in_work_locked() const;
  void reap_locked();
  bool sleep_us(int us);
  void release_xml() {
    if (xml_held) kor5_xml_platform_unhold();
    xml_held = false;
  }
};

int DaqSimImpl::in_work_locked() const {
  int n = 0;
  for (const auto& j : jobs)
    if (!j.second->finished.load()) n++;
  return n;
}

// Drops the oldest finished jobs beyond cfg.keep_jobs. REQUIRES: mu.
void DaqSimImpl::reap_locked() {
  int finished = 0;
  for (const auto& j : jobs)
    if (j.second->finished.load()) finished++;
  for (auto it = jobs.begin(); it != jobs.end() && finished > cfg.keep_jobs;) {
    if (it->second->finished.load()) {
      if (it->second->th.joinable()) it->second->th.join();
      it = jobs.erase(it);
      finished--;
    } else {
      ++it;
    }
  }
}

void DaqSimImpl::on_request(const EqData& src, EqData* dst) {
  c_requests++;
  std::string out;
  std::vector<char> text(src.get_xml(), src.get_xml() + strlen(src.get_xml()) + 1);
  std::unique_ptr<DaqSimJob> job(new DaqSimJob);
  int r = parse_daq_request(text.data(), &job->rep.request);
  if (r != 0) {
    char msg[96];
    snprintf(msg, sizeof msg, "ERROR: the request document cannot be read (%d)", r);
    short_error(msg, dst);
    return;
  }
  job->id = job->rep.request.id;
  std::lock_guard<std::mutex> g(mu);
  reap_locked();
  if (busy.load() || in_work_locked() >= cfg.max_jobs) {
    c_busy++;
    get_simple_reply(const_cast<char*>("BUSY"), out, job->id);
    dst->set_xml(out);
    if (cfg.verbose) af_diag_printf("daq-sim: request %u: BUSY\n", job->id);
    return;
  }
  job->num = next_job++;
  job->forced = 1 + std::max(0, processing.load());
  DaqSimJob* j = job.get();
  jobs[j->num] = std::move(job);
  j->th = std::thread([this, j] { run_job(j); });
  get_simple_reply_with_port(const_cast<char*>("Accepted"), out, j->id,
                             static_cast<unsigned int>(j->num));
  dst->set_xml(out);
  if (cfg.verbose) af_diag_printf("daq-sim: request %u accepted as job %d\n", j->id, j->num);
}

void DaqSimImpl::on_reply(const EqAdr& adr, EqData* dst) {
  c_reads++;
  std::string out;
  const std::string& prop = adr.property();
  int num = atoi(prop.c_str() + strlen("DAQ.REP"));
  std::lock_guard<std::mutex> g(mu);
  auto it = jobs.find(num);
  if (it == jobs.end()) {
    char msg[64];
    snprintf(msg, sizeof msg, "ERROR: no request %d", num);
    short_error(msg, dst);
    return;
  }
  DaqSimJob* j = it->second.get();
  if (j->forced > 0 || !j->ready) {
    if (j->forced > 0) j->forced--;
    get_simple_reply(const_cast<char*>("Processing"), out, j->id);
    dst->set_xml(out);
    return;
  }
  dst->set_xml(j->reply_text);
}

// Counts a refused request and answers it with the short reply `text`.
void DaqSimImpl::short_error(const char* text, EqData* dst) {
  c_errors++;
  std::string out;
  get_simple_reply(const_cast<char*>(text), out, 0);
  dst->set_xml(out);
}

// Counts a refused request and publishes its full reply with the reason
// formatted from `fmt`. Job thread. Always false: no stream follows.
bool DaqSimImpl::fail(DaqSimJob* job, const char* fmt, ...) {
  c_errors++;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  finish_reply(job, msg);
  return false;
}

// Writes the full reply with `reason` and publishes it. Job thread.
void DaqSimImpl::finish_reply(DaqSimJob* job, const char* reason) {
  snprintf(job->rep.reason, sizeof job->rep.reason, "%s", reason);
  {
    std::lock_guard<std::mutex> g(mu);
    job->rep.stat.avail = std::max(0, cfg.max_jobs - in_work_locked());
  }
  std::string text;
  create_xml_daq_reply(&job->rep, text, job->descr.empty() ? nullptr : &job->descr);
  if (cfg.verbose) af_diag_printf("daq-sim: job %d: %s\n", job->num, reason);
  std::lock_guard<std::mutex> g(mu);
  job->reply_text = text;
  job->ready = true;
}

void DaqSimImpl::run_job(DaqSimJob* job) {
  if (select(job) && job->rep.request.req_type == KOR5_DAQ_REQ_DATA && job->rep.port > 0)
    stream(job);
  job->sps.Close();
  job->finished = true;
}

// Selects the data of the job's request and publishes the full reply. True
// when a stream is to follow (or the reply is a channel list/statistics).
bool DaqSimImpl::select(DaqSimJob* job) {
  daq_server_request* rq = &job->rep.request;
  daq_server_stat* st = &job->rep.stat;
  if (error.load()) return fail(job, "ERROR: simulated server failure");
  int v = validate_daq_request(rq, false);
  if (v != 0) return fail(job, "ERROR: bad request or range (check code %d)", v);
  const std::string exp = rq->exp;
  if (!is_plain_name(exp)) return fail(job, "ERROR: unknown experiment '%s'", rq->exp);
  // Catalog and data directories: the request's when they hold the
  // experiment, else the simulator's own (a client that names none still
  // sends its own default catalog directory, which need not exist here).
  // A request's directory is served only below the data root, so that a
  // client cannot make the server read files elsewhere; the reply names
  // no server path.
  std::string catfile = cfg.dir + "/catalog/" + exp + ".cat";
  job->data_dir = cfg.dir + "/data/" + exp;
  if (rq->cdir[0] != '\0') {
    const std::string f = real_path(std::string(rq->cdir) + "/" + exp + ".cat");
    if (is_file(f)) {
      if (!is_below(f, root)) return fail(job, "ERROR: the catalog directory is not served here");
      catfile = f;
    }
  }
  if (rq->ddir[0] != '\0') {
    const std::string d = real_path(std::string(rq->ddir) + "/" + exp);
    if (is_dir(d)) {
      if (!is_below(d, root)) return fail(job, "ERROR: the data directory is not served here");
      job->data_dir = d;
    }
  }
  DaqSimCatalog cat;
  int bad = 0;
  const int cr = daq_sim_read_catalog(catfile.c_str(), &cat, &bad);
  if (cr == -1) return fail(job, "ERROR: unknown experiment '%s'", rq->exp);
  if (cr != 0) return fail(job, "ERROR: catalog %s.cat line %d is malformed", rq->exp, bad);

  // Channels.
  job->all_channels = rq->chan_list.empty();
  int found = 0;
  for (const daq_channel_entry* e : rq->chan_list) {
    if (e == nullptr || e->name == nullptr) continue;
    const std::string n = e->name;
    bool hit = false;
    for (const DaqSimChannel& c : cat.chans)
      if (c.name == n) {
        job->blocks.insert(n);
        hit = true;
      }
    for (const auto& u : cat.upd)
      if (u.first == n) {
        job->upd_values.insert(n);
        job->upd_block[n] = u.second;
        hit = true;
      }
    for (const DaqSimChannel& s : cat.slow)
      if (s.name == n) {
        job->want_slow = true;
        job->slow_values.insert(n);
        hit = true;
      }
    if (hit) {
      found++;
      if (job->prms.find(n) == job->prms.end()) job->prms[n] = e->prms;
    } else {
      list_add(&st->nf_chan_list, n);
    }
  }
  if (job->all_channels) job->want_slow = true;

  if (rq->req_type == KOR5_DAQ_REQ_CHAN_LIST) {
    for (const DaqSimChannel& c : cat.chans) {
      if (!job->all_channels && job->blocks.count(c.name) == 0) continue;
      chan_descr_2010* d = new chan_descr_2010();
      snprintf(d->name, sizeof d->name, "%s", c.name.c_str());
      d->dtype = c.block_type;
      d->devtype = c.block_type;
      snprintf(d->type_name, sizeof d->type_name, "%s", c.type_name.c_str());
      d->length = c.length;
      snprintf(d->units, sizeof d->units, "%s", c.units.c_str());
      snprintf(d->descr, sizeof d->descr, "%s", c.descr.c_str());
      d->rate = c.rate;
      d->subchannels = c.subchannels;
      for (const DaqSimBit& b : c.bits) {
        bit_descr* bd = new bit_descr();
        bd->bit = b.bit;
        snprintf(bd->name, sizeof bd->name, "%s", b.name.c_str());
        snprintf(bd->descr, sizeof bd->descr, "%s", b.descr.c_str());
        d->bits.push_back(bd);
      }
      d->nbits = static_cast<int>(d->bits.size());
      job->descr.push_back(d);
    }
    for (const DaqSimChannel& s : cat.slow) {
      if (!job->all_channels && !job->want_slow) continue;
      chan_descr_2010* d = new chan_descr_2010();
      snprintf(d->name, sizeof d->name, "%s", s.name.c_str());
      d->dtype = KOR5_UPD_BLOCK_2010;
      d->devtype = KOR5_UPD_BLOCK_2010;
      snprintf(d->type_name, sizeof d->type_name, "slow");
      d->length = 1;
      snprintf(d->units, sizeof d->units, "%s", s.units.c_str());
      snprintf(d->descr, sizeof d->descr, "%s", s.descr.c_str());
      job->descr.push_back(d);
    }
  }
  if (!job->all_channels && found == 0)
    return fail(job, "ERROR: none of the requested channels is recorded");

  // Runs: the files named, the run range, the time range.
  std::vector<const DaqSimRun*> runs;
  for (const DaqSimRun& r : cat.runs) runs.push_back(&r);
  if (!rq->file_list.empty()) {
    std::vector<const DaqSimRun*> named;
    for (const char* f : rq->file_list) {
      const DaqSimRun* hit = nullptr;
      for (const DaqSimRun& r : cat.runs)
        if (r.file == f || r.file == base_name(f) || job->data_dir + "/" + r.file == f) hit = &r;
      if (hit == nullptr || !is_file(job->data_dir + "/" + hit->file)) {
        list_add(&st->nf_file_list, f);
      } else if (std::find(named.begin(), named.end(), hit) == named.end()) {
        named.push_back(hit);
      }
    }
    runs = named;
    if (runs.empty()) return fail(job, "ERROR: none of the requested files exists");
  }
  const bool by_run = rq->run_first >= 1;
  const bool by_time = rq->t_start[0] != '\0';
  const uint32_t t0 = static_cast<uint32_t>(std::max(0, rq->t_start_sec));
  const uint32_t t1 = static_cast<uint32_t>(std::max(0, rq->t_stop_sec));
  std::vector<const DaqSimRun*> keep;
  for (const DaqSimRun* r : runs) {
    if (by_run && (r->run < rq->run_first || r->run > rq->run_last)) continue;
    if (by_time && (r->last_time.timeup < t0 || r->first_time.timeup >= t1)) continue;
    keep.push_back(r);
  }

  if (rq->req_type == KOR5_DAQ_REQ_CHAN_LIST) {
    for (const DaqSimRun* r : keep) {
      list_add(&st->file_list, job->data_dir + "/" + r->file);
      st->events += r->events;
    }
    st->files = st->fids = static_cast<int>(keep.size());
    if (!keep.empty()) {
      st->t_start_sec = static_cast<int>(keep.front()->first_time.timeup);
      st->t_stop_sec = static_cast<int>(keep.back()->last_time.timeup);
    }
    st->data_loc = 1;
    finish_reply(job, "Ok");
    return true;
  }

  // Events: walk every kept file.
  const int scan = rq->scan_mode & 0xF;
  const int jump = GET_EVENT_JUMP(rq->scan_mode);
  long nth = 0;
  std::vector<char> frame;
  for (const DaqSimRun* r : keep) {
    const std::string path = job->data_dir + "/" + r->file;
    DaqSimFrameReader rd;
    if (rd.open(path.c_str())) {
      list_add(&st->nf_file_list, r->file);
      continue;
    }
    const int idx = static_cast<int>(job->run_files.size());
    job->run_files.push_back(path);
    long off = 0;
    int got = 0, k;
    while ((k = rd.next(&frame, &off)) == 1) {
      kor5_eventheader h;
      if (reinterpret_cast<const uint32_t*>(frame.data())[0] == KOR5_SLOW_PATTERN) {
        auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(frame.data());
        uint32_t ts = kor5_slow_block_get_first_time_s(sl);
        if (!job->want_slow || (by_time && (ts < t0 || ts >= t1))) continue;
        job->sels.push_back(Sel{idx, off, static_cast<uint32_t>(frame.size()),
                                kor5_slow_block_get_first_evid(sl), true});
        continue;
      }
      memcpy(&h, frame.data(), sizeof h);
      if (by_time && (h.event_time.timeup < t0 || h.event_time.timeup >= t1)) continue;
      const int ev_scan = static_cast<int>((h.event_number % 1000) / 10) % 10 + 1;
      if (scan != KOR5_DAQ_SCANM_NONE && scan != KOR5_DAQ_SCANM_ALL && ev_scan != scan) continue;
      bool wanted = job->all_channels;
      int w =
          daq_sim_walk_blocks(frame.data(), frame.size(),
                              [&](const kor5_serv_block_subhead_2010* sub, const char*, size_t) {
                                const std::string n = chname(sub);
                                if (job->blocks.count(n)) wanted = true;
                                for (const auto& u : job->upd_block)
                                  if (u.second == n) wanted = true;
                                return !wanted;
                              });
      if (w < 0) return fail(job, "ERROR: bad data file %s", r->file.c_str());
      if (!wanted) continue;
      if (jump > 1 && (nth++ % jump) != 0) continue;
      job->sels.push_back(
          Sel{idx, off, static_cast<uint32_t>(frame.size()), h.event_number, false});
      // The span of everything selected, over every run kept.
      const int et = static_cast<int>(h.event_time.timeup);
      if (st->events == 0 || et < st->t_start_sec) st->t_start_sec = et;
      if (st->events == 0 || et > st->t_stop_sec) st->t_stop_sec = et;
      got++;
      st->events++;
    }
    if (k < 0) return fail(job, "ERROR: bad data file %s", r->file.c_str());
    if (got > 0) {
      list_add(&st->file_list, path);
      st->files++;
    }
  }
  st->fids = st->files;
  st->data_loc = 1;
  if (st->events == 0) return fail(job, "ERROR: no data in the requested range");
  if (rq->req_type == KOR5_DAQ_REQ_DATA) {
    if (job->sps.Listen(cfg.host.c_str(), 0) != 0)
      return fail(job, "ERROR: cannot open a stream port");
    job->rep.port = job->sps.port();
    snprintf(job->rep.host, sizeof job->rep.host, "%s", cfg.host.c_str());
  }
  finish_reply(job, "Ok");
  return true;
}

// Sleeps `us` microseconds unless the simulator stops; false when stopping.
bool DaqSimImpl::sleep_us(int us) {
  std::unique_lock<std::mutex> l(mu);
  cv.wait_for(l, std::chrono::microseconds(us), [this] { return stopping.load(); });
  return !stopping.load();
}

// The frame to send for one selected event: the whole event when every
// channel was asked for without parameters, else a new event holding the
// requested blocks, with waveform parameters applied. False when the event
// is malformed.
bool DaqSimImpl::build_event(DaqSimJob* job, const std::vector<char>& frame, Kor5EventBuilder* b,
                             const std::vector<char>** out) {
  bool any_prm = false;
  for (const auto& p : job->prms)
    if (slices(p.second)) any_prm = true;
  if (job->all_channels && !any_prm) {
    *out = &frame;
    return true;
  }
  kor5_eventheader h;
  kor5_serv_block_head_2010 sbh;
  memcpy(&h, frame.data(), sizeof h);
  memcpy(&sbh, frame.data() + KOR5_EVHEAD_SIZE, sizeof sbh);
  sbh.server[sizeof sbh.server - 1] = '\0';
  b->begin(h.event_number, h.event_time, h.event_type, sbh.server);
  int w = daq_sim_walk_blocks(
      frame.data(), frame.size(),
      [&](const kor5_serv_block_subhead_2010* sub, const char* payload, size_t plen) {
        const std::string n = chname(sub);
        int32_t bt, dev;
        kor5_split_type_word(sub->dtype, &bt, &dev);
        const int devtype = dev == bt ? 0 : dev;
        if (bt == KOR5_UPD_BLOCK_2010) {
          bool whole = job->all_channels || job->blocks.count(n) != 0;
          std::vector<Kor5UpdEntry> keep;
          const int nu =
              get_number_of_upd_channels_2010(const_cast<kor5_serv_block_subhead_2010*>(sub));
          for (int i = 0; !whole && i < nu; i++) {
            char* name = nullptr;
            int status = 0;
            time_t tm = 0;
            float value = 0;
            if (get_update_params(const_cast<kor5_serv_block_subhead_2010*>(sub), i, &name, &status,
                                  &tm, &value) ||
                name == nullptr)
              continue;
            if (job->upd_values.count(name)) keep.push_back(Kor5UpdEntry{name, status, tm, value});
          }
          if (whole)
            b->add_block(n.c_str(), sub->dtype, payload, static_cast<int>(plen), sub->error);
          else if (!keep.empty())
            b->add_update(n.c_str(), keep, devtype);
          return true;
        }
        if (!job->all_channels && job->blocks.count(n) == 0) return true;
        auto pi = job->prms.find(n);
        const bool sliced = pi != job->prms.end() && slices(pi->second) &&
                            (bt == KOR5_BLOCK_FLOAT_WF || bt == KOR5_BLOCK_INT_ARRAY);
        EqData* ed = nullptr;
        if (sliced &&
            kor5_daq_to_eqdata(nullptr, &sbh, const_cast<kor5_serv_block_subhead_2010*>(sub), &ed,
                               1) == 0 &&
            ed != nullptr) {
          const kor5_chan_prms& p = pi->second;
          const int len = ed->length();
          const int start = p.start >= 0 ? p.start : 0;
          const int inc = p.inc > 0 ? p.inc : 1;
          // The samples start, start + inc, ... below len, counted without
          // forming start + inc (inc comes from the request).
          int count = start < len ? 1 + (len - start - 1) / inc : 0;
          if (p.length >= 0 && p.length < count) count = p.length;
          if (bt == KOR5_BLOCK_FLOAT_WF) {
            std::vector<float> v;
            for (int i = 0; i < count; i++) v.push_back(ed->get_float(start + i * inc));
            b->add_float_waveform(n.c_str(), v.data(), count, devtype, sub->error);
          } else {
            std::vector<int> v;
            for (int i = 0; i < count; i++) v.push_back(ed->get_int(start + i * inc));
            b->add_int_array(n.c_str(), v.data(), count, devtype, sub->error);
          }
          delete ed;
          return true;
        }
        delete ed;
        b->add_block(n.c_str(), sub->dtype, payload, static_cast<int>(plen), sub->error);
        return true;
      });
  if (w < 0) return false;
  *out = &b->finish();
  return true;
}

// A frame as a peer of the other byte order would send it: the words of
// its event or slow-block header byte-reversed, in a copy.
static const std::vector<char>* other_order_frame(const void* p, size_t n, std::vector<char>* out) {
  out->assign(static_cast<const char*>(p), static_cast<const char*>(p) + n);
  uint32_t pattern = 0;
  if (n >= 4) memcpy(&pattern, out->data(), 4);
  size_t head = pattern == KOR5_SLOW_PATTERN ? sizeof(kor5_daq_slow_data_header) : KOR5_EVHEAD_SIZE;
  for (size_t off = 0; off + 4 <= head && off + 4 <= n; off += 4) {
    uint32_t w;
    memcpy(&w, out->data() + off, 4);
    w = __builtin_bswap32(w);
    memcpy(out->data() + off, &w, 4);
  }
  return out;
}

// Serves the job's one client: the selected frames in order, with flow
// control, then the end marker.
void DaqSimImpl::stream(DaqSimJob* job) {
  const bool other_order = cfg.other_order;
  job->sps.set_swap(other_order);
  std::vector<char> reversed;
  auto send = [&](const void* p, size_t n) {
    if (!other_order) return job->sps.Send(p, n);
    const std::vector<char>* f = other_order_frame(p, n, &reversed);
    return job->sps.Send(f->data(), f->size());
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.accept_timeout_ms);
  for (;;) {
    if (stopping.load()) return;
    if (job->sps.Accept(kSelInterval) == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      if (cfg.verbose) af_diag_printf("daq-sim: job %d: no client came for the stream\n", job->num);
      return;
    }
  }
  c_streams++;
  const bool hnds = job->rep.request.comm_mode == KOR5_DAQ_COMM_HNDS;
  std::vector<DaqSimFrameReader> readers(job->run_files.size());
  std::vector<bool> opened(job->run_files.size(), false);
  Kor5EventBuilder b;
  Kor5SlowBuilder sb;
  std::vector<char> frame;
  size_t next = 0;     // index of the next selection to send
  size_t sent_to = 0;  // every selection below this has been sent once
  bool paused = false;
  bool awaiting = false;  // handshake: READY of event `awaited` not yet in
  uint32_t awaited = 0;
  auto ready_by = std::chrono::steady_clock::now();
  // A paused client sends wait messages while it stays paused; one that
  // falls silent would otherwise hold its job slot for good.
  auto pause_by = ready_by;
  int sent_events = 0;
  int end_status = DAQ_SIM_END_OF_DATA;
  // Frames go out as a real server sends them: what is ready in blocks of
  // about kBatchBytes, one system call each, so that the client, not this
  // loop, sets the pace. Client messages are read between blocks; a block
  // once made always goes out whole, so that a resume never skips a frame
  // that was counted as sent. Handshake mode and a slowed stream send each
  // event at once, and large frames go out on their own.
  constexpr size_t kBatchBytes = 64 * 1024;
  std::vector<char> batch;
  batch.reserve(kBatchBytes * 2);
  auto append = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    if (other_order) {
      const std::vector<char>* f = other_order_frame(p, n, &reversed);
      c = f->data();
    }
    batch.insert(batch.end(), c, c + n);
  };
  // When every channel is asked for as it is stored, the frames go out as
  // they lie in the file: a span of consecutive frames of one run is sent
  // from the file in one call, with no copy through this loop.
  bool any_prm = false;
  for (const auto& p : job->prms)
    if (slices(p.second)) any_prm = true;
  const bool as_stored = job->all_channels && !any_prm && !other_order;
  size_t span_run = 0;
  long span_off = 0, span_end = 0;
  auto flush = [&] {
    if (span_end > span_off) {
      const int fd = readers[span_run].fd();
      const long off = span_off, n = span_end - span_off;
      span_off = span_end = 0;
      if (job->sps.SendFile(fd, off, static_cast<size_t>(n)) != 0) return false;
    }
    if (batch.empty()) return true;
    const bool ok = job->sps.SendFrames(batch.data(), batch.size()) == 0;
    batch.clear();
    return ok;
  };

  // Handles one client message; false when the client has gone or ended.
  auto handle = [&](const kor5_eventheader& m) {
    const int32_t ev = static_cast<int32_t>(m.event_number);
    if (ev == -2) return false;
    if (ev == -1) {
      c_pauses++;
      paused = true;
      pause_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.ready_timeout_ms);
      return true;
    }
    if (ev < 0) return true;
    if (paused) {
      // Events sent after the one named were already on their way and
      // reach the client after it resumes: going back would send them twice.
      c_resumes++;
      paused = false;
      size_t at = sent_to;
      for (size_t i = 0; i < job->sels.size(); i++)
        if (!job->sels[i].slow && job->sels[i].evnum == static_cast<uint32_t>(ev)) {
          at = i + 1;
          break;
        }
      next = std::max(at, sent_to);
    } else if (hnds) {
      c_ready++;
      if (static_cast<uint32_t>(ev) >= awaited) awaiting = false;
    }
    return true;
  };

  bool gone = false;
  for (;;) {
    if (stopping.load()) return;
    // Client messages: a poll before each block, a wait while paused or
    // while the READY of the last event is due.
    for (; batch.empty() && span_end == span_off;) {
      const bool must_wait = paused || awaiting;
      kor5_eventheader m;
      int r = job->sps.Receive(&m, must_wait ? kSelInterval : 0);
      if (r == SP_NOTHING) {
        if (!must_wait || stopping.load()) break;
        if (std::chrono::steady_clock::now() > (paused ? pause_by : ready_by)) {
          if (cfg.verbose)
            af_diag_printf("daq-sim: job %d: %s\n", job->num,
                           paused ? "the paused client fell silent" : "no READY came");
          gone = true;
          break;
        }
        continue;
      }
      if (r != 0 || !handle(m)) {
        gone = true;
        break;
      }
    }
    if (gone || stopping.load()) break;
    // The end follows the READY of the last event in handshake mode.
    if (next >= job->sels.size()) {
      if (!awaiting) break;
      continue;
    }
    if (slow_us.load() > 0 && !sleep_us(slow_us.load())) return;
    const int lie = lie_after.load();
    if (lie >= 0 && sent_events >= lie) {
      if (!flush()) return;
      kor5_eventheader bad;
      memset(&bad, 0, sizeof bad);
      bad.pattern = KOR5_EVENT_PATTERN;
      bad.event_length = 0x7FFFFFF0u;  // longer than any frame bound
      bad.event_number = 0;
      job->sps.SendRaw(&bad, sizeof bad);
      return;
    }
    const int hold = hold_after.load();
    if (hold >= 0 && sent_events >= hold) {
      if (!flush()) return;
      // The stream stays open and silent, as a server that hangs would.
      while (sleep_us(1000000)) {
      }
      return;
    }
    const int stop_n = stop_after.load();
    if (stop_n >= 0 && sent_events >= stop_n) {
      if (!flush()) return;
      kor5_eventheader m;
      while (job->sps.Receive(&m, 0) == 0) {
      }
      job->sps.CloseClient();
      return;
    }
    const Sel& s = job->sels[next];
    if (!opened[s.run]) {
      if (readers[s.run].open(job->run_files[s.run].c_str())) {
        end_status = DAQ_SIM_END_BAD_FORMAT;
        break;
      }
      opened[s.run] = true;
    }
    if (as_stored) {
      if (span_end > span_off && (span_run != static_cast<size_t>(s.run) || span_end != s.off) &&
          !flush())
        return;
      if (span_end == span_off) {
        span_run = static_cast<size_t>(s.run);
        span_off = span_end = s.off;
      }
      span_end += static_cast<long>(s.len);
    } else {
      if (readers[s.run].read_at(s.off, s.len, &frame)) {
        end_status = DAQ_SIM_END_BAD_FORMAT;
        break;
      }
      const std::vector<char>* out = &frame;
      if (s.slow && !job->all_channels) {
        // Only the requested values of the block.
        auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(frame.data());
        sb.begin();
        const int ne = kor5_slow_block_get_entries(sl);
        for (int i = 0; i < ne; i++) {
          Kor5SlowEntry en;
          const char* name = nullptr;
          if (kor5_slow_block_get_entry(sl, i, &name, &en.time, &en.evid, &en.value)) continue;
          en.name = name;
          if (job->slow_values.count(en.name)) sb.add(en);
        }
        out = &sb.finish();
      }
      if (!s.slow && !build_event(job, frame, &b, &out)) {
        end_status = DAQ_SIM_END_BAD_FORMAT;
        break;
      }
      if (out->size() >= kBatchBytes) {
        if (!flush() || send(out->data(), out->size()) != 0) return;
      } else {
        append(out->data(), out->size());
      }
    }
    if (s.slow) {
      c_slow++;
    } else {
      c_events++;
      sent_events++;
      if (hnds) {
        awaiting = true;
        awaited = s.evnum;
        ready_by =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.ready_timeout_ms);
      }
    }
    next++;
    sent_to = std::max(sent_to, next);
    if ((batch.size() >= kBatchBytes || span_end - span_off >= static_cast<long>(kBatchBytes) ||
         awaiting || slow_us.load() > 0) &&
        !flush())
      return;
  }
  if (gone) return;
  kor5_eventheader end;
  memset(&end, 0, sizeof end);
  end.pattern = KOR5_EVENT_PATTERN;
  end.event_length = KOR5_EVHEAD_SIZE;
  end.event_number = static_cast<uint32_t>(end_status);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  end.event_time.timeup = static_cast<uint32_t>(now.tv_sec);
  end.event_time.timelow = static_cast<uint32_t>(now.tv_nsec / 1000);
  append(&end, sizeof end);
  if (!flush()) return;
  c_ends++;
  // Let the client read everything and close first: closing with its
  // messages unread would reset the connection under data it has not read.
  const auto drain_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stopping.load() && std::chrono::steady_clock::now() < drain_by) {
    kor5_eventheader m;
    int r = job->sps.Receive(&m, kSelInterval);
    if (r != 0 && r != SP_NOTHING) break;
  }
}

// ------------------------------------------------------------------ DaqSim

DaqSim::DaqSim() : d_(new DaqSimImpl) {}

DaqSim::~DaqSim() {
  stop();
  delete d_;
}

bool DaqSim::start(const DaqSimConfig& cfg) {
  if (d_->started) return true;
  d_->cfg = cfg;
  d_->root = real_path(cfg.dir);
  d_->busy = cfg.busy;
  d_->error = cfg.error;
  d_->processing = cfg.processing;
  d_->slow_us = cfg.slow_us;
  d_->stop_after = cfg.stop_after;
  d_->lie_after = cfg.lie_after;
  d_->hold_after = cfg.hold_after;
  if (!is_dir(cfg.dir + "/catalog")) {
    af_diag_printf("daq-sim: %s/catalog is not a directory (generate a data set first)\n",
                   cfg.dir.c_str());
    return true;
  }
  if (cfg.devices.empty()) {
    af_diag_printf("daq-sim: no device to serve\n");
    return true;
  }
  if (d_->eq.bind(cfg.host.c_str(), cfg.port)) {
    af_diag_printf("daq-sim: cannot bind %s:%d\n", cfg.host.c_str(), cfg.port);
    return true;
  }
  DaqSimImpl* impl = d_;
  for (const std::string& dev : cfg.devices) {
    d_->eq.add_property(
        cfg.facility.c_str(), dev.c_str(), "DAQ.REQ", false,
        [impl](int, const EqAdr&, const EqData& src, EqData* dst) { impl->on_request(src, dst); });
    d_->eq.add_property(
        cfg.facility.c_str(), dev.c_str(), "DAQ.REP", true,
        [impl](int, const EqAdr& adr, const EqData&, EqData* dst) { impl->on_reply(adr, dst); });
  }
  d_->xml_held = !kor5_xml_platform_hold();
  if (d_->eq.start()) {
    af_diag_printf("daq-sim: cannot start the control server\n");
    d_->release_xml();
    return true;
  }
  d_->started = true;
  return false;
}

void DaqSim::stop() {
  if (!d_->started) return;
  d_->eq.stop();
  {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->stopping = true;
  }
  d_->cv.notify_all();
  std::map<int, std::unique_ptr<DaqSimJob>> jobs;
  {
    std::lock_guard<std::mutex> g(d_->mu);
    jobs.swap(d_->jobs);
  }
  for (auto& j : jobs)
    if (j.second->th.joinable()) j.second->th.join();
  jobs.clear();
  d_->release_xml();
  d_->started = false;
  d_->stopping = false;
}

int DaqSim::port() const { return d_->started ? d_->eq.port() : 0; }

std::string DaqSim::eq_names() const {
  std::string s;
  for (const std::string& dev : d_->cfg.devices) {
    if (!s.empty()) s += ";";
    s += d_->cfg.facility + "/" + dev + "=" + d_->cfg.host + ":" + std::to_string(port());
  }
  return s;
}

std::string DaqSim::server_list() const {
  std::string s;
  for (const std::string& dev : d_->cfg.devices) {
    if (!s.empty()) s += ":";
    s += d_->cfg.facility + "/" + dev + "/" + d_->cfg.location + "/";
  }
  return s;
}

void DaqSim::set_busy(bool on) { d_->busy = on; }
void DaqSim::set_error(bool on) { d_->error = on; }
void DaqSim::set_processing(int n) { d_->processing = n; }
void DaqSim::set_slow_us(int us) { d_->slow_us = us; }
void DaqSim::set_stop_after(int n) { d_->stop_after = n; }
void DaqSim::set_lie_after(int n) { d_->lie_after = n; }

DaqSimCounters DaqSim::counters() const {
  DaqSimCounters c;
  c.requests = d_->c_requests;
  c.busy = d_->c_busy;
  c.errors = d_->c_errors;
  c.reply_reads = d_->c_reads;
  c.streams = d_->c_streams;
  c.events_sent = d_->c_events;
  c.slow_sent = d_->c_slow;
  c.ready_received = d_->c_ready;
  c.pauses = d_->c_pauses;
  c.resumes = d_->c_resumes;
  c.ends = d_->c_ends;
  return c;
}

int DaqSim::jobs_in_work() const {
  std::lock_guard<std::mutex> g(d_->mu);
  return d_->in_work_locked();
}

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
  bool select_dirs(DaqSimJob* job, std::string* catfile);
  bool select_events(DaqSimJob* job, const std::vector<const DaqSimRun*>& keep);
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

namespace {

// The range a request asks for, beside its file list.
struct Range {
  bool by_run, by_time;
  uint32_t t0, t1;  // seconds, [t0, t1)
};

Range request_range(const daq_server_request& rq) {
  return Range{rq.run_first >= 1, rq.t_start[0] != '\0',
               static_cast<uint32_t>(std::max(0, rq.t_start_sec)),
               static_cast<uint32_t>(std::max(0, rq.t_stop_sec))};
}

// Notes which requested names the catalog records (blocks, update values,
// slow values) with their parameters; the others go to the reply's list of
// channels not found. Returns the number of names found.
int select_channels(DaqSimJob* job, const DaqSimCatalog& cat) {
  const daq_server_request& rq = job->rep.request;
  job->all_channels = rq.chan_list.empty();
  int found = 0;
  for (const daq_channel_entry* e : rq.chan_list) {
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
      list_add(&job->rep.stat.nf_chan_list, n);
    }
  }
  if (job->all_channels) job->want_slow = true;
  return found;
}

// A new channel description of `name` with the fields every kind shares.
chan_descr_2010* new_descr(const std::string& name, int type, const char* type_name, int length,
                           const DaqSimChannel& c) {
  chan_descr_2010* d = new chan_descr_2010();
  snprintf(d->name, sizeof d->name, "%s", name.c_str());
  d->dtype = type;
  d->devtype = type;
  snprintf(d->type_name, sizeof d->type_name, "%s", type_name);
  d->length = length;
  snprintf(d->units, sizeof d->units, "%s", c.units.c_str());
  snprintf(d->descr, sizeof d->descr, "%s", c.descr.c_str());
  return d;
}

// The channel list's descriptions: the selected blocks with their named
// bits, then the slow values.
void describe_channels(DaqSimJob* job, const DaqSimCatalog& cat) {
  for (const DaqSimChannel& c : cat.chans) {
    if (!job->all_channels && job->blocks.count(c.name) == 0) continue;
    chan_descr_2010* d = new_descr(c.name, c.block_type, c.type_name.c_str(), c.length, c);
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
    job->descr.push_back(new_descr(s.name, KOR5_UPD_BLOCK_2010, "slow", 1, s));
  }
}

// The runs of the catalog the request's file list names (every run when it
// names none); the names that match no readable file go to the reply's list
// of files not found.
std::vector<const DaqSimRun*> named_runs(DaqSimJob* job, const DaqSimCatalog& cat) {
  const daq_server_request& rq = job->rep.request;
  std::vector<const DaqSimRun*> runs;
  if (rq.file_list.empty()) {
    for (const DaqSimRun& r : cat.runs) runs.push_back(&r);
    return runs;
  }
  for (const char* f : rq.file_list) {
    const DaqSimRun* hit = nullptr;
    for (const DaqSimRun& r : cat.runs)
      if (r.file == f || r.file == base_name(f) || job->data_dir + "/" + r.file == f) hit = &r;
    if (hit == nullptr || !is_file(job->data_dir + "/" + hit->file)) {
      list_add(&job->rep.stat.nf_file_list, f);
    } else if (std::find(runs.begin(), runs.end(), hit) == runs.end()) {
      runs.push_back(hit);
    }
  }
  return runs;
}

// Of `runs`, those that overlap the request's run and time ranges.
std::vector<const DaqSimRun*> runs_in_range(const std::vector<const DaqSimRun*>& runs,
                                            const daq_server_request& rq) {
  const Range rg = request_range(rq);
  std::vector<const DaqSimRun*> keep;
  for (const DaqSimRun* r : runs) {
    if (rg.by_run && (r->run < rq.run_first || r->run > rq.run_last)) continue;
    if (rg.by_time && (r->last_time.timeup < rg.t0 || r->first_time.timeup >= rg.t1)) continue;
    keep.push_back(r);
  }
  return keep;
}

// The statistics of a channel-list request: the kept runs' files, events
// and time span, from the catalog alone.
void count_runs(DaqSimJob* job, const std::vector<const DaqSimRun*>& keep) {
  daq_server_stat* st = &job->rep.stat;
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
}

// Selects a slow block frame at `off` of run `idx` when the request wants
// slow values in its time range.
void select_slow(DaqSimJob* job, std::vector<char>& frame, long off, int idx, const Range& rg) {
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(frame.data());
  const uint32_t ts = kor5_slow_block_get_first_time_s(sl);
  if (!job->want_slow || (rg.by_time && (ts < rg.t0 || ts >= rg.t1))) return;
  job->sels.push_back(
      Sel{idx, off, static_cast<uint32_t>(frame.size()), kor5_slow_block_get_first_evid(sl), true});
}

// True when the event holds a requested block or the block of a requested
// update value (always with every channel asked for); -1 when it is
// malformed.
int holds_requested(const DaqSimJob& job, const std::vector<char>& frame) {
  bool wanted = job.all_channels;
  const int w =
      daq_sim_walk_blocks(frame.data(), frame.size(),
                          [&](const kor5_serv_block_subhead_2010* sub, const char*, size_t) {
                            const std::string n = chname(sub);
                            if (job.blocks.count(n)) wanted = true;
                            for (const auto& u : job.upd_block)
                              if (u.second == n) wanted = true;
                            return !wanted;
                          });
  return w < 0 ? -1 : wanted ? 1 : 0;
}

// Selects the event frame at `off` of run `idx` when it is in the time
// range, of the scan asked for, holds what is asked for and is not jumped
// over (`nth` counts the events that could be, across runs), and adds it
// to the reply's statistics. 1: selected, 0: not, -1: malformed.
int select_event(DaqSimJob* job, const std::vector<char>& frame, long off, int idx, const Range& rg,
                 long* nth) {
  const daq_server_request& rq = job->rep.request;
  daq_server_stat* st = &job->rep.stat;
  kor5_eventheader h;
  memcpy(&h, frame.data(), sizeof h);
  if (rg.by_time && (h.event_time.timeup < rg.t0 || h.event_time.timeup >= rg.t1)) return 0;
  const int scan = rq.scan_mode & 0xF;
  const int ev_scan = static_cast<int>((h.event_number % 1000) / 10) % 10 + 1;
  if (scan != KOR5_DAQ_SCANM_NONE && scan != KOR5_DAQ_SCANM_ALL && ev_scan != scan) return 0;
  const int wanted = holds_requested(*job, frame);
  if (wanted <= 0) return wanted;
  const int jump = GET_EVENT_JUMP(rq.scan_mode);
  if (jump > 1 && ((*nth)++ % jump) != 0) return 0;
  job->sels.push_back(Sel{idx, off, static_cast<uint32_t>(frame.size()), h.event_number, false});
  // The span of everything selected, over every run kept.
  const int et = static_cast<int>(h.event_time.timeup);
  if (st->events == 0 || et < st->t_start_sec) st->t_start_sec = et;
  if (st->events == 0 || et > st->t_stop_sec) st->t_stop_sec = et;
  st->events++;
  return 1;
}

}  // namespace

// Selects the data of the job's request and publishes the full reply. True
// when a stream is to follow (or the reply is a channel list/statistics).
bool DaqSimImpl::select(DaqSimJob* job) {
  daq_server_request* rq = &job->rep.request;
  if (error.load()) return fail(job, "ERROR: simulated server failure");
  int v = validate_daq_request(rq, false);
  if (v != 0) return fail(job, "ERROR: bad request or range (check code %d)", v);
  if (!is_plain_name(rq->exp)) return fail(job, "ERROR: unknown experiment '%s'", rq->exp);
  std::string catfile;
  if (!select_dirs(job, &catfile)) return false;
  DaqSimCatalog cat;
  int bad = 0;
  const int cr = daq_sim_read_catalog(catfile.c_str(), &cat, &bad);
  if (cr == -1) return fail(job, "ERROR: unknown experiment '%s'", rq->exp);
  if (cr != 0) return fail(job, "ERROR: catalog %s.cat line %d is malformed", rq->exp, bad);
  const int found = select_channels(job, cat);
  if (rq->req_type == KOR5_DAQ_REQ_CHAN_LIST) describe_channels(job, cat);
  if (!job->all_channels && found == 0)
    return fail(job, "ERROR: none of the requested channels is recorded");
  const std::vector<const DaqSimRun*> runs = named_runs(job, cat);
  if (runs.empty() && !rq->file_list.empty())
    return fail(job, "ERROR: none of the requested files exists");
  const std::vector<const DaqSimRun*> keep = runs_in_range(runs, *rq);
  if (rq->req_type == KOR5_DAQ_REQ_CHAN_LIST) {
    count_runs(job, keep);
    finish_reply(job, "Ok");
    return true;
  }
  if (!select_events(job, keep)) return false;
  if (rq->req_type == KOR5_DAQ_REQ_DATA) {
    if (job->sps.Listen(cfg.host.c_str(), 0) != 0)
      return fail(job, "ERROR: cannot open a stream port");
    job->rep.port = job->sps.port();
    snprintf(job->rep.host, sizeof job->rep.host, "%s", cfg.host.c_str());
  }
  finish_reply(job, "Ok");
  return true;
}

// The catalog file (in *catfile) and data directory of the request's
// experiment: the request's when they hold it, else the simulator's own (a
// client that names none still sends its own default catalog directory,
// which need not exist here). A request's directory is served only below
// the data root, so that a client cannot make the server read files
// elsewhere; the reply names no server path. False when refused.
bool DaqSimImpl::select_dirs(DaqSimJob* job, std::string* catfile) {
  const daq_server_request& rq = job->rep.request;
  const std::string exp = rq.exp;
  *catfile = cfg.dir + "/catalog/" + exp + ".cat";
  job->data_dir = cfg.dir + "/data/" + exp;
  if (rq.cdir[0] != '\0') {
    const std::string f = real_path(std::string(rq.cdir) + "/" + exp + ".cat");
    if (is_file(f)) {
      if (!is_below(f, root)) return fail(job, "ERROR: the catalog directory is not served here");
      *catfile = f;
    }
  }
  if (rq.ddir[0] != '\0') {
    const std::string d = real_path(std::string(rq.ddir) + "/" + exp);
    if (is_dir(d)) {
      if (!is_below(d, root)) return fail(job, "ERROR: the data directory is not served here");
      job->data_dir = d;
    }
  }
  return true;
}

// Walks every kept run's file and selects its frames; the reply's file
// list names the files that gave events. False when refused.
bool DaqSimImpl::select_events(DaqSimJob* job, const std::vector<const DaqSimRun*>& keep) {
  daq_server_stat* st = &job->rep.stat;
  const Range rg = request_range(job->rep.request);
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
      if (reinterpret_cast<const uint32_t*>(frame.data())[0] == KOR5_SLOW_PATTERN) {
        select_slow(job, frame, off, idx, rg);
        continue;
      }
      const int s = select_event(job, frame, off, idx, rg, &nth);
      if (s < 0) return fail(job, "ERROR: bad data file %s", r->file.c_str());
      got += s;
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
  return true;
}

// Sleeps `us` microseconds unless the simulator stops; false when stopping.
bool DaqSimImpl::sleep_us(int us) {
  std::unique_lock<std::mutex> l(mu);
  cv.wait_for(l, std::chrono::microseconds(us), [this] { return stopping.load(); });
  return !stopping.load();
}

namespace {

// True when some channel's parameters ask for a cut of its samples.
bool any_slices(const DaqSimJob& job) {
  bool any = false;
  for (const auto& p : job.prms)
    if (slices(p.second)) any = true;
  return any;
}

// Adds what the request wants of an update block: the whole block when it
// is asked for by name (or every channel is), else only the requested
// values, if any.
void add_update(const DaqSimJob& job, const kor5_serv_block_subhead_2010* sub, const char* payload,
                size_t plen, const std::string& n, int devtype, Kor5EventBuilder* b) {
  auto* s = const_cast<kor5_serv_block_subhead_2010*>(sub);
  if (job.all_channels || job.blocks.count(n) != 0) {
    b->add_block(n.c_str(), sub->dtype, payload, static_cast<int>(plen), sub->error);
    return;
  }
  std::vector<Kor5UpdEntry> keep;
  const int nu = get_number_of_upd_channels_2010(s);
  for (int i = 0; i < nu; i++) {
    char* name = nullptr;
    int status = 0;
    time_t tm = 0;
    float value = 0;
    if (get_update_params(s, i, &name, &status, &tm, &value) || name == nullptr) continue;
    if (job.upd_values.count(name)) keep.push_back(Kor5UpdEntry{name, status, tm, value});
  }
  if (!keep.empty()) b->add_update(n.c_str(), keep, devtype);
}

// Adds the cut that the block's parameters ask for, when it is a float
// waveform or int array whose parameters cut it. False when it is not one
// to cut (or cannot be read): it then goes as it is.
bool add_cut(const DaqSimJob& job, kor5_serv_block_head_2010* sbh,
             const kor5_serv_block_subhead_2010* sub, int bt, int devtype, const std::string& n,
             Kor5EventBuilder* b) {
  auto pi = job.prms.find(n);
  if (pi == job.prms.end() || !slices(pi->second) ||
      (bt != KOR5_BLOCK_FLOAT_WF && bt != KOR5_BLOCK_INT_ARRAY))
    return false;
  EqData* ed = nullptr;
  if (kor5_daq_to_eqdata(nullptr, sbh, const_cast<kor5_serv_block_subhead_2010*>(sub), &ed, 1) !=
          0 ||
      ed == nullptr) {
    delete ed;
    return false;
  }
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

}  // namespace

// The frame to send for one selected event: the whole event when every
// channel was asked for without parameters, else a new event holding the
// requested blocks, with waveform parameters applied. False when the event
// is malformed.
bool DaqSimImpl::build_event(DaqSimJob* job, const std::vector<char>& frame, Kor5EventBuilder* b,
                             const std::vector<char>** out) {
  if (job->all_channels && !any_slices(*job)) {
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
          add_update(*job, sub, payload, plen, n, devtype, b);
        } else if ((job->all_channels || job->blocks.count(n) != 0) &&
                   !add_cut(*job, &sbh, sub, bt, devtype, n, b)) {
          b->add_block(n.c_str(), sub->dtype, payload, static_cast<int>(plen), sub->error);
        }
        return true;
      });
  if (w < 0) return false;
  *out = &b->finish();
  return true;
}

namespace {

// A frame as a peer of the other byte order would send it: the words of
// its event or slow-block header byte-reversed, in a copy.
const std::vector<char>* other_order_frame(const void* p, size_t n, std::vector<char>* out) {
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

}  // namespace

// Serves the job's one client: the selected frames in order, with flow
// control, then the end marker. Job thread only.
//
// Frames go out as a real server sends them: what is ready in blocks of
// about kBatchBytes, one system call each, so that the client, not this
// loop, sets the pace. Client messages are read between blocks; a block
// once made always goes out whole, so that a resume never skips a frame
// that was counted as sent. Handshake mode and a slowed stream send each
// event at once, and large frames go out on their own.
class DaqSimStream {
 public:
  DaqSimStream(DaqSimImpl* sim, DaqSimJob* job);
  void run();

 private:
  static constexpr size_t kBatchBytes = 64 * 1024;
  // How sending one selection went.
  enum Step { kSent, kLost, kBadFile };

  bool accept();
  bool pump();
  bool handle(const kor5_eventheader& m);
  bool fault_taken();
  Step send_next();
  bool queue_stored(const Sel& s);
  Step queue_built(const Sel& s);
  const std::vector<char>* requested_slow_values();
  void count_sent(const Sel& s);
  bool send_end(int status);
  void drain();
  int send(const void* p, size_t n);
  void append(const void* p, size_t n);
  bool flush();

  DaqSimImpl* const sim_;
  DaqSimJob* const job_;
  const bool other_order_;
  const bool hnds_;
  // When every channel is asked for as it is stored, the frames go out as
  // they lie in the file: a span of consecutive frames of one run is sent
  // from the file in one call, with no copy through this loop.
  const bool as_stored_;
  std::vector<DaqSimFrameReader> readers_;
  std::vector<bool> opened_;
  Kor5EventBuilder b_;
  Kor5SlowBuilder sb_;
  std::vector<char> frame_;
  std::vector<char> reversed_;
  std::vector<char> batch_;
  size_t span_run_ = 0;
  long span_off_ = 0, span_end_ = 0;
  size_t next_ = 0;     // index of the next selection to send
  size_t sent_to_ = 0;  // every selection below this has been sent once
  bool paused_ = false;
  bool awaiting_ = false;  // handshake: READY of event `awaited_` not yet in
  uint32_t awaited_ = 0;
  std::chrono::steady_clock::time_point ready_by_;
  // A paused client sends wait messages while it stays paused; one that
  // falls silent would otherwise hold its job slot for good.
  std::chrono::steady_clock::time_point pause_by_;
  int sent_events_ = 0;
};

DaqSimStream::DaqSimStream(DaqSimImpl* sim, DaqSimJob* job)
    : sim_(sim),
      job_(job),
      other_order_(sim->cfg.other_order),
      hnds_(job->rep.request.comm_mode == KOR5_DAQ_COMM_HNDS),
      as_stored_(job->all_channels && !any_slices(*job) && !other_order_),
      readers_(job->run_files.size()),
      opened_(job->run_files.size(), false),
      ready_by_(std::chrono::steady_clock::now()),
      pause_by_(ready_by_) {
  batch_.reserve(kBatchBytes * 2);
}

void DaqSimStream::run() {
  job_->sps.set_swap(other_order_);
  if (!accept()) return;
  sim_->c_streams++;
  int end_status = DAQ_SIM_END_OF_DATA;
  for (;;) {
    if (sim_->stopping.load()) return;
    if (!pump()) return;
    if (sim_->stopping.load()) break;
    // The end follows the READY of the last event in handshake mode.
    if (next_ >= job_->sels.size()) {
      if (!awaiting_) break;
      continue;
    }
    if (sim_->slow_us.load() > 0 && !sim_->sleep_us(sim_->slow_us.load())) return;
    if (fault_taken()) return;
    const Step st = send_next();
    if (st == kLost) return;
    if (st == kBadFile) {
      end_status = DAQ_SIM_END_BAD_FORMAT;
      break;
    }
  }
  if (send_end(end_status)) drain();
}

// Waits for the client; false when none came in time or the simulator stops.
bool DaqSimStream::accept() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(sim_->cfg.accept_timeout_ms);
  for (;;) {
    if (sim_->stopping.load()) return false;
    if (job_->sps.Accept(kSelInterval) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      if (sim_->cfg.verbose)
        af_diag_printf("daq-sim: job %d: no client came for the stream\n", job_->num);
      return false;
    }
  }
}

// Client messages: a poll before each block, a wait while paused or while
// the READY of the last event is due. False when the client has gone.
bool DaqSimStream::pump() {
  while (batch_.empty() && span_end_ == span_off_) {
    const bool must_wait = paused_ || awaiting_;
    kor5_eventheader m;
    int r = job_->sps.Receive(&m, must_wait ? kSelInterval : 0);
    if (r == SP_NOTHING) {
      if (!must_wait || sim_->stopping.load()) return true;
      if (std::chrono::steady_clock::now() > (paused_ ? pause_by_ : ready_by_)) {
        if (sim_->cfg.verbose)
          af_diag_printf("daq-sim: job %d: %s\n", job_->num,
                         paused_ ? "the paused client fell silent" : "no READY came");
        return false;
      }
      continue;
    }
    if (r != 0 || !handle(m)) return false;
  }
  return true;
}

// Handles one client message; false when the client has gone or ended.
bool DaqSimStream::handle(const kor5_eventheader& m) {
  const int32_t ev = static_cast<int32_t>(m.event_number);
  if (ev == -2) return false;
  if (ev == -1) {
    sim_->c_pauses++;
    paused_ = true;
    pause_by_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(sim_->cfg.ready_timeout_ms);
    return true;
  }
  if (ev < 0) return true;
  if (paused_) {
    // Events sent after the one named were already on their way and
    // reach the client after it resumes: going back would send them twice.
    sim_->c_resumes++;
    paused_ = false;
    size_t at = sent_to_;
    for (size_t i = 0; i < job_->sels.size(); i++)
      if (!job_->sels[i].slow && job_->sels[i].evnum == static_cast<uint32_t>(ev)) {
        at = i + 1;
        break;
      }
    next_ = std::max(at, sent_to_);
  } else if (hnds_) {
    sim_->c_ready++;
    if (static_cast<uint32_t>(ev) >= awaited_) awaiting_ = false;
  }
  return true;
}

// The misbehaviour switches: true when one of them has ended the stream
// (with a lying frame, by falling silent until stop, or by dropping it).
bool DaqSimStream::fault_taken() {
  const int lie = sim_->lie_after.load();
  if (lie >= 0 && sent_events_ >= lie) {
    if (!flush()) return true;
    kor5_eventheader bad;
    memset(&bad, 0, sizeof bad);
    bad.pattern = KOR5_EVENT_PATTERN;
    bad.event_length = 0x7FFFFFF0u;  // longer than any frame bound
    bad.event_number = 0;
    job_->sps.SendRaw(&bad, sizeof bad);
    return true;
  }
  const int hold = sim_->hold_after.load();
  if (hold >= 0 && sent_events_ >= hold) {
    if (!flush()) return true;
    // The stream stays open and silent, as a server that hangs would.
    while (sim_->sleep_us(1000000)) {
    }
    return true;
  }
  const int stop_n = sim_->stop_after.load();
  if (stop_n >= 0 && sent_events_ >= stop_n) {
    if (!flush()) return true;
    kor5_eventheader m;
    while (job_->sps.Receive(&m, 0) == 0) {
    }
    job_->sps.CloseClient();
    return true;
  }
  return false;
}

// Queues (or sends) the next selection and sends what is due.
DaqSimStream::Step DaqSimStream::send_next() {
  const Sel& s = job_->sels[next_];
  if (!opened_[s.run]) {
    if (readers_[s.run].open(job_->run_files[s.run].c_str())) return kBadFile;
    opened_[s.run] = true;
  }
  if (as_stored_) {
    if (!queue_stored(s)) return kLost;
  } else {
    const Step st = queue_built(s);
    if (st != kSent) return st;
  }
  count_sent(s);
  next_++;
  sent_to_ = std::max(sent_to_, next_);
  const bool due = batch_.size() >= kBatchBytes ||
                   span_end_ - span_off_ >= static_cast<long>(kBatchBytes) || awaiting_ ||
                   sim_->slow_us.load() > 0;
  if (due && !flush()) return kLost;
  return kSent;
}

// Adds the selection to the span of file bytes to send, sending the span
// first when the selection does not follow it. False when the client is lost.
bool DaqSimStream::queue_stored(const Sel& s) {
  if (span_end_ > span_off_ && (span_run_ != static_cast<size_t>(s.run) || span_end_ != s.off) &&
      !flush())
    return false;
  if (span_end_ == span_off_) {
    span_run_ = static_cast<size_t>(s.run);
    span_off_ = span_end_ = s.off;
  }
  span_end_ += static_cast<long>(s.len);
  return true;
}

// Reads the selection, keeps what the request asks for of it and adds it
// to the batch (a large frame goes out at once, on its own).
DaqSimStream::Step DaqSimStream::queue_built(const Sel& s) {
  if (readers_[s.run].read_at(s.off, s.len, &frame_)) return kBadFile;
  const std::vector<char>* out = &frame_;
  if (s.slow && !job_->all_channels) out = requested_slow_values();
  if (!s.slow && !sim_->build_event(job_, frame_, &b_, &out)) return kBadFile;
  if (out->size() >= kBatchBytes) {
    if (!flush() || send(out->data(), out->size()) != 0) return kLost;
  } else {
    append(out->data(), out->size());
  }
  return kSent;
}

// The slow block in frame_ with only the requested values.
const std::vector<char>* DaqSimStream::requested_slow_values() {
  auto* sl = reinterpret_cast<kor5_daq_slow_data_header*>(frame_.data());
  sb_.begin();
  const int ne = kor5_slow_block_get_entries(sl);
  for (int i = 0; i < ne; i++) {
    Kor5SlowEntry en;
    const char* name = nullptr;
    if (kor5_slow_block_get_entry(sl, i, &name, &en.time, &en.evid, &en.value)) continue;
    en.name = name;
    if (job_->slow_values.count(en.name)) sb_.add(en);
  }
  return &sb_.finish();
}

void DaqSimStream::count_sent(const Sel& s) {
  if (s.slow) {
    sim_->c_slow++;
    return;
  }
  sim_->c_events++;
  sent_events_++;
  if (hnds_) {
    awaiting_ = true;
    awaited_ = s.evnum;
    ready_by_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(sim_->cfg.ready_timeout_ms);
  }
}

// Sends the end marker carrying `status` after what is queued; false when
// the client is lost.
bool DaqSimStream::send_end(int status) {
  kor5_eventheader end;
  memset(&end, 0, sizeof end);
  end.pattern = KOR5_EVENT_PATTERN;
  end.event_length = KOR5_EVHEAD_SIZE;
  end.event_number = static_cast<uint32_t>(status);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  end.event_time.timeup = static_cast<uint32_t>(now.tv_sec);
  end.event_time.timelow = static_cast<uint32_t>(now.tv_nsec / 1000);
  append(&end, sizeof end);
  if (!flush()) return false;
  sim_->c_ends++;
  return true;
}

// Lets the client read everything and close first: closing with its
// messages unread would reset the connection under data it has not read.
void DaqSimStream::drain() {
  const auto drain_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sim_->stopping.load() && std::chrono::steady_clock::now() < drain_by) {
    kor5_eventheader m;
    int r = job_->sps.Receive(&m, kSelInterval);
    if (r != 0 && r != SP_NOTHING) break;
  }
}

// Sends one frame at once, in the stream's byte order. 0 on success.
int DaqSimStream::send(const void* p, size_t n) {
  if (!other_order_) return job_->sps.Send(p, n);
  const std::vector<char>* f = other_order_frame(p, n, &reversed_);
  return job_->sps.Send(f->data(), f->size());
}

// Adds one frame to the batch, in the stream's byte order.
void DaqSimStream::append(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  if (other_order_) c = other_order_frame(p, n, &reversed_)->data();
  batch_.insert(batch_.end(), c, c + n);
}

// Sends the span of file bytes, then the batch. False when the client is lost.
bool DaqSimStream::flush() {
  if (span_end_ > span_off_) {
    const int fd = readers_[span_run_].fd();
    const long off = span_off_, n = span_end_ - span_off_;
    span_off_ = span_end_ = 0;
    if (job_->sps.SendFile(fd, off, static_cast<size_t>(n)) != 0) return false;
  }
  if (batch_.empty()) return true;
  const bool ok = job_->sps.SendFrames(batch_.data(), batch_.size()) == 0;
  batch_.clear();
  return ok;
}

void DaqSimImpl::stream(DaqSimJob* job) { DaqSimStream(this, job).run(); }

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

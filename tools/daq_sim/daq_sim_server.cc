// The simulator's server: request and reply properties through EqServer,
// one job thread per request (the selection here, then the stream of
// daq_sim_stream.cc).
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
#include "daq_sim_impl.h"
#include "eq_server.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "stream_port.h"

namespace {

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

}  // namespace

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

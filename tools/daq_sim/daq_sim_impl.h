// The simulator's server inside: a request's job, the server that holds
// the jobs, and the helpers the selection and the stream share. Private to
// the simulator's sources.
#ifndef DAQ_SIM_IMPL_H
#define DAQ_SIM_IMPL_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daq_server_util.h"
#include "daq_sim.h"
#include "eq_server.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "stream_port.h"

enum { kSelInterval = 100 };  // ms: how often waiting threads look at `stopping`

// True when channel parameters ask for a cut of the samples.
inline bool slices(const kor5_chan_prms& p) { return p.start >= 0 || p.length >= 0 || p.inc > 0; }

inline std::string chname(const kor5_serv_block_subhead_2010* sub) {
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

// True when some channel's parameters ask for a cut of its samples.
inline bool any_slices(const DaqSimJob& job) {
  bool any = false;
  for (const auto& p : job.prms)
    if (slices(p.second)) any = true;
  return any;
}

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

#endif

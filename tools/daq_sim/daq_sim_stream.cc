// The simulator's stream: one client per data request, served the
// selected frames in order with flow control, then the end marker; and
// the events it builds when a request wants less than whole events.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "af_diag.h"
#include "daq_sim_impl.h"

namespace {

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

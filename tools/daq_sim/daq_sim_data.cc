// The simulator's data set: the generator, the run catalog and the reader of
// data files.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "af_diag.h"
#include "daq_sim.h"
#include "kor5_evutl.h"
#include "stream_port.h"

// Writes a made-up set of run files with a matching text catalog, and reads both back.
// daq_sim_generate() has EventMaker build each event frame, puts slow blocks between them, and
// records each run's numbers and times in a DaqSimCatalog that is written once the experiment's
// run files are complete. daq_sim_write_experiment() takes the same path with the caller filling
// the events. Values, event numbers and times are computed from run and index, with no stored
// state. On the way back a table of line parsers rebuilds the catalog, and DaqSimFrameReader steps
// through a run file with next() or fetches a known frame with read_at().
const char* const daq_sim_namval_names[DAQ_SIM_NAMVAL_PAIRS] = {"Q1.K", "Q2.K", "D1.ANGLE"};

namespace {

// Largest frame the reader accepts from a data file (a generated event is a
// few kilobytes; an image set could be larger).
const size_t kMaxFileFrame = 64u << 20;

// Creates every directory along the path, as mkdir makes one level at a time. For "a/b" it makes
// "a" at i = 1 and "a/b" at i = 3, which is why the loop runs one past the last character. A
// leading slash leaves `cur` empty and is skipped. On false, errno still holds mkdir's reason for
// the caller's message.
bool make_dirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

// Keeps empty fields, so a record's field count stays exact: "a,,b" gives three parts. An empty
// string gives one empty part, so the result has at least one element and parse_line() can read
// fl[0] unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// Accepts a field only if the whole of it is a decimal number: "12x" and "" fail. errno is cleared
// first because strtol reports overflow through it and doesn't reset it on success.
bool to_long(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = strtol(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// A leading minus is refused by hand, since strtoul would accept "-1" and wrap it to the largest
// value.
bool to_ulong(const std::string& s, unsigned long* v) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  *v = strtoul(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// The channels of the generated set, as the catalog describes them.
std::vector<DaqSimChannel> generated_channels(int period_us) {
  // Events per second: a period of 100000 us gives 10, and a channel present in every 5th event is
  // then listed at 2.
  const float rate = 1e6f / static_cast<float>(period_us);
  // `every` is the channel's spacing in events. It must agree with the remainders tested in
  // EventMaker::make(), or the catalog will state a rate that the data doesn't have.
  auto ch = [&](const char* name, int type, int len, int every, const char* units,
                const char* tname, const char* descr) {
    DaqSimChannel c;
    c.name = name;
    c.block_type = type;
    c.length = len;
    c.rate = rate / static_cast<float>(every);
    c.units = units;
    c.type_name = tname;
    c.descr = descr;
    return c;
  };
  std::vector<DaqSimChannel> v;
  v.push_back(
      ch(DAQ_SIM_BPM_X, KOR5_BLOCK_SCALAR, 1, 1, "mm", "scalar", "beam position, horizontal"));
  v.push_back(
      ch(DAQ_SIM_BPM_Y, KOR5_BLOCK_SCALAR, 1, 1, "mm", "scalar", "beam position, vertical"));
  v.push_back(ch(DAQ_SIM_WF, KOR5_BLOCK_FLOAT_WF, DAQ_SIM_WF_LEN, 1, "MV/m", "float waveform",
                 "cavity 1 probe field"));
  v.push_back(ch(DAQ_SIM_TRIG, KOR5_BLOCK_INT_ARRAY, DAQ_SIM_TRIG_LEN, 1, "counts", "int array",
                 "trigger counters"));
  DaqSimChannel mps =
      ch(DAQ_SIM_MPS, KOR5_BLOCK_INT_ARRAY, 1, 1, "", "status word", "machine protection status");
  const char* bits[4][2] = {{"BEAM_ON", "beam permitted"},
                            {"RF_OK", "RF stations ready"},
                            {"VAC_OK", "vacuum interlock clear"},
                            {"MAG_OK", "magnet power supplies ready"}};
  // The bit number is the row's position in the table, so reordering the rows changes which bit
  // each name describes.
  for (int b = 0; b < 4; b++) mps.bits.push_back(DaqSimBit{b, bits[b][0], bits[b][1]});
  v.push_back(mps);
  v.push_back(ch(DAQ_SIM_SPEC, KOR5_BLOCK_SPECT, DAQ_SIM_SPEC_POINTS, 2, "counts", "spectrum",
                 "beam loss monitor spectra"));
  DaqSimChannel r2 = ch(DAQ_SIM_ROI2, KOR5_BLOCK_IMG_ROI2, DAQ_SIM_ROI2_POINTS, 5, "counts",
                        "ROI spectrum", "camera 1 regions of interest");
  DaqSimChannel r3 = ch(DAQ_SIM_ROI3, KOR5_BLOCK_IMG_ROI3, DAQ_SIM_ROI3_POINTS, 5, "counts",
                        "ROI spectrum", "camera 2 regions of interest");
  // The sub-channel count and names come from the block type, the same source EventMaker sizes its
  // ROI data from, so the catalog and the events agree. A count of zero or less leaves the list
  // empty.
  for (int k = 0; k < get_channel_number(KOR5_BLOCK_IMG_ROI2, nullptr); k++)
    r2.subchannels.push_back(get_chan_name(KOR5_BLOCK_IMG_ROI2, k));
  for (int k = 0; k < get_channel_number(KOR5_BLOCK_IMG_ROI3, nullptr); k++)
    r3.subchannels.push_back(get_chan_name(KOR5_BLOCK_IMG_ROI3, k));
  v.push_back(r2);
  v.push_back(r3);
  DaqSimChannel g =
      ch(DAQ_SIM_GSPEC, KOR5_BLOCK_GSPECT, DAQ_SIM_GSPEC_GROUPS * DAQ_SIM_GSPEC_GROUP_SIZE, 5,
         "a.u.", "generic spectrum", "bunch arrival monitor");
  // These names are fixed while add_gspectrum() writes DAQ_SIM_GSPEC_SUBS sub-spectra, so the two
  // have to be changed together.
  g.subchannels = {"BAM1", "BAM2"};
  v.push_back(g);
  v.push_back(ch(DAQ_SIM_IMG, KOR5_BLOCK_IMG_EXT, DAQ_SIM_IMG_W * DAQ_SIM_IMG_H, 10, "", "image",
                 "screen camera"));
  DaqSimChannel nv = ch(DAQ_SIM_NAMVAL, KOR5_BLOCK_NAMVAL, DAQ_SIM_NAMVAL_PAIRS, 10, "",
                        "name/value", "magnet settings");
  for (int k = 0; k < DAQ_SIM_NAMVAL_PAIRS; k++) nv.subchannels.push_back(daq_sim_namval_names[k]);
  v.push_back(nv);
  // The length of 2 is the number of entries add_update() puts in the block, one for each
  // sub-channel named below.
  DaqSimChannel u = ch(DAQ_SIM_UPD, KOR5_UPD_BLOCK_2010, 2, 5, "mbar", "update block",
                       "vacuum gauges (values with their own times)");
  u.subchannels = {DAQ_SIM_UPD_P1, DAQ_SIM_UPD_P2};
  v.push_back(u);
  return v;
}

// Builds the events of the generated set, each channel at its rate,
// reusing its buffers from one event to the next.
class EventMaker {
 public:
  EventMaker();
  // Event `i` of its run, numbered `ev`, at `t`. Valid until the next call.
  const std::vector<char>& make(int i, uint32_t ev, const time_stamp& t);

 private:
  void add_every_event(uint32_t ev);
  void add_spectrum(uint32_t ev);
  void add_roi_spectra(uint32_t ev);
  void add_gspectrum(uint32_t ev);
  void add_update(uint32_t ev, const time_stamp& t);
  void add_image(int i, uint32_t ev);
  void add_name_values(uint32_t ev);

  Kor5EventBuilder b_;
  const int n25_, n26_, n13_;  // sub-channels of the ROI and spectrum types
  // Sample buffers whose addresses are handed to the builder. Those that depend on a sub-channel
  // count are sized when they are filled, the waveform and image once in the constructor.
  std::vector<float> wf_, prof_, roi2_, roi3_, gs_;
  std::vector<unsigned char> img_;
};

EventMaker::EventMaker()
    : n25_(get_channel_number(KOR5_BLOCK_IMG_ROI2, nullptr)),
      n26_(get_channel_number(KOR5_BLOCK_IMG_ROI3, nullptr)),
      n13_(get_channel_number(KOR5_BLOCK_SPECT, nullptr)),
      wf_(DAQ_SIM_WF_LEN),
      img_(DAQ_SIM_IMG_W * DAQ_SIM_IMG_H) {}

// `i` decides which blocks the event holds, `ev` what values they have. Event 0 of a run can hold
// every block, event 5 adds the ROI, generic spectrum and update blocks to the basic ones, and
// event 6 adds just the spectrum. begin() must come before the add calls and finish() after them.
const std::vector<char>& EventMaker::make(int i, uint32_t ev, const time_stamp& t) {
  b_.begin(ev, t);
  add_every_event(ev);
  if (i % 2 == 0 && n13_ > 0) add_spectrum(ev);
  if (i % 5 == 0) {
    add_roi_spectra(ev);
    add_gspectrum(ev);
    add_update(ev, t);
  }
  if (i % 10 == 0) {
    add_image(i, ev);
    add_name_values(ev);
  }
  return b_.finish();
}

void EventMaker::add_every_event(uint32_t ev) {
  b_.add_scalar(DAQ_SIM_BPM_X, daq_sim_bpm_x(ev));
  b_.add_scalar(DAQ_SIM_BPM_Y, daq_sim_bpm_y(ev));
  for (int k = 0; k < DAQ_SIM_WF_LEN; k++) wf_[k] = daq_sim_wf(ev, k);
  b_.add_float_waveform(DAQ_SIM_WF, wf_.data(), DAQ_SIM_WF_LEN);
  int trig[DAQ_SIM_TRIG_LEN];
  for (int k = 0; k < DAQ_SIM_TRIG_LEN; k++) trig[k] = daq_sim_trig(ev, k);
  b_.add_int_array(DAQ_SIM_TRIG, trig, DAQ_SIM_TRIG_LEN);
  int mps = daq_sim_mps(ev);
  b_.add_int_array(DAQ_SIM_MPS, &mps, 1);
}

void EventMaker::add_spectrum(uint32_t ev) {
  // One flat array, sub-channel after sub-channel: point p of sub-channel s is at s *
  // DAQ_SIM_SPEC_POINTS + p. The multiplication is done in size_t.
  prof_.resize(static_cast<size_t>(n13_) * DAQ_SIM_SPEC_POINTS);
  for (int s = 0; s < n13_; s++)
    for (int p = 0; p < DAQ_SIM_SPEC_POINTS; p++)
      prof_[s * DAQ_SIM_SPEC_POINTS + p] = daq_sim_spec(ev, s, p);
  b_.add_spectrum(DAQ_SIM_SPEC, 0.0f, 0.5f, prof_.data(), DAQ_SIM_SPEC_POINTS, n13_);
}

// The sub-spectra of one ROI channel with `subs` sub-channels of `points`
// points each, their values in `buf`.
std::vector<Kor5SpectSub> roi_subs(uint32_t ev, int subs, int points, std::vector<float>* buf) {
  std::vector<Kor5SpectSub> v;
  // Sized in full before the loop because the entries keep pointers into the buffer, and a later
  // resize could move it under them. A negative count is taken as 0, as its conversion to size_t
  // would ask for a huge buffer.
  buf->resize(static_cast<size_t>(subs > 0 ? subs : 0) * points);
  for (int s = 0; s < subs; s++) {
    for (int p = 0; p < points; p++) (*buf)[s * points + p] = daq_sim_roi(ev, s, p);
    v.push_back(Kor5SpectSub{s * 1.0f, 0.25f, &(*buf)[s * points], points});
  }
  return v;
}

// Each channel has its own buffer: s2 still points into roi2_ while the second call fills roi3_.
// Sharing one would overwrite the first channel's values before they are added.
void EventMaker::add_roi_spectra(uint32_t ev) {
  const std::vector<Kor5SpectSub> s2 = roi_subs(ev, n25_, DAQ_SIM_ROI2_POINTS, &roi2_);
  const std::vector<Kor5SpectSub> s3 = roi_subs(ev, n26_, DAQ_SIM_ROI3_POINTS, &roi3_);
  if (!s2.empty()) b_.add_roi_spectrum(DAQ_SIM_ROI2, KOR5_BLOCK_IMG_ROI2, s2);
  if (!s3.empty()) b_.add_roi_spectrum(DAQ_SIM_ROI3, KOR5_BLOCK_IMG_ROI3, s3);
}

void EventMaker::add_gspectrum(uint32_t ev) {
  const int gn = DAQ_SIM_GSPEC_GROUPS * DAQ_SIM_GSPEC_GROUP_SIZE;
  // As with the ROI data, the buffer gets its final size before any `sub.data` pointer is taken
  // from it.
  gs_.resize(static_cast<size_t>(DAQ_SIM_GSPEC_SUBS) * gn);
  std::vector<Kor5GSpectSub> g;
  for (int s = 0; s < DAQ_SIM_GSPEC_SUBS; s++) {
    for (int k = 0; k < gn; k++) gs_[s * gn + k] = daq_sim_gspec(ev, s, k);
    Kor5GSpectSub sub{};
    sub.start = 0.0f;
    sub.inc = 1.0f;
    sub.groups = DAQ_SIM_GSPEC_GROUPS;
    sub.group_size = DAQ_SIM_GSPEC_GROUP_SIZE;
    sub.group_inc = 10.0f;
    sub.data = &gs_[s * gn];
    sub.stat.mask = 0x3u;
    // Recognisable values that differ by sub-spectrum: entry 3 is 3 in the first and 4 in the
    // second.
    for (int j = 0; j < 32; j++) sub.stat.val[j] = static_cast<float>(j + s);
    g.push_back(sub);
  }
  b_.add_gspectrum(DAQ_SIM_GSPEC, g);
}

// Both entries carry the event's whole seconds; the microseconds in `timelow` are not passed on.
void EventMaker::add_update(uint32_t ev, const time_stamp& t) {
  std::vector<Kor5UpdEntry> u;
  u.push_back(Kor5UpdEntry{DAQ_SIM_UPD_P1, 0, static_cast<time_t>(t.timeup), daq_sim_upd(ev, 0)});
  u.push_back(Kor5UpdEntry{DAQ_SIM_UPD_P2, 0, static_cast<time_t>(t.timeup), daq_sim_upd(ev, 1)});
  b_.add_update(DAQ_SIM_UPD, u);
}

void EventMaker::add_image(int i, uint32_t ev) {
  // Pixels are stored row by row, one byte each, so pixel (x, y) is at y * DAQ_SIM_IMG_W + x and
  // the frame's length in bytes equals its pixel count.
  for (int y = 0; y < DAQ_SIM_IMG_H; y++)
    for (int x = 0; x < DAQ_SIM_IMG_W; x++) img_[y * DAQ_SIM_IMG_W + x] = daq_sim_pixel(ev, x, y);
  kor5_image_ext_frame_head fh;
  // Header fields that are not assigned below go out as zero, not as stack contents.
  memset(&fh, 0, sizeof fh);
  fh.width = DAQ_SIM_IMG_W;
  fh.height = DAQ_SIM_IMG_H;
  fh.aoi_width = DAQ_SIM_IMG_W;
  fh.aoi_height = DAQ_SIM_IMG_H;
  fh.bpp = 1;
  fh.ebitpp = 8;
  fh.hbin = 1;
  fh.vbin = 1;
  // `frame` is the index within the run and starts again at 0 in each run, while `event` carries
  // the full event number.
  fh.frame = static_cast<uint32_t>(i);
  fh.event = ev;
  fh.scale_x = 1.0f;
  fh.scale_y = 1.0f;
  fh.length = DAQ_SIM_IMG_W * DAQ_SIM_IMG_H;
  b_.add_image(DAQ_SIM_IMG, fh, img_.data());
}

void EventMaker::add_name_values(uint32_t ev) {
  std::vector<std::string> names(daq_sim_namval_names, daq_sim_namval_names + DAQ_SIM_NAMVAL_PAIRS);
  std::vector<float> vals;
  for (int k = 0; k < DAQ_SIM_NAMVAL_PAIRS; k++) vals.push_back(daq_sim_namval(ev, k));
  b_.add_name_value(DAQ_SIM_NAMVAL, names, vals);
}

// The slow block that follows event `ev` at `t`: its values are read half a
// period after the event.
const std::vector<char>& slow_block(Kor5SlowBuilder* sb, const DaqSimGenOptions& o, uint32_t ev,
                                    const time_stamp& t) {
  time_stamp ts = t;
  // Half a period may run past the second, so the excess is carried into `timeup`: 900000 us plus
  // 200000 us becomes one second more and 100000 us. The sum fits 32 bits even for the largest int
  // period. The carry must be taken before the remainder, which discards it.
  ts.timelow += static_cast<uint32_t>(o.period_us / 2);
  ts.timeup += ts.timelow / 1000000u;
  ts.timelow %= 1000000u;
  sb->begin();
  sb->add(Kor5SlowEntry{DAQ_SIM_SLOW_T1, ts, ev, daq_sim_slow(ev, 0)});
  sb->add(Kor5SlowEntry{DAQ_SIM_SLOW_T2, ts, ev, daq_sim_slow(ev, 1)});
  return sb->finish();
}

// Writes one run file and fills `info` with what the catalog needs to know about it. After a
// failure the partly written file stays on disk and false is returned, so the caller must not use
// `info`.
bool write_run(const std::string& path, const DaqSimGenOptions& o, int run, DaqSimRun* info) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    af_diag_printf("daq_sim_generate() cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  EventMaker maker;
  Kor5SlowBuilder sb;
  bool ok = true;
  info->run = run;
  info->events = 0;
  info->slow_blocks = 0;
  for (int i = 0; i < o.events_per_run && ok; i++) {
    const uint32_t ev = daq_sim_event_number(run, i);
    const time_stamp t = daq_sim_event_time(o, run, i);
    const std::vector<char>& e = maker.make(i, ev, t);
    ok = fwrite(e.data(), 1, e.size(), f) == e.size();
    if (i == 0) {
      info->first_event = ev;
      info->first_time = t;
    }
    info->last_event = ev;
    info->last_time = t;
    info->events++;
    // Events 0, 20, 40 and so on are followed by a slow block, so a run of 50 events has 3. The
    // block goes directly after its event, which keeps the file in time order.
    if (ok && i % 20 == 0) {
      const std::vector<char>& s = slow_block(&sb, o, ev, t);
      ok = fwrite(s.data(), 1, s.size(), f) == s.size();
      info->slow_blocks++;
    }
  }
  // Buffered data may reach the disk only at this point, so a full disk can show up here after
  // every fwrite succeeded.
  if (fclose(f) != 0) ok = false;
  if (!ok) af_diag_printf("daq_sim_generate() failed writing %s\n", path.c_str());
  return ok;
}

}  // namespace

// Run 3, index 7 gives 3007. Numbers stay unique across runs only while a run has at most 1000
// events, which both writers check. select_event() also derives an event's scan from the last
// three digits, so this scheme can't be changed alone.
uint32_t daq_sim_event_number(int run, int i) {
  return static_cast<uint32_t>(run) * 1000u + static_cast<uint32_t>(i);
}

// Runs count from 1 and are spaced by their own length plus the gap. With 100 events of 100000 us
// and a 60 s gap, runs start 70 s apart, and index 5 of run 2 is at start_sec + 70 s and 500000
// us. The 64-bit products matter: a long series of runs exceeds 32 bits of microseconds.
time_stamp daq_sim_event_time(const DaqSimGenOptions& o, int run, int i) {
  uint64_t run_us = static_cast<uint64_t>(o.events_per_run) * static_cast<uint64_t>(o.period_us) +
                    static_cast<uint64_t>(o.run_gap_s) * 1000000u;
  uint64_t us = static_cast<uint64_t>(run - 1) * run_us +
                static_cast<uint64_t>(i) * static_cast<uint64_t>(o.period_us);
  time_stamp t;
  t.timeup = o.start_sec + static_cast<uint32_t>(us / 1000000u);
  t.timelow = static_cast<uint32_t>(us % 1000000u);
  return t;
}

// Returns 0, or -1 at the first failure, leaving whatever was written so far. Each experiment gets
// the same runs and values, as neither depends on its name. Existing run files of the same names
// are overwritten.
int daq_sim_generate(const char* dir, const DaqSimGenOptions& opt) {
  if (dir == nullptr || dir[0] == '\0' || opt.runs < 1 || opt.events_per_run < 1 ||
      opt.events_per_run > 1000 || opt.period_us < 1) {
    af_diag_printf("daq_sim_generate() bad arguments\n");
    return -1;
  }
  const std::string root = dir;
  if (!make_dirs(root + "/catalog")) {
    af_diag_printf("daq_sim_generate() cannot create %s/catalog: %s\n", dir, strerror(errno));
    return -1;
  }
  for (const std::string& exp : opt.exps) {
    const std::string ddir = root + "/data/" + exp;
    if (!make_dirs(ddir)) {
      af_diag_printf("daq_sim_generate() cannot create %s: %s\n", ddir.c_str(), strerror(errno));
      return -1;
    }
    DaqSimCatalog cat;
    cat.exp = exp;
    cat.chans = generated_channels(opt.period_us);
    for (int k = 0; k < 2; k++) {
      DaqSimChannel s;
      s.name = k == 0 ? DAQ_SIM_SLOW_T1 : DAQ_SIM_SLOW_T2;
      s.units = "degC";
      s.descr = k == 0 ? "tunnel temperature, sector 1" : "tunnel temperature, sector 2";
      cat.slow.push_back(s);
    }
    // Ties each update value to the block that carries it, so that a request for the value alone
    // can be matched to events by their block name.
    cat.upd.push_back({DAQ_SIM_UPD_P1, DAQ_SIM_UPD});
    cat.upd.push_back({DAQ_SIM_UPD_P2, DAQ_SIM_UPD});
    for (int r = 1; r <= opt.runs; r++) {
      char name[32];
      snprintf(name, sizeof name, "run%05d.kev", r);
      DaqSimRun info;
      info.file = name;
      if (!write_run(ddir + "/" + name, opt, r, &info)) return -1;
      cat.runs.push_back(info);
    }
    if (daq_sim_write_catalog((root + "/catalog/" + exp + ".cat").c_str(), cat) != 0) return -1;
  }
  return 0;
}

// Splits `events` over as many runs as needed: 250 events at 100 a run give files of 100, 100 and
// 50. `cat` is taken by value because its run list is replaced by the runs written here; its other
// entries are kept as passed in, and must describe what `fill` adds. No slow blocks are written.
int daq_sim_write_experiment(
    const char* dir, DaqSimCatalog cat, const DaqSimGenOptions& opt, int events,
    const std::function<void(Kor5EventBuilder* b, uint32_t ev, int index)>& fill) {
  if (dir == nullptr || dir[0] == '\0' || events < 1 || opt.events_per_run < 1 ||
      opt.events_per_run > 1000 || opt.period_us < 1 || !fill) {
    af_diag_printf("daq_sim_write_experiment() bad arguments\n");
    return -1;
  }
  const std::string root = dir, ddir = root + "/data/" + cat.exp;
  if (!make_dirs(root + "/catalog") || !make_dirs(ddir)) {
    af_diag_printf("daq_sim_write_experiment() cannot create %s: %s\n", ddir.c_str(),
                   strerror(errno));
    return -1;
  }
  Kor5EventBuilder b;
  cat.runs.clear();
  for (int r = 1, done = 0; done < events; r++) {
    DaqSimRun run;
    char name[32];
    snprintf(name, sizeof name, "run%05d.kev", r);
    run.run = r;
    run.file = name;
    const std::string path = ddir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    // `ok` is tested first, so a file that failed to open is never written to. `done` isn't reset
    // between runs, which makes the index given to `fill` run through the whole experiment.
    for (int i = 0; ok && i < opt.events_per_run && done < events; i++, done++) {
      const uint32_t ev = daq_sim_event_number(r, i);
      const time_stamp t = daq_sim_event_time(opt, r, i);
      b.begin(ev, t);
      // `fill` is called between begin() and finish() and only has to add blocks; the frame is
      // opened and closed here.
      fill(&b, ev, done);
      const std::vector<char>& fr = b.finish();
      ok = fwrite(fr.data(), 1, fr.size(), f) == fr.size();
      if (i == 0) {
        run.first_event = ev;
        run.first_time = t;
      }
      run.last_event = ev;
      run.last_time = t;
      run.events++;
    }
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok) {
      af_diag_printf("daq_sim_write_experiment() cannot write %s\n", path.c_str());
      return -1;
    }
    cat.runs.push_back(run);
  }
  return daq_sim_write_catalog((root + "/catalog/" + cat.exp + ".cat").c_str(), cat);
}

// The order and number of fields must match the parsers and kLineKinds below. Texts are written
// unescaped, so they must hold no tab or line break, and sub-channel names no comma. Bit lines
// follow their channel's line because parse_bit() looks only at channels already read.
int daq_sim_write_catalog(const char* file, const DaqSimCatalog& cat) {
  FILE* f = fopen(file, "w");
  if (f == nullptr) {
    af_diag_printf("daq_sim_write_catalog() cannot write %s: %s\n", file, strerror(errno));
    return -1;
  }
  fprintf(f, "# DAQ simulator run catalog: one record a line, fields separated by TAB\n");
  fprintf(f, "exp\t%s\n", cat.exp.c_str());
  for (const DaqSimRun& r : cat.runs)
    fprintf(f, "run\t%d\t%s\t%u\t%u\t%u\t%u\t%u\t%u\t%d\t%d\n", r.run, r.file.c_str(),
            r.first_event, r.last_event, r.first_time.timeup, r.first_time.timelow,
            r.last_time.timeup, r.last_time.timelow, r.events, r.slow_blocks);
  for (const DaqSimChannel& c : cat.chans) {
    std::string subs;
    for (const std::string& s : c.subchannels) subs += (subs.empty() ? "" : ",") + s;
    // A dash stands for no sub-channels. An empty field would be split into one sub-channel with
    // an empty name.
    fprintf(f, "chan\t%s\t%d\t%d\t%g\t%s\t%s\t%s\t%s\n", c.name.c_str(), c.block_type, c.length,
            c.rate, c.units.c_str(), c.type_name.c_str(), subs.empty() ? "-" : subs.c_str(),
            c.descr.c_str());
    for (const DaqSimBit& b : c.bits)
      fprintf(f, "bit\t%s\t%d\t%s\t%s\n", c.name.c_str(), b.bit, b.name.c_str(), b.descr.c_str());
  }
  for (const DaqSimChannel& s : cat.slow)
    fprintf(f, "slow\t%s\t%s\t%s\n", s.name.c_str(), s.units.c_str(), s.descr.c_str());
  for (const auto& u : cat.upd) fprintf(f, "upd\t%s\t%s\n", u.first.c_str(), u.second.c_str());
  if (fclose(f) != 0) return -1;
  return 0;
}

// ------------------------------------------------------------ catalog lines

namespace {

// One parser per kind of catalog line; `fl` holds the line's fields, as
// many as the kind has. False when a field is malformed.
bool parse_exp(const std::vector<std::string>& fl, DaqSimCatalog* cat) {
  cat->exp = fl[1];
  return true;
}

// The numbers are read only after the whole chain of checks has succeeded, as a failed check
// leaves the later ones unset. A file name with a slash is refused because the server appends the
// name to its data directory.
bool parse_run(const std::vector<std::string>& fl, DaqSimCatalog* cat) {
  long a, b, c;
  unsigned long u[6];
  const bool ok = to_long(fl[1], &a) && !fl[2].empty() && to_ulong(fl[3], &u[0]) &&
                  to_ulong(fl[4], &u[1]) && to_ulong(fl[5], &u[2]) && to_ulong(fl[6], &u[3]) &&
                  to_ulong(fl[7], &u[4]) && to_ulong(fl[8], &u[5]) && to_long(fl[9], &b) &&
                  to_long(fl[10], &c) && fl[2].find('/') == std::string::npos;
  if (!ok) return false;
  DaqSimRun r;
  r.run = static_cast<int>(a);
  r.file = fl[2];
  r.first_event = static_cast<uint32_t>(u[0]);
  r.last_event = static_cast<uint32_t>(u[1]);
  r.first_time = time_stamp{static_cast<uint32_t>(u[2]), static_cast<uint32_t>(u[3])};
  r.last_time = time_stamp{static_cast<uint32_t>(u[4]), static_cast<uint32_t>(u[5])};
  r.events = static_cast<int>(b);
  r.slow_blocks = static_cast<int>(c);
  cat->runs.push_back(r);
  return true;
}

bool parse_chan(const std::vector<std::string>& fl, DaqSimCatalog* cat) {
  long a, b;
  if (fl[1].empty() || !to_long(fl[2], &a) || !to_long(fl[3], &b)) return false;
  DaqSimChannel ch;
  ch.name = fl[1];
  ch.block_type = static_cast<int>(a);
  ch.length = static_cast<int>(b);
  // Unlike the integer fields, the rate isn't checked: text that is no number gives 0 and the line
  // is still accepted.
  ch.rate = strtof(fl[4].c_str(), nullptr);
  ch.units = fl[5];
  ch.type_name = fl[6];
  if (fl[7] != "-") ch.subchannels = split(fl[7], ',');
  ch.descr = fl[8];
  cat->chans.push_back(ch);
  return true;
}

// A named bit belongs to every channel of its name read so far.
bool parse_bit(const std::vector<std::string>& fl, DaqSimCatalog* cat) {
  long a;
  // Only a malformed bit number fails the line. A bit whose channel name matches nothing is
  // dropped and the line counts as good.
  if (!to_long(fl[2], &a)) return false;
  for (DaqSimChannel& ch : cat->chans)
    if (ch.name == fl[1]) ch.bits.push_back(DaqSimBit{static_cast<int>(a), fl[3], fl[4]});
  return true;
}

bool parse_slow(const std::vector<std::string>& fl, DaqSimCatalog* cat) {
  DaqSimChannel ch;
  ch.name = fl[1];
  ch.units = fl[2];
  ch.descr = fl[3];
  ch.type_name = "slow";
  cat->slow.push_back(ch);
  return !fl[1].empty();
}

bool parse_upd(const std::vector<std::string>& fl, DaqSimCatalog* cat) {
  cat->upd.push_back({fl[1], fl[2]});
  return !fl[1].empty();
}

// `fields` includes the kind itself, so "upd" with its two values has 3.
struct LineKind {
  const char* kind;
  size_t fields;
  bool (*parse)(const std::vector<std::string>& fl, DaqSimCatalog* cat);
};

const LineKind kLineKinds[] = {
    {"exp", 2, parse_exp}, {"run", 11, parse_run},  {"chan", 9, parse_chan},
    {"bit", 5, parse_bit}, {"slow", 4, parse_slow}, {"upd", 3, parse_upd},
};

// Reads one line that is neither empty nor a comment into `cat`. False
// when it is malformed (an unknown kind or a wrong number of fields too).
bool parse_line(const std::string& s, DaqSimCatalog* cat) {
  const std::vector<std::string> fl = split(s, '\t');
  // The field count is compared before the parser is called, which lets the parsers index `fl`
  // without checks of their own. A new kind of line needs an entry in the table with the exact
  // count.
  for (const LineKind& k : kLineKinds)
    if (fl[0] == k.kind && fl.size() == k.fields) return k.parse(fl, cat);
  return false;
}

}  // namespace

// Returns 0 on success, -1 when the file can't be opened, with `cat` untouched, and -2 at the
// first malformed line. In the last case `cat` keeps the records read before it, and `bad_line`,
// which may be null, gets the line's number.
int daq_sim_read_catalog(const char* file, DaqSimCatalog* cat, int* bad_line) {
  FILE* f = fopen(file, "r");
  if (f == nullptr) return -1;
  *cat = DaqSimCatalog();
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int lineno = 0;
  int rc = 0;
  while ((len = getline(&line, &cap, f)) >= 0) {
    lineno++;
    std::string s(line, static_cast<size_t>(len));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // Skipped lines have already been counted, so the number reported is the line's position in
    // the file.
    if (s.empty() || s[0] == '#') continue;
    if (!parse_line(s, cat)) {
      if (bad_line) *bad_line = lineno;
      rc = -2;
      break;
    }
  }
  // getline allocates and grows this buffer across calls, so it is released once, after a normal
  // end as well as after the break.
  free(line);
  fclose(f);
  return rc;
}

// ------------------------------------------------------------ frame reader

DaqSimFrameReader::~DaqSimFrameReader() { close(); }

// Returns true on failure, the opposite of the helpers above. The size is measured once here and
// bounds all later reads, so data appended afterwards isn't seen. `f_` is set only after every
// step succeeded; until then next() and read_at() refuse.
bool DaqSimFrameReader::open(const char* path) {
  close();
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return true;
  if (fseek(f, 0, SEEK_END) != 0 || (size_ = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return true;
  }
  f_ = f;
  return false;
}

// May be called repeatedly. Dropping the window matters as much as closing the file: otherwise
// read_at() could answer from the previous file's bytes after a new open().
void DaqSimFrameReader::close() {
  if (f_) fclose(static_cast<FILE*>(f_));
  f_ = nullptr;
  size_ = 0;
  win_off_ = -1;
  win_len_ = 0;
}

// Returns 1 with a whole frame, 0 exactly at the end of the file and -1 on a bad or cut-off frame.
// After -1 the position may be inside a frame, so the caller should stop. The position is the
// stream's own, which read_at() doesn't move.
int DaqSimFrameReader::next(std::vector<char>* out, long* off) {
  FILE* f = static_cast<FILE*>(f_);
  if (f == nullptr) return -1;
  long pos = ftell(f);
  if (pos < 0) return -1;
  if (pos == size_) return 0;
  uint32_t head[2];
  if (size_ - pos < 8 || fread(head, 1, sizeof head, f) != sizeof head) return -1;
  // A frame starts with its pattern and its total length, these 8 bytes included.
  const uint32_t pattern = head[0];
  const uint32_t len = head[1];
  // The smallest valid length is that of the kind's header; 0 marks an unknown pattern.
  size_t min = pattern == KOR5_EVENT_PATTERN  ? KOR5_EVHEAD_SIZE
               : pattern == KOR5_SLOW_PATTERN ? sizeof(kor5_daq_slow_data_header)
                                              : 0;
  if (min == 0 || len < min || len > kMaxFileFrame || static_cast<long>(len) > size_ - pos)
    return -1;
  // The length has been checked against the minimum, the limit and the bytes left, so a damaged
  // value can't cause a huge allocation here.
  out->resize(len);
  memcpy(out->data(), head, sizeof head);
  if (fread(out->data() + 8, 1, len - 8, f) != len - 8) return -1;
  if (off) *off = pos;
  return 1;
}

int DaqSimFrameReader::fd() const { return f_ ? fileno(static_cast<FILE*>(f_)) : -1; }

// Returns true on failure, like open(). The range must lie wholly within the size measured at
// open. pread takes its own offset and leaves the stream position alone, so calls can be mixed
// with next().
bool DaqSimFrameReader::read_at(long off, size_t len, std::vector<char>* out) {
  FILE* f = static_cast<FILE*>(f_);
  if (f == nullptr || off < 0 || len > kMaxFileFrame || off > size_ ||
      static_cast<long>(len) > size_ - off)
    return true;
  // A stream reads a run's frames in order: serve them from a window of the
  // file read ahead in one call, not a seek and a small read per frame.
  const size_t kWindow = 1 << 20;
  // Requests from half a window upwards go straight to the file, as a window would hold hardly
  // more than one of them.
  if (len < kWindow / 2) {
    // A request must fit the window completely. With a window covering 0 to 1048576, 1000 bytes at
    // 1048000 end at 1049000, so the window is refilled starting from 1048000.
    if (win_off_ < 0 || off < win_off_ || off + static_cast<long>(len) > win_off_ + win_len_) {
      const size_t want = std::min(kWindow, static_cast<size_t>(size_ - off));
      win_.resize(kWindow);
      size_t got = 0;
      while (got < want) {
        ssize_t n = pread(fileno(f), win_.data() + got, want - got, off + static_cast<long>(got));
        // An interrupted read is repeated, and a short one continues from where it stopped. Zero
        // bytes means the file ends earlier than measured.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      win_off_ = off;
      win_len_ = static_cast<long>(got);
      // A window shorter than wanted still serves if it covers this request. If not, it is marked
      // empty so that a later call reads again.
      if (got < len) {
        win_off_ = -1;
        return true;
      }
    }
    const char* p = win_.data() + (off - win_off_);
    out->assign(p, p + len);
    return false;
  }
  out->resize(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fileno(f), out->data() + got, len - got, off + static_cast<long>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    got += static_cast<size_t>(n);
  }
  return false;
}

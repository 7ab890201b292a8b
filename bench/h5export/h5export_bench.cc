// Writing the large event shapes into HDF5 while they are fetched, next to
// write(2) of the same payload bytes into a file in the same directory in
// the same run. The stream is the client path of bench_client (a feeder on
// loopback, EqDAQdata, get_monitor); each record goes to the HDF5 writer
// before it is freed. Uncompressed, the goal is half the write(2) rate;
// the compressed cases show their rate and the file's size next to the
// payload's. Each case also shows the rate of the same stream with the
// records dropped (fetch_only), the ceiling the writer works under, and
// the rate of the writer alone (writer_only): the first record's
// containers written `events` times from memory, no fetch running, which
// is the writer's own ceiling.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "client/client_path.h"
#include "client/event_shapes.h"
#include "h5export.h"

namespace {

const int kRounds = 3;

struct H5Case {
  afbench::Shape shape;
  int events;  // per round
  int depth;
  H5xCompression compression;
  double goal;  // 0: shown without a goal
};

// The files go to AFBENCH_H5_DIR (default: the current directory), both
// the HDF5 file and the write(2) file, so that they share a disk.
std::string bench_dir() {
  const char* d = getenv("AFBENCH_H5_DIR");
  std::string t = std::string(d && d[0] ? d : ".") + "/h5bench-XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  return mkdtemp(b.data()) ? std::string(b.data()) : std::string();
}

// Seconds to write(2) `n` events' payloads (one call per event), closed.
double write_round(const std::string& path, const std::vector<char>& payload, int n) {
  const double t0 = afbench::now_s();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  for (int i = 0; i < n; i++) {
    size_t off = 0;
    while (off < payload.size()) {
      ssize_t w = write(fd, payload.data() + off, payload.size() - off);
      if (w <= 0) {
        close(fd);
        return -1;
      }
      off += static_cast<size_t>(w);
    }
  }
  if (close(fd) != 0) return -1;
  const double t = afbench::now_s() - t0;
  unlink(path.c_str());
  return t;
}

// The channel names of the shape, in block order (get_monitor's copies
// carry none).
std::vector<std::string> names(afbench::Shape s) {
  std::vector<std::string> v;
  for (int c = 0; c < afbench::shape_channels(s); c++) {
    char b[32];
    snprintf(b, sizeof b, s == afbench::kImage ? "CAM%d.IMAGE" : "ADC.WF%02d", c);
    v.push_back(b);
  }
  return v;
}

struct H5Round {
  double seconds = -1;
  double file_bytes = 0;
  std::string why;
};

// The first record's containers, deep copies that outlive the fetch.
using Kept = std::vector<std::unique_ptr<EqData>>;

H5Round hdf5_round(const std::string& path, afbench::Frames& f, const H5Case& c, Kept* kept) {
  H5Round res;
  H5Export w;
  H5xOptions o;
  o.compression = c.compression;
  const double t0 = afbench::now_s();
  if (!w.create(path, true, o)) {
    res.why = w.error();
    return res;
  }
  const std::vector<std::string> chan = names(c.shape);
  std::vector<H5xEntry> e(chan.size());
  for (size_t i = 0; i < chan.size(); i++) e[i].name = chan[i];
  uint32_t ev = 0;
  afbench::StreamCase sc{c.shape, false, c.events, c.depth, c.depth, 0, true};
  afbench::ClientRound cr = afbench::client_round(f, sc, [&](std::vector<EqData_dtype*>* out) {
    for (size_t i = 0; i < e.size() && i < out->size(); i++) e[i].data = (*out)[i]->data;
    for (size_t i = kept->size(); i < e.size(); i++) {
      kept->emplace_back(new EqData);
      kept->back()->copy_from(e[i].data);
    }
    time_stamp t{1700000000u, ev};
    return w.write(++ev, t, e.data(), e.size());
  });
  const bool done = w.finish(cr.seconds > 0, cr.why);
  const double t = afbench::now_s() - t0;
  if (cr.seconds <= 0 || !done) {
    res.why = cr.seconds <= 0 ? cr.why : w.error();
    return res;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) res.file_bytes = static_cast<double>(st.st_size);
  unlink(path.c_str());
  res.seconds = t;
  return res;
}

// Seconds to write `n` records of the kept containers into HDF5.
double memory_round(const std::string& path, const Kept& kept, const H5Case& c) {
  H5Export w;
  H5xOptions o;
  o.compression = c.compression;
  const std::vector<std::string> chan = names(c.shape);
  std::vector<H5xEntry> e(kept.size());
  for (size_t i = 0; i < e.size() && i < chan.size(); i++) {
    e[i].name = chan[i];
    e[i].data = kept[i].get();
  }
  const double t0 = afbench::now_s();
  if (!w.create(path, true, o)) return -1;
  for (int ev = 1; ev <= c.events; ev++) {
    time_stamp t{1700000000u, static_cast<uint32_t>(ev)};
    if (!w.write(static_cast<uint32_t>(ev), t, e.data(), e.size())) return -1;
  }
  if (!w.finish(true, "")) return -1;
  const double s = afbench::now_s() - t0;
  unlink(path.c_str());
  return s;
}

void BM_FetchToHdf5(benchmark::State& st, H5Case c) {
  const std::string dir = bench_dir();
  if (dir.empty()) {
    st.SkipWithError("cannot make the bench directory");
    return;
  }
  afbench::Frames f(c.shape, false);
  std::vector<char> payload(f.payload, 'x');
  std::vector<double> ours, limit, size_ratio, fetch_only, writer_only;
  Kept kept;
  for (auto _ : st) {
    for (int r = 0; r < kRounds; r++) {
      const double raw = write_round(dir + "/raw.bin", payload, c.events);
      H5Round h = hdf5_round(dir + "/out.h5", f, c, &kept);
      // The same stream with nothing done with the records: what the
      // fetch alone allows.
      afbench::StreamCase sc{c.shape, false, c.events, c.depth, c.depth, 0, true};
      const afbench::ClientRound alone = afbench::client_round(f, sc);
      const double mem = memory_round(dir + "/mem.h5", kept, c);
      if (raw <= 0 || h.seconds <= 0 || alone.seconds <= 0 || mem <= 0) {
        st.SkipWithError(raw <= 0             ? "write(2) round failed"
                         : h.seconds <= 0     ? ("hdf5 round failed: " + h.why).c_str()
                         : alone.seconds <= 0 ? ("fetch round failed: " + alone.why).c_str()
                                              : "hdf5 round from memory failed");
        rmdir(dir.c_str());
        return;
      }
      const double bytes = static_cast<double>(f.payload) * c.events;
      limit.push_back(bytes / raw);
      ours.push_back(bytes / h.seconds);
      fetch_only.push_back(bytes / alone.seconds);
      writer_only.push_back(bytes / mem);
      size_ratio.push_back(h.file_bytes / bytes);
    }
  }
  rmdir(dir.c_str());
  afbench::report_rate(st, afbench::median(ours), afbench::median(limit), c.goal, "payload B/s");
  st.counters["file_per_payload"] = afbench::median(size_ratio);
  st.counters["fetch_only"] = afbench::median(fetch_only);
  st.counters["writer_only"] = afbench::median(writer_only);
}

void register_all() {
  const struct {
    const char* name;
    H5xCompression c;
    double goal;
  } modes[] = {
      {"none", H5X_NONE, 0.5}, {"gzip", H5X_GZIP, 0}, {"shuffle_gzip", H5X_SHUFFLE_GZIP, 0}};
  for (const auto& m : modes) {
    afbench::register_once(std::string("h5export/fetch_to_hdf5/waveform_16x4096/") + m.name,
                           BM_FetchToHdf5, H5Case{afbench::kWaveform, 1000, 64, m.c, m.goal});
    afbench::register_once(std::string("h5export/fetch_to_hdf5/image_2x2MiB/") + m.name,
                           BM_FetchToHdf5, H5Case{afbench::kImage, 64, 16, m.c, m.goal});
  }
}

}  // namespace

int main(int argc, char** argv) { return afbench::run(argc, argv, register_all); }

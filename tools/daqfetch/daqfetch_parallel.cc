// daqfetch --parallel: planning the parts, fetching them in threads into
// spool files, and writing the spools out in order.
#include "daqfetch_parallel.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// "FIRST" or "FIRST-LAST" as two numbers; false when it is neither (the
// fetch itself then says what is wrong with it).
bool run_bounds(const std::string& runs, long* first, long* last) {
  char* end = nullptr;
  errno = 0;
  *first = strtol(runs.c_str(), &end, 10);
  if (errno != 0 || end == runs.c_str() || *first < 1) return false;
  if (*end == '\0') {
    *last = *first;
    return true;
  }
  if (*end != '-') return false;
  const char* b = end + 1;
  *last = strtol(b, &end, 10);
  return errno == 0 && end != b && *end == '\0' && *last >= *first;
}

nlohmann::json range_json(const DfRange& r) {
  nlohmann::json j = nlohmann::json::object();
  if (!r.runs.empty()) j["runs"] = r.runs;
  if (!r.start.empty()) j["start"] = r.start;
  if (!r.stop.empty()) j["stop"] = r.stop;
  return j;
}

// Counts every candidate with `width` threads; the counts in order.
std::vector<DfCount> count_all(const std::vector<DfRange>& cands, int width,
                               const DfCountFn& count) {
  std::vector<DfCount> out(cands.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < cands.size();) out[k] = count(cands[k]);
  };
  std::vector<std::thread> ts;
  const size_t n = std::min(cands.size(), static_cast<size_t>(std::max(1, width)));
  for (size_t i = 0; i < n; i++) ts.emplace_back(work);
  for (std::thread& t : ts) t.join();
  return out;
}

// A spool file in TMPDIR that goes away with its last handle; null when it
// cannot be made.
FILE* spool_file() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/daqfetch-part-XXXXXX";
  int fd = mkstemp(&tmpl[0]);
  if (fd < 0) return nullptr;
  unlink(tmpl.c_str());
  FILE* f = fdopen(fd, "w+");
  if (f == nullptr) close(fd);
  return f;
}

// Copies what `spool` holds to `out`; DF_SPOOL_FAILED or DF_WRITE_FAILED
// when reading or writing fails, else 0.
int copy_spool(FILE* spool, FILE* out) {
  if (fflush(spool) != 0 || fseek(spool, 0, SEEK_SET) != 0) return DF_SPOOL_FAILED;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, spool)) > 0)
    if (fwrite(buf, 1, n, out) != n) return DF_WRITE_FAILED;
  if (ferror(spool)) return DF_SPOOL_FAILED;
  return fflush(out) == 0 ? 0 : DF_WRITE_FAILED;
}

// One part as the threads and the writer share it.
struct PartSlot {
  FILE* spool = nullptr;
  bool done = false;  // the part ended, or was never started
  bool ran = false;   // it was fetched (else skipped, or no spool)
  int status = 0;
  nlohmann::json manifest;
};

// One split fetch: the threads fetch the parts into spools, the writer
// copies the spools out in the order of the parts.
class PartRun {
 public:
  PartRun(const std::vector<DfRange>& parts, const DfPartFetchFn& fetch,
          const std::function<bool()>& stopped)
      : parts_(parts), fetch_(fetch), stopped_(stopped), slots_(parts.size()) {}

  // The body of a fetching thread: takes the next part until none is left.
  void work() {
    for (size_t k; (k = next_.fetch_add(1)) < parts_.size();) {
      const bool skipped = cancel_.load() || stopped_();
      FILE* spool = skipped ? nullptr : spool_file();
      int status = skipped ? DF_STOPPED : DF_SPOOL_FAILED;
      nlohmann::json m;
      if (spool != nullptr) status = fetch_(k, parts_[k], k == 0, spool, &m);
      std::lock_guard<std::mutex> l(mu_);
      PartSlot& s = slots_[k];
      s.spool = spool;
      s.ran = spool != nullptr;
      s.status = status;
      s.manifest = std::move(m);
      s.done = true;
      cv_.notify_all();
    }
  }

  // Copies the spools to `out` in order as their parts end; stops at the
  // first part that failed or was not fetched. The status of the fetch.
  int write_in_order(FILE* out) {
    for (size_t k = 0; k < parts_.size(); k++) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return slots_[k].done; });
      PartSlot& s = slots_[k];
      if (!s.ran) return s.status;
      FILE* spool = s.spool;
      const int status = s.status;
      l.unlock();
      // What the failed part wrote before it failed is written too, as one
      // fetch of the whole range would have written it.
      const int copied = copy_spool(spool, out);
      saved_errno_ = errno;
      written_ = k + 1;
      if (copied != 0 || status != 0) return copied != 0 ? copied : status;
    }
    return 0;
  }

  // The parts not started yet are skipped.
  void cancel() { cancel_.store(true); }

  // Once the threads are joined: closes the spools and appends the
  // manifest of every part that was fetched.
  void collect(std::vector<nlohmann::json>* manifests) {
    for (size_t k = 0; k < slots_.size(); k++) {
      PartSlot& s = slots_[k];
      if (s.spool != nullptr) fclose(s.spool);
      if (!s.ran) continue;
      nlohmann::json p = std::move(s.manifest);
      p["part"] = k;
      p["range"] = range_json(parts_[k]);
      p["written"] = k < written_;
      manifests->push_back(std::move(p));
    }
  }

  // Of the last copy: why writing the output failed.
  int saved_errno() const { return saved_errno_; }

 private:
  const std::vector<DfRange>& parts_;
  const DfPartFetchFn& fetch_;
  const std::function<bool()>& stopped_;
  std::vector<PartSlot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> cancel_{false};
  size_t written_ = 0;  // parts copied out, the failed one included
  int saved_errno_ = 0;
};

}  // namespace

std::vector<long> df_time_edges(long lo, long hi, int n) {
  if (hi <= lo) return {lo, lo + 1};
  const long k = std::max(1L, std::min(static_cast<long>(n), hi - lo));
  std::vector<long> e;
  for (long i = 0; i <= k; i++) e.push_back(lo + (i * (hi - lo)) / k);
  return e;
}

std::vector<DfRange> df_candidate_parts(const DfRange& whole, const DfCount& counted, int slices) {
  std::vector<DfRange> out;
  long first = 0, last = 0;
  if (!whole.runs.empty()) {
    if (!run_bounds(whole.runs, &first, &last)) return out;
    // A time range given with the runs bounds every part as it bounds the whole.
    for (long r = first; r <= last; r++)
      out.push_back(DfRange{std::to_string(r), whole.start, whole.stop});
    return out;
  }
  const std::vector<long> e = df_time_edges(counted.first_sec, counted.last_sec + 1, slices);
  for (size_t k = 0; k + 1 < e.size(); k++) {
    DfRange p;
    p.start = k == 0 ? whole.start : std::to_string(e[k]);
    p.stop = k + 2 == e.size() ? whole.stop : std::to_string(e[k + 1]);
    out.push_back(p);
  }
  return out;
}

int df_plan_parts(const DfRange& whole, int width, int mismatch_status, const DfCountFn& count,
                  std::vector<DfRange>* parts, std::string* why) {
  parts->clear();
  const DfCount all = count(whole);
  if (all.result != DfCount::COUNTED || all.events <= 0) return DF_PLAN_UNSPLIT;
  // Twice as many time slices as threads, so that one slow slice does not
  // leave the other threads idle at the end.
  std::vector<DfRange> cands = df_candidate_parts(whole, all, 2 * width);
  if (cands.size() <= 1) return DF_PLAN_UNSPLIT;
  // One file per run of the range holds events: no run is empty, and a run
  // cannot hold an event twice, so there is nothing to count.
  if (!whole.runs.empty() && all.files == static_cast<long>(cands.size())) {
    *parts = cands;
    return 0;
  }
  const std::vector<DfCount> counts = count_all(cands, width, count);
  long total = 0;
  for (size_t k = 0; k < cands.size(); k++) {
    const DfCount& c = counts[k];
    if (c.result == DfCount::FAILED) {
      *why = c.why;
      parts->clear();
      return c.status;
    }
    if (c.result == DfCount::COUNTED && c.events > 0) {
      total += c.events;
      parts->push_back(cands[k]);
    }
  }
  if (total != all.events) {
    *why = "the parts hold " + std::to_string(total) + " events but the whole range holds " +
           std::to_string(all.events) + ": a split would not deliver the range exactly once";
    parts->clear();
    return mismatch_status;
  }
  if (parts->size() <= 1) {
    parts->clear();
    return DF_PLAN_UNSPLIT;
  }
  return 0;
}

int df_run_parts(const std::vector<DfRange>& parts, int threads, const DfPartFetchFn& fetch,
                 const std::function<bool()>& stopped, FILE* out,
                 std::vector<nlohmann::json>* manifests) {
  PartRun run(parts, fetch, stopped);
  std::vector<std::thread> ts;
  const size_t n = std::min(parts.size(), static_cast<size_t>(std::max(1, threads)));
  for (size_t i = 0; i < n; i++) ts.emplace_back([&run] { run.work(); });
  const int result = run.write_in_order(out);
  run.cancel();
  for (std::thread& t : ts) t.join();
  run.collect(manifests);
  errno = run.saved_errno();
  return result;
}

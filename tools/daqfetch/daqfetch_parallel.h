// daqfetch --parallel: one request split into parts (one per run of a run
// range, or equal whole-second slices of a time range), fetched by several
// threads, each part into a spool file of its own, and written out in order.
// The fetch of a part and the statistics request are the caller's: this
// side plans, runs and orders.
#ifndef DAQFETCH_PARALLEL_H
#define DAQFETCH_PARALLEL_H

#include <stdio.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// A range as the options --runs, --start and --stop give it.
struct DfRange {
  std::string runs;         // "FIRST" or "FIRST-LAST", or "" for a time range
  std::string start, stop;  // a time range; an empty stop is the request's default
};

// What the statistics request says of a range.
struct DfCount {
  enum Result { COUNTED, EMPTY, FAILED };
  Result result = FAILED;
  long events = 0;
  long first_sec = 0, last_sec = 0;  // whole seconds of the first and last event
  long files = 0;                    // data files that hold the events
  int status = 0;                    // FAILED: the exit status of the failure
  std::string why;                   // FAILED: what went wrong, one line
};

// Runs the statistics request for a range. May be called from several
// threads at once.
using DfCountFn = std::function<DfCount(const DfRange&)>;

// Whole-second cuts of [lo, hi) into at most `n` slices: the edges
// lo = e0 < e1 < ... < ek = hi, fewer slices when the span has fewer seconds.
std::vector<long> df_time_edges(long lo, long hi, int n);

// The candidate parts of `whole` before empty ones are dropped: one per run
// of a run range; for a time range `slices` slices of the occupied span
// (from `counted`), the outer edges the caller's own start and stop so that
// the first and last part select exactly what the whole request does, the
// inner ones whole seconds (epoch seconds as text), shared by neighbours: a
// server selects [start, stop) by the events' whole seconds, so no event is
// in two parts and none is lost.
std::vector<DfRange> df_candidate_parts(const DfRange& whole, const DfCount& counted, int slices);

// Plans the parts of `whole` with `width` threads counting. Returns 0 with
// the non-empty parts in order in *parts; DF_PLAN_UNSPLIT when the whole
// range cannot be counted or holds one part only (the caller fetches it as
// one request, which reports any failure as it would); otherwise the exit
// status of a failed count, or of parts whose events do not add up to the
// whole range's (`mismatch_status`), with *why saying so.
enum { DF_PLAN_UNSPLIT = -1 };
int df_plan_parts(const DfRange& whole, int width, int mismatch_status, const DfCountFn& count,
                  std::vector<DfRange>* parts, std::string* why);

// Fetches part `index` into `out`; `first` says whether it is the first part
// (the one to write a header line). Returns its exit status, its record in
// *manifest. Called from several threads at once.
using DfPartFetchFn = std::function<int(size_t index, const DfRange& part, bool first, FILE* out,
                                        nlohmann::json* manifest)>;

// Fetches `parts` with `threads` threads, each part into a spool file (in
// TMPDIR, unlinked at once), and copies each spool to `out` as soon as it and
// every part before it have ended, so that the output is in order and memory
// stays bounded by the parts' caches. Stops at the first part, in order,
// that fails: the parts before it are written whole and that one as far as
// it came; no later part is started or written. `stopped` is polled before
// each part starts. Returns that part's exit status (0 when every part came),
// DF_WRITE_FAILED when `out` could not be written (errno tells why),
// DF_SPOOL_FAILED when a spool file could not be made or read, or DF_STOPPED
// when `stopped` kept the next part from starting. *manifests gets one
// record per part that ran, in order, with its index, range and whether it
// was written.
enum { DF_WRITE_FAILED = -2, DF_SPOOL_FAILED = -3, DF_STOPPED = -4 };
int df_run_parts(const std::vector<DfRange>& parts, int threads, const DfPartFetchFn& fetch,
                 const std::function<bool()>& stopped, FILE* out,
                 std::vector<nlohmann::json>* manifests);

#endif

#!/bin/bash
# Runs every fuzz target of a libFuzzer build for a bounded time on its seed
# corpus and prints the executions per target.
#
#   FUZZ_SECONDS=60 FUZZ_JOBS=2 ./fuzz/run_fuzzers.sh build/fuzz [TARGET...]
#
# The seeds are written fresh by the build's fuzz_make_corpus and joined
# with the committed regression seeds (fuzz/corpus/<target>/); what a run
# adds to the corpus stays in BUILD/fuzz/work/<target>/ for the next run.
# A finding is saved as BUILD/fuzz/findings/<target>/crash-* (or leak-,
# timeout-, oom-), its report as BUILD/fuzz/logs/<target>.log; the script
# then exits non-zero. Add a finding to fuzz/corpus/<target>/ once it is
# fixed, so that the replay tests keep it fixed.
set -u
BUILD=${1:?usage: run_fuzzers.sh BUILD_DIR [TARGET...]}
shift
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-2}
SRC=$(cd "$(dirname "$0")" && pwd)
BIN=$BUILD/fuzz
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for b in "$BIN"/fuzz_*; do
    t=${b##*/fuzz_}
    [ -x "$b" ] && [ -f "$b" ] && [ "$t" != make_corpus ] && TARGETS+=("$t")
  done
fi
if [ ${#TARGETS[@]} -eq 0 ]; then
  echo "run_fuzzers: no fuzz targets in $BIN (build the fuzz preset first)" >&2
  exit 2
fi

for t in "${TARGETS[@]}"; do
  if [ ! -x "$BIN/fuzz_$t" ]; then
    echo "run_fuzzers: $BIN/fuzz_$t is missing (build the fuzz preset first)" >&2
    exit 2
  fi
done

SEEDS=$BIN/seeds
rm -rf "$SEEDS"
"$BIN/fuzz_make_corpus" "$SEEDS" >/dev/null || { echo "run_fuzzers: no seed corpus" >&2; exit 2; }
mkdir -p "$BIN/logs" "$BIN/findings" "$BIN/work"

run_one() {
  local t=$1 work=$BIN/work/$1 found=$BIN/findings/$1
  mkdir -p "$work" "$found"
  cp -n "$SEEDS/$t"/* "$work"/ 2>/dev/null
  [ -d "$SRC/corpus/$t" ] && cp -n "$SRC/corpus/$t"/* "$work"/ 2>/dev/null
  # stdout closed: the code under test prints its diagnostics there.
  "$BIN/fuzz_$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -close_fd_mask=1 \
    -timeout=20 -rss_limit_mb=2560 -max_len=65536 -artifact_prefix="$found/" "$work" \
    >"$BIN/logs/$t.log" 2>&1
  echo $? >"$BIN/logs/$t.rc"
}

echo "run_fuzzers: ${#TARGETS[@]} targets, ${SECONDS_EACH} s each, $JOBS at a time"
running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-18s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${TARGETS[@]}"; do
  log=$BIN/logs/$t.log
  rc=$(cat "$BIN/logs/$t.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(ls "$BIN/work/$t" | wc -l)
  if [ "$rc" = 0 ]; then
    result=ok
  else
    result="FINDING (rc $rc): $(ls "$BIN/findings/$t" | head -1); see $log"
    status=1
  fi
  printf '%-18s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$result"
done
exit $status

#!/bin/sh
# Runs every benchmark program of a build and prints one table per program:
# for each case our figure, the limit measured in the same run, their ratio
# and the goal, with a mark where the goal is missed.
#
#   bench/run_benchmarks.sh [BUILD_DIR]        (default build/release)
#
# Environment:
#   BENCH_RUNS=N       run every program N times; each row shows the run
#                      whose ratio is the median
#   BENCH_FILTER=RE    passed as --benchmark_filter to every program
#   BENCH_ONLY=NAMES   run only these programs (space-separated base names)
#   BENCH_OUT=DIR      where the JSON results and logs go
#                      (default BUILD_DIR/bench-results)
#   BENCH_CPUS=LIST    run every program pinned to these cores (taskset -c
#                      LIST, e.g. 2-6), so that runs compare on one machine
#
#   BENCH_STRICT=1     a missed goal makes the exit status 1 as well
#   BENCH_REPORT_ONLY=1  run nothing; print the tables of the results already
#                      in BENCH_OUT (files PROGRAM.RUN.json; several runs of
#                      a program give medians)
#
# Exit status: 1 when a program failed (or, with BENCH_STRICT=1, a goal was
# missed), else 0. Every table is printed either way.
set -u

BUILD=${1:-build/release}
RUNS=${BENCH_RUNS:-1}
OUT=${BENCH_OUT:-$BUILD/bench-results}

if [ ! -d "$BUILD/bench" ]; then
  echo "run_benchmarks.sh: no benchmarks in $BUILD (build it with the release preset)" >&2
  exit 2
fi
# Debian's interpreter, which the project's other Python runs on; a python3
# found first on PATH may be a version manager's shim.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=$(command -v python3)
if [ -z "$PYTHON" ]; then
  echo "run_benchmarks.sh: python3 is needed to read the results" >&2
  exit 2
fi
mkdir -p "$OUT"
if [ "${BENCH_REPORT_ONLY:-0}" = 1 ]; then
  programs=""
  RUNS=$(ls "$OUT"/*.json 2>/dev/null | sed 's/.*\.\([0-9]*\)\.json$/\1/' | sort -n | tail -1)
  RUNS=${RUNS:-1}
else
  rm -f "$OUT"/*.json
  programs=$(find "$BUILD/bench" -type f -name 'bench_*' -perm -u+x ! -path '*/CMakeFiles/*' | sort)
  if [ -z "$programs" ]; then
    echo "run_benchmarks.sh: no benchmark programs under $BUILD/bench" >&2
    exit 2
  fi
fi

pin=""
if [ -n "${BENCH_CPUS:-}" ]; then
  if ! command -v taskset >/dev/null 2>&1; then
    echo "run_benchmarks.sh: BENCH_CPUS needs taskset (util-linux)" >&2
    exit 2
  fi
  pin="taskset -c $BENCH_CPUS"
  echo "pinned to cores $BENCH_CPUS" >&2
fi

failed=""
for prog in $programs; do
  name=$(basename "$prog")
  if [ -n "${BENCH_ONLY:-}" ]; then
    case " $BENCH_ONLY " in *" $name "*) ;; *) continue ;; esac
  fi
  run=1
  while [ "$run" -le "$RUNS" ]; do
    echo "running $name ($run/$RUNS)" >&2
    set -- --benchmark_out="$OUT/$name.$run.json" --benchmark_out_format=json
    if [ -n "${BENCH_FILTER:-}" ]; then set -- "$@" --benchmark_filter="$BENCH_FILTER"; fi
    if ! $pin "$prog" "$@" >"$OUT/$name.$run.log" 2>&1; then
      echo "run_benchmarks.sh: $name failed, see $OUT/$name.$run.log" >&2
      failed="$failed $name"
    fi
    run=$((run + 1))
  done
done

"$PYTHON" - "$OUT" "$RUNS" <<'PY'
import glob, json, os, re, sys
from collections import OrderedDict

out_dir, runs = sys.argv[1], int(sys.argv[2])

# Goals for cases whose program reports no goal counter: (name pattern,
# "min" or "max", ratio). A goal_min / goal_max counter always wins.
FALLBACK_GOALS = [
]

def si(v):
    if v is None:
        return "-"
    a = abs(v)
    for f, s in ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k")):
        if a >= f:
            return "%.3g%s" % (v / f, s)
    return "%.3g" % v

def median(xs):
    xs = sorted(x for x in xs if x is not None)
    if not xs:
        return None
    n = len(xs)
    return xs[n // 2] if n % 2 else 0.5 * (xs[n // 2 - 1] + xs[n // 2])

def clean(name):
    # "client/push/scalar/iterations:1/real_time" -> "client/push/scalar"
    parts = [p for p in name.split("/")
             if not re.match(r"^(iterations|real_time|manual_time|repeats|threads|min_time):?", p)]
    return "/".join(parts)

# program -> case -> list of result dicts (one per run)
results = OrderedDict()
for path in sorted(glob.glob(os.path.join(out_dir, "*.json"))):
    prog = os.path.basename(path).rsplit(".", 2)[0]
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        results.setdefault(prog, OrderedDict())["(unreadable results)"] = [{"error": str(e)}]
        continue
    cases = results.setdefault(prog, OrderedDict())
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        cases.setdefault(clean(b.get("name", "?")), []).append(b)

missed_any = False
# case -> the figures the goal table reads: the chosen run, and every run
picked = {}
for prog, cases in results.items():
    rows = []
    for case, rs in cases.items():
        errs = [r.get("error_message", r.get("error", "")) for r in rs
                if r.get("error_occurred") or "error" in r]
        if errs:
            rows.append((case, "-", "-", "", "-", "-", "ERROR: " + errs[0]))
            missed_any = True
            continue
        # With several runs, the run whose ratio is the median (the lower
        # middle one for an even count) gives all three figures, so that
        # they stay consistent with each other.
        timed = [r for r in rs if r.get("ratio") is not None]
        spread = "-"
        if timed:
            timed.sort(key=lambda r: r["ratio"])
            pick = timed[(len(timed) - 1) // 2]
            ours, limit, ratio = pick.get("ours"), pick.get("limit"), pick["ratio"]
            # The spread of the ratio: over the runs, and over the rounds
            # inside a run where the case reports them.
            lo = min([r["ratio"] for r in timed] + [r["spread_min"] for r in timed if "spread_min" in r])
            hi = max([r["ratio"] for r in timed] + [r["spread_max"] for r in timed if "spread_max" in r])
            if len(timed) > 1 or any("spread_min" in r for r in timed):
                spread = "%.3f-%.3f" % (lo, hi)
            picked[case] = {"pick": pick, "runs": timed}
        else:
            ours = median([r.get("ours") for r in rs])
            limit = median([r.get("limit") for r in rs])
            ratio = ours / limit if ours is not None and limit else None
        unit = rs[0].get("label", "")
        gmin = rs[0].get("goal_min")
        gmax = rs[0].get("goal_max")
        if gmin is None and gmax is None:
            for pat, kind, val in FALLBACK_GOALS:
                if re.search(pat, case):
                    gmin, gmax = (val, None) if kind == "min" else (None, val)
                    break
        if ours is None:
            # A benchmark without the ratio counters: show its own figure.
            for key, u in (("items_per_second", "items/s"), ("bytes_per_second", "B/s")):
                if key in rs[0]:
                    ours, unit = median([r.get(key) for r in rs]), u
                    break
            else:
                ours = median([r.get("real_time") for r in rs])
                unit = rs[0].get("time_unit", "")
        goal, mark = "-", ""
        gabs = rs[0].get("goal_abs_min")
        if gabs is not None and ours is not None:
            # A goal on the figure itself (a rate that must be reached).
            goal = ">= %s" % si(gabs)
            mark = "ok" if ours >= gabs else "MISSED"
        elif ratio is not None and gmin is not None:
            goal = ">= %.2f" % gmin
            mark = "ok" if ratio >= gmin else "MISSED"
        elif ratio is not None and gmax is not None:
            goal = "<= %.2f" % gmax
            mark = "ok" if ratio <= gmax else "MISSED"
        if mark == "MISSED":
            missed_any = True
        rows.append((case, si(ours), si(limit), unit,
                     "-" if ratio is None else "%.3f" % ratio, spread, goal, mark))
    head = ("benchmark", "ours", "limit", "unit", "ratio", "spread", "goal", "")
    w = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    title = "%s%s" % (prog, "" if runs == 1 else "  (the run with the median ratio, of %d)" % runs)
    print()
    print(title)
    left = (0, 3, 6, 7)
    line = "  ".join(("%-*s" if i in left else "%*s") % (w[i], h) for i, h in enumerate(head))
    print(line.rstrip())
    print("-" * len(line.rstrip()))
    for r in rows:
        print("  ".join(("%-*s" if i in left else "%*s") % (w[i], str(c))
                        for i, c in enumerate(r)).rstrip())
print()

# The goals of the whole road, each beside its figure. "ratio": the chosen
# run's ratio; "worst": the lowest ratio of all runs and rounds; "abs": our
# figure itself; "counter:NAME": a counter of the chosen run.
GOALS = [
    ("daqfetch CSV, 1-scalar events / raw reader", "e2e/daqfetch_csv/scalar", "ratio", ">=", 0.5),
    ("daqfetch CSV, 1 KiB events / raw reader", "e2e/daqfetch_csv/waveform_1KiB", "ratio", ">=", 0.5),
    ("daqfetch CSV, 256 KiB waveforms, payload B/s", "e2e/daqfetch_csv/waveform_256KiB", "abs", ">=", 100e6),
    ("daqfetch CSV, 4 MiB waveforms, payload B/s", "e2e/daqfetch_csv/waveform_4MiB", "abs", ">=", 100e6),
    ("simulator's 1-scalar stream / raw batched TCP", "e2e/simulator_stream/scalar", "ratio", ">=", 0.5),
    ("waits on a stream whose consumer keeps up", "client/push_paced/scalar", "counter:waits", "<=", 0),
    ("time to first event in process, 1-event fetch (ms)", "e2e/first_event/in_process", "abs", "<=", 5.0),
    ("daqfetch start / minimal program, same libraries", "e2e/start/daqfetch", "ratio", "<=", 1.3),
    ("connect, 1 server / its floor", "connect/servers:1", "ratio", "<=", 2.0),
    ("connect, 16 servers, 15 busy / 1 server", "e2e/connect/servers:16", "ratio", "<=", 10.0),
    ("ingestion per channel, 4096 / 16 channels", "ingest/per_channel/4096_vs_16", "ratio", "<=", 1.5),
    ("get_monitor oldest + removal, depth 10000 / 100", "client/get_monitor_oldest/10000_vs_100", "ratio", "<=", 2.0),
    ("push, large events / raw TCP, worst of runs", "client/push/waveform_16x4096", "worst", ">=", 0.6),
    ("push, one scalar / raw TCP buffered", "client/push/scalar", "ratio", ">=", 0.35),
    ("handshake / raw ping-pong", "client/handshake/scalar", "ratio", ">=", 0.85),
    ("EqCall round trip / bare ZeroMQ exchange", "BM_EqCallRoundTrip/op:2/bytes:1024", "ratio", "<=", 1.2),
]
table = []
for label, case, how, op, val in GOALS:
    got = picked.get(case)
    fig = None
    if got is not None:
        pick = got["pick"]
        if how == "ratio":
            fig = pick.get("ratio")
        elif how == "abs":
            fig = pick.get("ours")
        elif how == "worst":
            fig = min([r["ratio"] for r in got["runs"]] +
                      [r["spread_min"] for r in got["runs"] if "spread_min" in r])
        elif how.startswith("counter:"):
            fig = pick.get(how.split(":", 1)[1])
    if fig is None:
        mark = "not measured"
    else:
        ok = fig >= val if op == ">=" else fig <= val
        mark = "met" if ok else "MISSED"
        if not ok:
            missed_any = True
    table.append((label, case, "-" if fig is None else ("%.3f" % fig if abs(fig) < 1000 else si(fig)),
                  "%s %s" % (op, si(val) if val >= 1000 else "%g" % val), mark))
head = ("goal", "case", "figure", "goal", "")
w = [max(len(str(r[i])) for r in table + [head]) for i in range(len(head))]
print("goals of the whole road")
line = "  ".join(("%*s" if i == 2 else "%-*s") % (w[i], h) for i, h in enumerate(head))
print(line.rstrip())
print("-" * len(line.rstrip()))
for r in table:
    print("  ".join(("%*s" if i == 2 else "%-*s") % (w[i], str(c)) for i, c in enumerate(r)).rstrip())
print()
sys.exit(1 if missed_any else 0)
PY
missed=$?
status=0
if [ "$missed" -eq 0 ]; then
  echo "every goal met"
else
  echo "some goals missed (marked MISSED)"
  [ "${BENCH_STRICT:-0}" = 1 ] && status=1
fi
if [ -n "$failed" ]; then
  echo "failed programs:$failed" >&2
  status=1
fi
exit "$status"

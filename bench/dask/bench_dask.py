"""A range of runs read in parallel parts (one per run) on a
distributed.LocalCluster of process workers, with 1 worker and with 4, from
two simulator servers that each serve 2 requests at once.

Our figure: events/s read with 4 workers; the figure it is held against:
events/s read with 1 worker, measured in the same run, in alternating
rounds (median of AFBENCH_DASK_ROUNDS, default 3). A round is the whole read
as a user runs it: planning (the statistics requests and the probe) and
every part fetched into the workers' memory (``Client.persist``). After each
round, outside the timing, the values are gathered and compared with one
fetch of the whole range.

Three cases:
  paced          8 runs; each simulator stream waits AFBENCH_DASK_SLOW_US
                 (default 100) µs before every event, as a server that reads
                 its files from disk delivers a request at a bounded rate:
                 the case the servers' limit of 2 requests each is about.
                 Goal: ratio >= 2.5.
  unpaced        32 runs (AFBENCH_DASK_RUNS); the simulators serve from the
                 page cache at full speed, in the benchmark's own process, so
                 client, servers and Dask share this machine's cores. A read
                 has fixed costs (planning: the servers' counts and a probe;
                 the graph's submission) of about 60 ms; 32 parts make them
                 small beside the parts, as in a read over months of runs.
                 Goal: ratio >= 2.5.
  unpaced_8_runs the same with 8 runs: the fixed costs are as large as the
                 parallel work of 8 parts of 30 ms. No goal; shown for what
                 it is.

Writes its result as the benchmark tables expect (--benchmark_out=FILE);
the other Google Benchmark flags are accepted and ignored.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

import numpy as np

import archivefeed
import archivefeed.dask as afd
import distributed

PACED_RUNS = 8
RUNS = int(os.environ.get("AFBENCH_DASK_RUNS", "32"))
EVENTS_PER_RUN = int(os.environ.get("AFBENCH_DASK_EVENTS", "1000"))
ROUNDS = int(os.environ.get("AFBENCH_DASK_ROUNDS", "3"))
SLOW_US = int(os.environ.get("AFBENCH_DASK_SLOW_US", "100"))
CHANNELS = ["BPM.X", "WF.CAV1", "TRIG.COUNTS", "CAM.IMG", "BLM.PROF"]
GOAL = 2.5


def check_same(got, single):
    """Every channel value for value and in order, as one fetch gave it."""
    for name in single:
        ref = single[name]
        item = got[name]
        if isinstance(item, tuple):
            event, time_, values = item
            np.testing.assert_array_equal(event, ref.event)
            np.testing.assert_array_equal(time_, ref.time)
            np.testing.assert_array_equal(values, ref.values)
        else:
            frame = ref.to_pandas()
            np.testing.assert_array_equal(item.index.to_numpy(), frame.index.to_numpy())
            np.testing.assert_array_equal(item[name].to_numpy(), frame[name].to_numpy())


def collections_of(lazy):
    out = []
    for name in lazy:
        it = lazy[name]
        out.extend([it.event, it.time, it.values] if isinstance(it, afd.LazyChannel) else [it])
    return out


def one_round(client, servers, runs, events, single):
    with client.as_current():
        t = time.perf_counter()
        lazy = afd.read(runs=(1, runs), channels=CHANNELS, servers=servers)
        held = client.persist(collections_of(lazy))
        distributed.wait(distributed.futures_of(held))
        rate = events / (time.perf_counter() - t)
    got = lazy.compute(scheduler=client)
    check_same(got, single)
    return rate


def run_case(runs, slow_us):
    with archivefeed.Simulator(
        devices=["DAQ.SERVER1"], max_jobs=2, runs=runs, events=EVENTS_PER_RUN, slow_us=slow_us
    ) as a, archivefeed.Simulator(a.data_dir, devices=["DAQ.SERVER2"], max_jobs=2, slow_us=slow_us) as b:
        servers = list(a.servers) + list(b.servers)
        single = archivefeed.fetch(runs=(1, runs), channels=CHANNELS, servers=servers)
        events = single.records
        clusters = {}
        try:
            for w in (1, 4):
                c = distributed.LocalCluster(
                    n_workers=w, threads_per_worker=1, processes=True, dashboard_address=None
                )
                client = distributed.Client(c, set_as_default=False)
                clusters[w] = (c, client)
                client.run(lambda: __import__("archivefeed.dask"))
            rates = {1: [], 4: []}
            for _ in range(ROUNDS):
                for w in (1, 4):
                    rates[w].append(one_round(clusters[w][1], servers, runs, events, single))
        finally:
            for c, client in clusters.values():
                client.close()
                c.close()
    return statistics.median(rates[4]), statistics.median(rates[1])


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--benchmark_out")
    ap.add_argument("--benchmark_out_format", default="json")
    ap.add_argument("--benchmark_filter")
    args, _ = ap.parse_known_args(argv)

    rows = []
    cases = (
        ("paced", PACED_RUNS, SLOW_US, GOAL),
        ("unpaced", RUNS, 0, GOAL),
        ("unpaced_8_runs", PACED_RUNS, 0, None),
    )
    for case, runs, slow, goal in cases:
        name = "dask/%d_runs/%s/4_workers_vs_1" % (runs, case.split("_")[0])
        if args.benchmark_filter and not re.search(args.benchmark_filter, name):
            continue
        ours, limit = run_case(runs, slow)
        row = {
            "name": name,
            "run_type": "iteration",
            "iterations": 1,
            "real_time": 0,
            "time_unit": "ms",
            "ours": ours,
            "limit": limit,
            "ratio": ours / limit,
            "label": "events/s",
        }
        if goal is not None:
            row["goal_min"] = goal
        rows.append(row)
        print("%s: 4 workers %.0f events/s, 1 worker %.0f events/s, ratio %.2f"
              % (name, ours, limit, ours / limit))
    if args.benchmark_out:
        with open(args.benchmark_out, "w") as f:
            json.dump({"context": {"executable": "bench_dask", "rounds": ROUNDS}, "benchmarks": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

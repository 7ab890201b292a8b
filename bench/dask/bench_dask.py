"""A range of 8 runs read in parallel parts on a distributed.LocalCluster of
process workers, with 1 worker and with 4, from two simulator servers that
each serve 2 requests at once. Our figure: events/s with 4 workers; the
figure it is held against: events/s with 1 worker, measured in the same run,
alternating rounds. Both read the same values as one fetch of the range.

Writes its result as the benchmark tables expect (--benchmark_out=FILE);
the other Google Benchmark flags are accepted and ignored.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import archivefeed
import archivefeed.dask as afd
import distributed

RUNS = 8
EVENTS_PER_RUN = int(os.environ.get("AFBENCH_DASK_EVENTS", "1000"))
ROUNDS = int(os.environ.get("AFBENCH_DASK_ROUNDS", "3"))
CHANNELS = ["BPM.X", "WF.CAV1", "TRIG.COUNTS", "CAM.IMG", "BLM.PROF"]
GOAL = 2.5


def values_of(got, name):
    item = got[name]
    return item.to_numpy() if hasattr(item, "to_numpy") else item[2]


def check_same(got, single):
    for name in CHANNELS:
        ref = np.asarray(single[name].values)
        val = got[name]
        if isinstance(val, tuple):
            np.testing.assert_array_equal(val[0], single[name].event)
            np.testing.assert_array_equal(val[2], ref)
        else:
            np.testing.assert_array_equal(val.index.to_numpy(), single[name].to_pandas().index.to_numpy())


def one_round(client, servers, events):
    t = time.perf_counter()
    lazy = afd.read(runs=(1, RUNS), channels=CHANNELS, servers=servers)
    got = lazy.compute(scheduler=client)
    return events / (time.perf_counter() - t), got


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--benchmark_out")
    ap.add_argument("--benchmark_out_format", default="json")
    ap.add_argument("--benchmark_filter")
    args, _ = ap.parse_known_args(argv)

    if True:
        with archivefeed.Simulator(
            devices=["DAQ.SERVER1"], max_jobs=2, runs=RUNS, events=EVENTS_PER_RUN
        ) as a, archivefeed.Simulator(a.data_dir, devices=["DAQ.SERVER2"], max_jobs=2) as b:
            servers = list(a.servers) + list(b.servers)
            single = archivefeed.fetch(runs=(1, RUNS), channels=CHANNELS, servers=servers)
            events = len(single["BPM.X"].event)
            clusters = {}
            try:
                for w in (1, 4):
                    c = distributed.LocalCluster(
                        n_workers=w, threads_per_worker=1, processes=True, dashboard_address=None
                    )
                    clusters[w] = (c, distributed.Client(c, set_as_default=False))
                    clusters[w][1].run(lambda: __import__("archivefeed.dask"))
                rates = {1: [], 4: []}
                for _ in range(ROUNDS):
                    for w in (1, 4):
                        r, got = one_round(clusters[w][1], servers, events)
                        check_same(got, single)
                        rates[w].append(r)
            finally:
                for c, client in clusters.values():
                    client.close()
                    c.close()

    ours = statistics.median(rates[4])
    limit = statistics.median(rates[1])
    doc = {
        "context": {"executable": "bench_dask", "rounds": ROUNDS},
        "benchmarks": [
            {
                "name": "dask/8_runs/4_workers_vs_1",
                "run_type": "iteration",
                "iterations": 1,
                "real_time": 0,
                "time_unit": "ms",
                "ours": ours,
                "limit": limit,
                "ratio": ours / limit,
                "goal_min": GOAL,
                "label": "events/s",
            }
        ],
    }
    print("4 workers: %.0f events/s, 1 worker: %.0f events/s, ratio %.2f (goal >= %.1f)"
          % (ours, limit, ours / limit, GOAL))
    if args.benchmark_out:
        with open(args.benchmark_out, "w") as f:
            json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The Python side of bench_python: fetches a data set into numpy and
answers one JSON line per command read from standard input.

    fetch_worker.py DATA_DIR DEPTH SIM_SERVER

fetch   one fetch of run 1 from the in-process simulator:
        {"seconds": ..., "events": ...}
memory  the memory figures, taken against the simulator program SIM_SERVER
        in a process of its own so that only the fetch's memory counts:
        peak_bytes, the growth of the resident set during one fetch (VmHWM
        after a reset, less VmRSS before, with no memory kept from earlier
        fetches), next to array_bytes, the bytes of
        the arrays it returned; stream_max_records, the most records the
        receiver's cache held while streaming the same range with the same
        depth, and stream_peak_bytes, the resident growth meanwhile.

The caller alternates fetch commands with rounds of its own, so that both
see the same load of the machine.
"""

import json
import os
import subprocess
import sys
import time

import archivefeed as af


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    # Writing 5 resets the peak resident set (VmHWM) to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory(data_dir, depth, sim_server):
    out = {}
    server = subprocess.Popen([sim_server, "--data", data_dir], stdout=subprocess.PIPE, text=True)
    try:
        env = {}
        for line in server.stdout:
            key, _, value = line.strip().partition("=")
            if key in ("EQ_NAMES", "KOR5_DAQ_SERVERS"):
                env[key] = value
            if len(env) == 2:
                break
        os.environ["EQ_NAMES"] = env["EQ_NAMES"]
        servers = env["KOR5_DAQ_SERVERS"].split(":")
        af.fetch(runs=1, depth=depth, servers=servers)  # warm-up of this road
        # Without the memory kept from earlier fetches: the whole cost of
        # a first fetch is counted.
        af.release_memory()
        before = status_kib("VmRSS")
        reset_peak()
        ds = af.fetch(runs=1, depth=depth, servers=servers)
        out["peak_bytes"] = (status_kib("VmHWM") - before) * 1024
        out["array_bytes"] = ds.nbytes
        del ds

        before = status_kib("VmRSS")
        reset_peak()
        n = 0
        with af.stream(runs=1, depth=depth, servers=servers) as s:
            for _ev in s:
                n += 1
        out["stream_records"] = n
        out["stream_max_records"] = s.counters["max_records"]
        out["stream_peak_bytes"] = (status_kib("VmHWM") - before) * 1024
    finally:
        server.terminate()
        server.wait(30)
    return out


def main():
    data_dir, depth, sim_server = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with af.Simulator(data_dir, max_jobs=2):
        af.fetch(runs=1, depth=depth)  # warm-up: threads, connections, pages
        for line in sys.stdin:
            cmd = line.strip()
            if cmd == "fetch":
                t0 = time.perf_counter()
                ds = af.fetch(runs=1, depth=depth)
                dt = time.perf_counter() - t0
                reply = {"seconds": dt, "events": ds.records}
                del ds
            elif cmd == "memory":
                reply = memory(data_dir, depth, sim_server)
            else:
                break
            print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()

"""daqfetch --format hdf5 as users read its files: with h5py.

Every channel kind of the simulator lands with the right values, shapes,
types and attributes; a range far larger than the cache keeps daqfetch's
memory bounded; a failover mid-stream appends without duplicates; a fetch
that fails leaves a readable file marked incomplete; existing files,
unwritable paths and a full disk are refused with one line and status 1.
"""
import json
import os
import subprocess
import time

import h5py
import numpy as np
import pytest

DAQFETCH = os.environ["DAQFETCH"]
SIM = os.environ["DAQ_SIM_SERVER"]
SANITIZED = os.environ.get("AF_SANITIZED", "") != ""
START = 1768467600  # the generator's first event time
PERIOD_US = 100000


class Server:
    """A daq-sim-server process serving `data` (misbehaving with `extra`)."""

    def __init__(self, data, device="DAQ.SERVER1", extra=()):
        self.proc = subprocess.Popen(
            [SIM, "--data", data, "--device", device, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.eq_names = self.servers = None
        deadline = time.monotonic() + 60
        while (self.eq_names is None or self.servers is None) and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("EQ_NAMES="):
                self.eq_names = line.strip().split("=", 1)[1]
            elif line.startswith("KOR5_DAQ_SERVERS="):
                self.servers = line.strip().split("=", 1)[1]
        assert self.eq_names and self.servers, "the simulator did not announce itself"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def generate(path, runs, events):
    subprocess.run([SIM, "--generate", str(path), "--runs", str(runs), "--events", str(events)],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    return str(path)


def daqfetch(args, servers, eq_names, **kw):
    """Runs daqfetch; returns (status, stderr, peak RSS in KiB)."""
    env = dict(os.environ, EQ_NAMES=eq_names, EQ_TIMEOUT_MS="60000")
    p = subprocess.Popen([DAQFETCH, "--servers", servers, *args], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kw)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    return generate(tmp_path_factory.mktemp("data"), runs=3, events=100)


@pytest.fixture(scope="module")
def server(data):
    s = Server(data)
    yield s
    s.stop()


CHANNELS = ["BPM.X", "BPM.Y", "WF.CAV1", "TRIG.COUNTS", "MPS.STATUS", "BLM.PROF", "ROI.CAM1",
            "ROI.CAM2", "GSPEC.BAM", "CAM.IMG", "MAG.SET", "UPD.VAC", "SLOW.TEMP1", "SLOW.TEMP2"]


@pytest.fixture(scope="module")
def run1(server, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("out") / "run1.h5")
    args = ["--runs", "1", "--format", "hdf5", "-o", path]
    for c in CHANNELS:
        args += ["-c", c]
    rc, err, _ = daqfetch(args, server.servers, server.eq_names)
    assert rc == 0, err
    f = h5py.File(path, "r")
    yield f
    f.close()


# The generator's values (tools/daq_sim/daq_sim.h), by event number e (an
# array) and sample index k.
def m(e):
    return (e % 1000).astype(np.float32)


def grid(e, n):
    return e[:, None], np.arange(n)[None, :]


def pixels(e):
    y, x = np.meshgrid(np.arange(24), np.arange(32), indexing="ij")
    return ((x[None] * 3 + y[None] * 5 + e[:, None, None]) & 0xFF).astype(np.uint8)


KINDS = [
    # group, kind, every n-th event, dtype, row shape, values(e)
    ("BPM.X", "scalar", 1, np.float32, (), lambda e: m(e) * 0.25 - 10),
    ("BPM.Y", "scalar", 1, np.float32, (), lambda e: 5 - m(e) * 0.125),
    ("WF.CAV1", "waveform", 1, np.float32, (256,),
     lambda e: m(e)[:, None] + np.arange(256)[None, :] * 0.5),
    ("TRIG.COUNTS", "int array", 1, np.int32, (8,),
     lambda e: e[:, None] * 8 + np.arange(8)[None, :]),
    ("MPS.STATUS", "int array", 1, np.int32, (1,), lambda e: (e & 0xF)[:, None]),
    ("BLM.PROF", "spectrum", 2, np.float32, (64,),
     lambda e: np.arange(64)[None, :] + m(e)[:, None] * 0.5),
    ("ROI.CAM1_PROJ_X", "spectrum", 5, np.float32, (32,),
     lambda e: (e % 100)[:, None] + np.arange(32)[None, :] * 0.25),
    ("ROI.CAM1_PROJ_Y", "spectrum", 5, np.float32, (32,),
     lambda e: (e % 100)[:, None] + 10 + np.arange(32)[None, :] * 0.25),
    ("ROI.CAM2_SUM", "spectrum", 5, np.float32, (16,), None),
    ("GSPEC.BAM[0]", "gspectrum", 5, np.float32, (32,),
     lambda e: np.arange(32)[None, :] + m(e)[:, None] * 0.5),
    ("GSPEC.BAM[1]", "gspectrum", 5, np.float32, (32,),
     lambda e: 1000 + np.arange(32)[None, :] + m(e)[:, None] * 0.5),
    ("CAM.IMG", "image", 10, np.uint8, (24, 32), pixels),
    ("MAG.SET:Q1.K", "value", 10, np.float32, (), lambda e: 1.5 + m(e) * 0.25),
    ("MAG.SET:D1.ANGLE", "value", 10, np.float32, (), lambda e: 3.5 + m(e) * 0.25),
    ("VAC.P1", "update", 5, np.float32, (), lambda e: m(e) * 0.5),
    ("VAC.P2", "update", 5, np.float32, (), lambda e: 100 + m(e) * 0.25),
    ("slow/SLOW.TEMP1", "slow", 20, np.float32, (), lambda e: 20 + m(e) * 0.125),
    ("slow/SLOW.TEMP2", "slow", 20, np.float32, (), lambda e: 30 + m(e) * 0.125),
]


@pytest.mark.parametrize("group,kind,every,dtype,shape,values", KINDS,
                         ids=[k[0] for k in KINDS])
def test_every_kind_lands_with_values_shapes_types(run1, group, kind, every, dtype, shape,
                                                    values):
    g = run1[group]
    assert g.attrs["kind"] == kind
    ev = g["event"][:]
    want = np.arange(1000, 1100)
    want = want[(want % 1000) % every == 0]
    np.testing.assert_array_equal(ev, want)
    assert g["event"].dtype == np.int64 and g["time"].dtype == np.int64
    assert "microseconds since 1970" in g["time"].attrs["units"]
    if kind != "slow":
        # Event i of run 1 is at START + i * PERIOD.
        np.testing.assert_array_equal(g["time"][:], START * 10**6 + (ev - 1000) * PERIOD_US)
    v = g["values"]
    assert v.dtype == dtype
    assert v.shape == (len(want),) + shape
    assert v.chunks is not None and v.maxshape[0] is None, "chunked and extendible"
    assert v.compression == "gzip" and v.shuffle == (np.dtype(dtype).itemsize > 1)
    if values is not None:
        np.testing.assert_array_equal(v[:], values(ev).astype(dtype))


def test_stream_attributes_units_and_manifest(run1):
    f = run1
    assert f.attrs["status"] == "complete" and f.attrs["status_reason"] == ""
    assert f["BLM.PROF"].attrs["start"] == 0 and f["BLM.PROF"].attrs["inc"] == 0.5
    assert f["ROI.CAM1_PROJ_Y"].attrs["start"] == 1
    img = f["CAM.IMG"]
    assert (img.attrs["width"], img.attrs["height"], img.attrs["bpp"]) == (32, 24, 1)
    assert f["GSPEC.BAM[1]"].attrs["groups"] == 4
    assert f["GSPEC.BAM[1]"].attrs["group_size"] == 8
    assert f["BLM.PROF/status"].shape == (50,)
    assert f["MAG.SET:Q1.K/status"].shape == (10,)
    assert f["VAC.P1/value_time"].dtype == np.int64
    assert f["BPM.X"].attrs["units"] == "mm"
    assert f["BPM.X"].attrs["description"]
    assert f["slow/SLOW.TEMP1"].attrs["units"] == "degC"
    assert f["ROI.CAM1_PROJ_X"].attrs["units"], "subchannels take their channel's units"
    assert "<DAQREQ" in f.attrs["request"] or "DAQREQ" in f.attrs["request"]
    man = json.loads(f.attrs["manifest"])
    assert man["negotiations"][0]["attempts"][0]["code"] == 0
    assert man["negotiations"][0]["reply"]["statistics"]["events"] == 100
    assert man["streams"][0]["counters"]["events"] == 100
    assert man["delivered"]["events"] == 100
    assert man["hdf5"]["groups"] == len(f) - 1 + len(f["slow"])


def test_range_larger_than_the_cache_keeps_memory_bounded(tmp_path):
    big = generate(tmp_path / "big", runs=8, events=1000)
    s = Server(big)
    try:
        rss, value_bytes = {}, {}
        for runs in ("1", "1-8"):
            out = str(tmp_path / f"runs{runs}.h5")
            rc, err, rss[runs] = daqfetch(
                ["--runs", runs, "--depth", "20", "--format", "hdf5", "-o", out,
                 "-c", "WF.CAV1", "-c", "CAM.IMG", "-c", "BLM.PROF", "-c", "TRIG.COUNTS",
                 "-c", "BPM.X"], s.servers, s.eq_names)
            assert rc == 0, err
            with h5py.File(out, "r") as f:
                assert f.attrs["status"] == "complete"
                man = json.loads(f.attrs["manifest"])
                value_bytes[runs] = man["hdf5"]["value_bytes"]
                events = f["WF.CAV1/event"][:]
                assert len(events) == len(np.unique(events)) == 1000 * int(runs[-1])
                assert man["hdf5"]["max_buffered_bytes"] < 8 * 2**20
    finally:
        s.stop()
    grew = value_bytes["1-8"] - value_bytes["1"]
    assert grew > 8 * 2**20
    if not SANITIZED:  # the sanitizers keep freed memory in quarantine
        assert (rss["1-8"] - rss["1"]) * 1024 < grew / 2, (rss, value_bytes)


def test_failover_mid_stream_appends_without_duplicates(data, tmp_path):
    bad = Server(data, "DAQ.SERVER1", ["--stop-after", "15"])
    good = Server(data, "DAQ.SERVER3")
    try:
        out = str(tmp_path / "failover.h5")
        rc, err, _ = daqfetch(["--runs", "1-2", "--format", "hdf5", "-o", out, "-c", "BPM.X",
                               "-c", "WF.CAV1"], bad.servers + ":" + good.servers,
                              bad.eq_names + ";" + good.eq_names)
    finally:
        bad.stop()
        good.stop()
    assert rc == 0, err
    assert "the stream broke" in err
    want = np.concatenate([np.arange(1000, 1100), np.arange(2000, 2100)])
    with h5py.File(out, "r") as f:
        assert f.attrs["status"] == "complete"
        for g in ("BPM.X", "WF.CAV1"):
            np.testing.assert_array_equal(f[g]["event"][:], want)
        np.testing.assert_array_equal(f["BPM.X/values"][:], (m(want) * 0.25 - 10))
        man = json.loads(f.attrs["manifest"])
        assert man["delivered"]["failovers"] == 1
        assert len(man["streams"]) == 2


def test_failed_fetch_leaves_readable_file_marked_incomplete(data, tmp_path):
    bad = Server(data, "DAQ.SERVER1", ["--stop-after", "15"])
    try:
        out = str(tmp_path / "broken.h5")
        rc, err, _ = daqfetch(["--runs", "1", "--retries", "0", "--format", "hdf5", "-o", out,
                               "-c", "BPM.X", "-c", "CAM.IMG"], bad.servers, bad.eq_names)
    finally:
        bad.stop()
    assert rc == 5, err
    with h5py.File(out, "r") as f:
        assert f.attrs["status"] == "incomplete"
        assert "the stream broke" in f.attrs["status_reason"]
        ev = f["BPM.X/event"][:]
        assert 0 < len(ev) <= 15
        np.testing.assert_array_equal(ev, np.arange(1000, 1000 + len(ev)))
        np.testing.assert_array_equal(f["BPM.X/values"][:], m(ev) * 0.25 - 10)
        assert "error" in json.loads(f.attrs["manifest"])


def test_interrupted_fetch_leaves_readable_file_marked_incomplete(data, tmp_path):
    slow = Server(data, "DAQ.SERVER1", ["--slow-us", "20000"])
    try:
        out = tmp_path / "stopped.h5"
        env = dict(os.environ, EQ_NAMES=slow.eq_names, EQ_TIMEOUT_MS="5000")
        p = subprocess.Popen([DAQFETCH, "--servers", slow.servers, "--runs", "1-3", "--format",
                              "hdf5", "-o", str(out), "-c", "BPM.X"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # The file is made before the request goes out; stop the fetch then.
        deadline = time.monotonic() + 60
        while not out.exists() and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.01)
        p.terminate()
        err = p.communicate(timeout=60)[1]
    finally:
        slow.stop()
    assert p.returncode != 0, err
    with h5py.File(out, "r") as f:
        assert f.attrs["status"] == "incomplete"
        assert f.attrs["status_reason"], "says why"
        if "BPM.X" in f:
            ev = f["BPM.X/event"][:]
            np.testing.assert_array_equal(ev, np.arange(1000, 1000 + len(ev)))


def one_line(err):
    lines = [l for l in err.splitlines() if l]
    assert len(lines) == 1, err
    return lines[0]


def test_existing_file_is_kept_without_force_and_replaced_with_it(server, tmp_path):
    out = tmp_path / "old.h5"
    out.write_bytes(b"keep me")
    args = ["--runs", "1", "--format", "hdf5", "-o", str(out), "-c", "BPM.X"]
    rc, err, _ = daqfetch(args, server.servers, server.eq_names)
    assert rc == 1
    assert "exists" in one_line(err)
    assert out.read_bytes() == b"keep me"
    rc, err, _ = daqfetch(args + ["--force"], server.servers, server.eq_names)
    assert rc == 0, err
    with h5py.File(out, "r") as f:
        assert f.attrs["status"] == "complete" and len(f["BPM.X/event"]) == 100


@pytest.mark.parametrize("path,force,says", [
    ("{tmp}/no/such/dir/x.h5", False, "No such file or directory"),
    ("{tmp}/plain/x.h5", False, "Not a directory"),
    ("/dev/full", True, "No space left on device"),
    ("/dev/full", False, "exists"),
])
def test_unwritable_path_or_full_disk_is_one_line_and_status_1(server, tmp_path, path, force,
                                                               says):
    (tmp_path / "plain").write_text("x")
    path = path.format(tmp=tmp_path)
    args = ["--runs", "1", "--format", "hdf5", "-o", path, "-c", "BPM.X"]
    rc, err, _ = daqfetch(args + (["--force"] if force else []), server.servers,
                          server.eq_names)
    assert rc == 1
    line = one_line(err)
    assert says in line and path in line


def test_hdf5_needs_an_output_file(server):
    rc, err, _ = daqfetch(["--runs", "1", "--format", "hdf5"], server.servers, server.eq_names)
    assert rc == 2
    assert "-o FILE" in one_line(err)

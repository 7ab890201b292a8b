"""Parallel reads on Dask against simulators on loopback: every split must
deliver what one fetch of the whole range delivers, value for value and in
order, whichever scheduler runs the parts."""

import time

import numpy as np
import pandas as pd
import pytest

import dask
import archivefeed
import archivefeed.dask as afd
from archivefeed._errors import NegotiationError
from archivefeed._plan import Backoff

distributed = pytest.importorskip("distributed")

# The generated set: runs of 100 events at 10 Hz from this second on, each
# event on a tenth of a second (so an event sits exactly on every whole
# second inside a run), 10 s of quiet between runs.
T0 = 1_768_467_600
RUN_SPAN = 20  # seconds from one run's start to the next one's

SCALAR = "BPM.X"
ARRAY = "WF.CAV1"
RARE = "CAM.IMG"  # every 10th event
CHANNELS = [SCALAR, ARRAY, RARE, "MPS.STATUS"]

# Short waits, and tries bounded by time alone: on a loaded machine a part
# may hold a one-request server for long while the others keep asking.
QUICK = Backoff(first=0.02, cap=0.2, attempts=100_000, deadline=120.0)


@pytest.fixture(scope="module")
def sims():
    """Two servers on one generated data set, each its own device."""
    with archivefeed.Simulator(devices=["DAQ.SERVER1"], runs=4) as a, archivefeed.Simulator(
        a.data_dir, devices=["DAQ.SERVER2"]
    ) as b:
        yield a, b


@pytest.fixture(scope="module")
def data_dir(sims):
    return sims[0].data_dir


@pytest.fixture(scope="module")
def cluster():
    """One cluster of process workers for the whole file: start-up is slow."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None
    ) as c, distributed.Client(c, set_as_default=False) as client:
        yield client


def servers_of(*sims):
    return [s for sim in sims for s in sim.servers]


def table_of(*sims):
    return ";".join(sim.name_table for sim in sims)


def settle(*sims, timeout=60.0):
    """Waits until no job of `sims` is in work."""
    deadline = time.monotonic() + timeout
    while any(sim.jobs_in_work() for sim in sims):
        assert time.monotonic() < deadline, "the servers' jobs did not end"
        time.sleep(0.002)


def reference(**kw):
    return archivefeed.fetch(channels=CHANNELS, **kw)


def assert_same(lazy, single, **compute):
    got = lazy.compute(**compute)
    for name in CHANNELS:
        ref = single[name]
        if name == SCALAR or np.asarray(ref.values).ndim == 1:
            frame = got[name]
            pd.testing.assert_frame_equal(frame, ref.to_pandas())
        else:
            event, time, values = got[name]
            np.testing.assert_array_equal(event, ref.event)
            np.testing.assert_array_equal(time, ref.time)
            np.testing.assert_array_equal(values, ref.values)


@pytest.mark.parametrize(
    "rng,split,parts",
    [
        (dict(runs=(1, 4)), "run", None),
        (dict(runs=(2, 4)), "run", 2),
        # Whole-second edges inside runs sit exactly on events; those in the
        # quiet gaps and the outer ones between events.
        (dict(start=T0, stop=T0 + 4 * RUN_SPAN), "time", 7),
        (dict(start=T0 + 3, stop=T0 + RUN_SPAN + 5), "time", 4),
        (dict(start=T0 + 2, stop=T0 + 5), "time", 8),  # more parts than seconds
    ],
)
def test_parallel_read_equals_one_fetch(sims, rng, split, parts):
    srv = servers_of(*sims)
    single = reference(servers=srv, **rng)
    lazy = afd.read(channels=CHANNELS, servers=srv, split=split, parts=parts, backoff=QUICK, **rng)
    assert len(lazy.parts) > 1
    assert_same(lazy, single, scheduler="threads")


def test_parts_with_one_request_allowed_take_turns(data_dir):
    with archivefeed.Simulator(data_dir, devices=["DAQ.SERVER3"], max_jobs=1) as sim:
        single = reference(runs=(1, 4), servers=sim.servers)
        # The server's own answer sets the limit to 1; forcing 4 makes the
        # parts meet "BUSY" and wait with the backoff instead.
        for limit in (None, 4):
            lazy = afd.read(
                runs=(1, 4), channels=CHANNELS, servers=sim.servers, max_in_flight=limit, backoff=QUICK
            )
            assert len(lazy.parts) == 4
            assert lazy.max_in_flight == (1 if limit is None else 4)
            assert_same(lazy, single, scheduler="threads", num_workers=4)


def test_limit_is_what_every_server_says_while_the_probe_runs(data_dir):
    # The probe starts while the servers are still being counted: it must
    # go to one that has answered, or the other's answer comes out lower.
    with archivefeed.Simulator(data_dir, devices=["DAQ.SERVER7"], max_jobs=2) as a, archivefeed.Simulator(
        data_dir, devices=["DAQ.SERVER8"], max_jobs=3
    ) as b:
        # Each server counts a slice of the range; in the time range all
        # data lie in the first slice, and the second server, with nothing
        # to count in its own, must still say what it takes.
        for rng in [dict(runs=(1, 2))] * 4 + [dict(start=T0, stop=T0 + 10 * RUN_SPAN)]:
            # A server counts a job in work until its thread ends, a little
            # after the client has its data: the last read's probe may
            # still be one.
            settle(a, b)
            busy_before = a.counters()["busy"] + b.counters()["busy"]
            lazy = afd.read(channels=[SCALAR, ARRAY], servers=servers_of(a, b), backoff=QUICK, **rng)
            assert lazy.max_in_flight == 5, rng
            # A run range asks each server once to count, and the probe goes
            # to one that has answered: neither is ever asked past what it
            # takes. A time range's planning then asks for the statistics
            # of its parts, several at once beside the probe's stream, and
            # on a loaded machine a server of two requests may answer BUSY
            # to one of them (the backoff takes it again), so only the
            # limit is checked there.
            if "runs" in rng:
                assert a.counters()["busy"] + b.counters()["busy"] == busy_before, rng


def test_dropped_stream_fails_over_and_delivers_nothing_twice(data_dir):
    with archivefeed.Simulator(data_dir, devices=["DAQ.SERVER4"]) as a, archivefeed.Simulator(
        data_dir, devices=["DAQ.SERVER5"]
    ) as b:
        srv = servers_of(a, b)
        single = reference(runs=(1, 4), servers=srv)
        lazy = afd.read(runs=(1, 4), channels=CHANNELS, servers=srv, backoff=QUICK)
        a.set(stop_after=30)  # every stream of the first server breaks
        assert_same(lazy, single, scheduler="threads")
        assert a.counters()["streams"] >= 2  # the parts that began there


def test_process_workers_reach_the_servers_the_read_was_planned_with(sims, cluster):
    srv = servers_of(*sims)
    single = reference(runs=(1, 4), servers=srv)
    lazy = afd.read(runs=(1, 4), channels=CHANNELS, servers=srv, backoff=QUICK)
    # The workers were started before the read and know no name table of
    # their own: the parts carry it.
    assert_same(lazy, single, scheduler=cluster)
    # A second computation fetches anew and delivers the same.
    assert_same(lazy, single, scheduler=cluster)


@pytest.mark.parametrize("misbehave", ["busy", "error"])
def test_part_served_nowhere_raises_through_compute(data_dir, cluster, misbehave):
    with archivefeed.Simulator(data_dir, devices=["DAQ.SERVER6"]) as sim:
        lazy = afd.read(
            runs=(1, 2),
            channels=[SCALAR],
            servers=sim.servers,
            backoff=Backoff(first=0.01, cap=0.05, attempts=3),
        )
        sim.set(**{misbehave: True})
        with pytest.raises(NegotiationError) as ei:
            dask.compute(lazy[SCALAR], scheduler=cluster)
        err = ei.value
        assert err.code == (13 if misbehave == "busy" else 4) and err.text
        assert err.attempts and all("DAQ.SERVER6" in a.server for a in err.attempts)


def test_parts_land_in_files_that_join_to_one_fetch(sims, cluster, tmp_path):
    import json

    h5py = pytest.importorskip("h5py")
    srv = servers_of(*sims)
    single = reference(start=T0 + 3, stop=T0 + 2 * RUN_SPAN + 5, servers=srv)
    with dask.config.set(scheduler=cluster):
        manifests = afd.to_hdf5(
            str(tmp_path), start=T0 + 3, stop=T0 + 2 * RUN_SPAN + 5, parts=5, channels=CHANNELS,
            servers=srv, backoff=QUICK,
        )
    assert [m["part"] for m in manifests] == list(range(len(manifests))) and len(manifests) > 1
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == sorted(
        ["part-%05d.%s" % (m["part"], ext) for m in manifests for ext in ("h5", "json")]
    )  # nothing partial left behind
    for name in (SCALAR, ARRAY, RARE):
        events, values = [], []
        for m in manifests:
            assert json.loads((tmp_path / ("part-%05d.json" % m["part"])).read_text()) == json.loads(
                json.dumps(m, default=str)
            )
            with h5py.File(tmp_path / m["file"], "r") as f:
                assert f.attrs["status"] == "complete"
                if name in f:
                    events.append(f[name]["event"][:])
                    values.append(f[name]["values"][:])
                    assert m["rows"][name] == len(events[-1])
        np.testing.assert_array_equal(np.concatenate(events), single[name].event)
        np.testing.assert_array_equal(np.concatenate(values), single[name].values)


def test_channel_no_part_shows_is_named_not_offered(sims):
    with pytest.warns(UserWarning, match="NO.SUCH"):
        lazy = afd.read(runs=(1, 2), channels=[SCALAR, "NO.SUCH"], servers=servers_of(*sims))
    assert lazy.absent == ["NO.SUCH"] and list(lazy) == [SCALAR]


def test_read_refuses_what_cannot_be_split(sims):
    with pytest.raises(ValueError, match="event jump"):
        afd.read(runs=(1, 2), channels=[SCALAR], servers=servers_of(*sims), scan_mode=0x3F)


@pytest.mark.parametrize(
    "err",
    [
        archivefeed.RequestCheckError(-7, "Validate request failed, check the request parameters"),
        archivefeed.NegotiationError(4, "BAD", "ERROR: x", [archivefeed.Attempt("A/", 4, "ERROR: x")], "A/:B/"),
        archivefeed.ServerBusyError(13, "Unknown", "BUSY", [archivefeed.Attempt("A/", 13, "BUSY")], "A/"),
        archivefeed.StreamError(6, "connection lost", 41),
    ],
    ids=lambda e: type(e).__name__,
)
def test_errors_cross_process_boundaries_whole(err):
    import pickle

    back = pickle.loads(pickle.dumps(err))
    assert type(back) is type(err) and str(back) == str(err)
    assert back.__dict__ == err.__dict__

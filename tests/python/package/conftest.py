"""Fixtures: one simulator for the whole session, and a second one on the
same data whose misbehaviour switches a test may change (reset after it)."""

import os
import time

import pytest

import archivefeed as af

# The generated data set: runs 1..3 of 100 events at 10 Hz, 10 s apart,
# starting 2026-01-15T09:00:00Z; event i of run r is number r*1000 + i.
T0 = 1_768_467_600
EVENTS = 100
PERIOD_S = 0.1
RUN_GAP_S = 10


def event_time(run, i):
    """Seconds since the epoch of event i of run r."""
    return T0 + (run - 1) * (EVENTS * PERIOD_S + RUN_GAP_S) + i * PERIOD_S


def wait_for(cond, what, timeout=30.0):
    """Waits for `cond()` with a generous bound; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.005)


@pytest.fixture(scope="session")
def sim():
    with af.Simulator(devices=["DAQ.SERVER1"], max_jobs=8) as s:
        yield s


_SWITCHES = dict(busy=False, error=False, processing=0, slow_us=0, stop_after=-1, lie_after=-1)


@pytest.fixture(scope="session")
def _sim2(sim):
    s = af.Simulator(sim.data_dir, devices=["DAQ.SERVER2"], max_jobs=8, default=False)
    s.start()
    yield s
    s.close()


@pytest.fixture
def sim2(_sim2):
    """The second simulator, its switches back to normal after the test."""
    yield _sim2
    _sim2.set(**_SWITCHES)
    wait_for(lambda: _sim2.jobs_in_work() == 0, "the second simulator's jobs to end")

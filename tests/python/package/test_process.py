"""What the package does to the process: Ctrl-C, threads, diagnostics,
SIGABRT."""

import logging
import os
import signal
import threading

import numpy as np
import pytest

import archivefeed as af
from archivefeed import _core
from conftest import wait_for


def test_ctrl_c_during_a_fetch_stops_the_receiver(sim2):
    # 300 events: 15 s at least, against a first report within 0.1 s, so a
    # busy machine cannot let the whole fetch end before the signal.
    sim2.set(slow_us=50000)
    calls = []

    def progress(received, expected):
        calls.append(received)
        if len(calls) == 1:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        af.fetch(runs=(1, 3), channels="BPM.X", servers=sim2.servers, progress=progress)
    assert calls and calls[0] < 300
    assert _core.receivers_alive() == 0
    wait_for(lambda: sim2.jobs_in_work() == 0, "the simulator's stream to end")


def test_two_threads_fetch_at_once(sim2):
    sim2.set(slow_us=3000)
    first = {1: threading.Event(), 2: threading.Event()}
    results, errors = {}, []

    def run(run_no, other):
        def progress(received, expected):
            # Each fetch waits, at its first report, for the other's first
            # report: both are under way at the same time.
            first[run_no].set()
            assert first[other].wait(30), "the other fetch made no progress"

        try:
            results[run_no] = af.fetch(runs=run_no, channels="BPM.X", servers=sim2.servers,
                                       progress=progress)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(1, 2)), threading.Thread(target=run, args=(2, 1))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors
    for r in (1, 2):
        np.testing.assert_array_equal(results[r]["BPM.X"].event, np.arange(r * 1000, r * 1000 + 100))


def test_diagnostics_reach_logging_not_stdout(sim, capfd, caplog):
    # Handshake mode prints one diagnostic per event acknowledged.
    with caplog.at_level(logging.INFO, logger="archivefeed"):
        ds = af.fetch(runs=1, channels="BPM.X", handshake=True)
    assert len(ds["BPM.X"]) == 100
    out = capfd.readouterr().out
    assert "READY" not in out
    ready = [r for r in caplog.records if r.name == "archivefeed" and "READY" in r.getMessage()]
    assert len(ready) == 100


def test_diagnostics_can_go_back_to_stdout(sim, capfd):
    af.route_diagnostics(False)
    try:
        af.fetch(runs=1, channels="BPM.X", handshake=True)
    finally:
        af.route_diagnostics(True)
    assert capfd.readouterr().out.count("We have to send 'READY' flag\n") == 100


def test_sigabrt_handling_is_given_back_after_a_fetch(sim):
    hits = []
    old = signal.signal(signal.SIGABRT, lambda *a: hits.append(1))
    try:
        ds = af.fetch(runs=1, channels="BPM.X")
        assert len(ds["BPM.X"]) == 100
        assert signal.getsignal(signal.SIGABRT) is not signal.SIG_DFL
        os.kill(os.getpid(), signal.SIGABRT)
        wait_for(lambda: hits, "the Python SIGABRT handler to run")
    finally:
        signal.signal(signal.SIGABRT, old)


def test_control_system_client_diagnostics_reach_logging_too(sim, capfd, caplog, monkeypatch):
    monkeypatch.setenv("EQ_NAMES", "not an entry;" + os.environ["EQ_NAMES"])
    with caplog.at_level(logging.INFO, logger="archivefeed"):
        af.stats(runs=1)
    assert "skipped" not in capfd.readouterr().out
    assert any('EQ_NAMES entry "not an entry" skipped' in r.getMessage() for r in caplog.records)

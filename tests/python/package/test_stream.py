"""stream: a range larger than the cache with a slow consumer arrives whole
and in order; the cache never holds more than its depth; leaving the loop
early stops the receiver."""

import numpy as np
import pytest

import archivefeed as af
from archivefeed import _core
from conftest import wait_for

DEPTH = 8


def test_slow_consumer_gets_every_event_once_in_bounded_memory(sim):
    events = []
    slow = []
    with af.stream(runs=(1, 3), channels=["BPM.X", "WF.CAV1"], depth=DEPTH) as s:
        for ev in s:
            # The consumer is slower than the server: before taking each
            # record it waits until the receiver has filled the cache.
            wait_for(lambda: s.cached >= DEPTH or not s.receiving, "the cache to fill")
            assert s.cached <= DEPTH
            if "BPM.X" in ev:
                assert ev["BPM.X"] == np.float32((ev.event % 1000) * 0.25 - 10.0)
                np.testing.assert_array_equal(ev["WF.CAV1"], (ev.event % 1000) + np.arange(256) * 0.5)
                events.append(ev.event)
            else:
                slow.append(ev.event)
    counters = s.counters
    expected = [r * 1000 + i for r in (1, 2, 3) for i in range(100)]
    assert events == expected
    assert counters["max_records"] <= DEPTH
    assert counters["pause_sent"] > 0 and counters["refused"] == 0 and counters["evicted"] == 0


def test_event_exposes_number_time_and_channel_values(sim):
    with af.stream(runs=2, channels=["BPM.Y", "CAM.IMG"], depth=4) as s:
        ev = next(s)
        assert ev.event == 2000
        assert ev.time == np.datetime64("2026-01-15T09:00:20", "us")
        assert set(ev.keys()) == {"BPM.Y", "CAM.IMG"}
        assert ev["CAM.IMG"].shape == (24, 32)
        assert ev.channel("BPM.Y").kind == "scalar"


@pytest.mark.parametrize("leave", ["break", "close"])
def test_leaving_early_stops_the_receiver(sim, leave):
    # `s` stays referenced: the loop's end alone must stop the receiver.
    s = af.stream(runs=(1, 3), depth=4)
    seen = 0
    for ev in s:
        seen += 1
        if seen == 3:
            if leave == "close":
                s.close()
            break
    assert seen == 3
    assert _core.receivers_alive() == 0
    wait_for(lambda: sim.jobs_in_work() == 0, "the simulator's stream to end")

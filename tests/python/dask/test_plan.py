"""The split of a request into parts, the retry rule and the slot limit,
against a small model of a server's selection (no server, no Dask)."""

import math
import random
import threading

import pytest

from archivefeed._plan import (
    Backoff,
    Limit,
    PartStats,
    PlanError,
    call_with_retry,
    plan,
    slot,
    time_edges,
)

T0 = 1_768_467_600


def make_events(runs):
    """runs: {run: [(sec offset, usec), ...]} -> list of (run, sec, usec)."""
    return [(r, T0 + s, us) for r, evs in sorted(runs.items()) for s, us in evs]


def select(events, kw):
    """What a server selects: whole seconds, half-open [start, stop)."""
    out = []
    for r, sec, us in events:
        if "runs" in kw and not (kw["runs"][0] <= r <= kw["runs"][1]):
            continue
        if "start" in kw and not (math.floor(kw["start"]) <= sec < math.floor(kw["stop"])):
            continue
        out.append((r, sec, us))
    return out


def fake_stats(events, calls=None):
    def stats(kw, servers):
        if calls is not None:
            calls.append((dict(kw), tuple(servers)))
        got = select(events, kw)
        if not got:
            return None  # the server's "no data" answer
        return PartStats(
            events=len(got), first_sec=got[0][1], last_sec=got[-1][1], files=len({e[0] for e in got})
        )

    return stats


# Three runs at 10 Hz with a quiet gap, and one event exactly on a whole
# second inside a run: each table row names the selection and the parts.
RUNS = {
    1: [(0, k * 100_000) for k in range(10)] + [(1, 0), (1, 500_000)],
    2: [(30, 0), (30, 999_999), (31, 0), (33, 250_000)],
    4: [(50, 0)],  # run 3 is missing
}
EVENTS = make_events(RUNS)


@pytest.mark.parametrize(
    "selection,split,parts,expect_parts",
    [
        ({"runs": (1, 4)}, "run", None, 3),  # run 3 has nothing: dropped
        ({"runs": (1, 4)}, "run", 2, 2),
        ({"runs": (2, 2)}, "run", None, 1),
        ({"runs": (1, 2)}, "run", None, 2),  # every run has data: no count needed
        ({"start": T0, "stop": T0 + 60}, "time", 4, None),
        ({"start": T0, "stop": T0 + 60}, "time", 51, None),  # one second each
        ({"start": T0 + 0.5, "stop": T0 + 31.5}, "time", 3, None),
        ({"start": T0 + 1, "stop": T0 + 2}, "time", 8, 1),  # one second: one part
    ],
)
def test_parts_select_every_event_once_in_order(selection, split, parts, expect_parts):
    calls = []
    got = plan({"exp": "linac"}, selection, split, parts, ["A/", "B/"], "names", fake_stats(EVENTS, calls))
    whole = select(EVENTS, selection)
    joined = [e for p in got for e in select(EVENTS, p.selection)]
    assert joined == whole
    assert [p.index for p in got] == list(range(len(got)))
    assert all(p.events in (None, len(select(EVENTS, p.selection))) for p in got)
    assert all(select(EVENTS, p.selection) for p in got)
    if expect_parts is not None:
        assert len(got) == expect_parts
    if split == "time":
        # Outer edges are the caller's own; inner ones whole seconds shared
        # by neighbours.
        assert got[0].selection["start"] == selection["start"]
        assert got[-1].selection["stop"] == selection["stop"]
        for a, b in zip(got, got[1:]):
            assert isinstance(b.selection["start"], int)
            assert a.selection["stop"] <= b.selection["start"]
    # Every request the planner made carried the rest of the request.
    assert all(kw["exp"] == "linac" for kw, _ in calls)


def test_time_cut_puts_an_event_on_an_edge_in_the_later_part():
    # Edges at T0+0, +1, +2: the event at exactly +1.000000 opens part 2,
    # the one at +0.900000 closes part 1.
    evs = make_events({1: [(0, 900_000), (1, 0), (1, 1), (2, 0)]})
    got = plan({}, {"start": T0, "stop": T0 + 3}, "time", 3, [], None, fake_stats(evs))
    assert [select(evs, p.selection) for p in got] == [[evs[0]], evs[1:3], [evs[3]]]


def test_part_carries_servers_and_name_table_and_rotates_on_retry():
    got = plan({"exp": "x"}, {"runs": (1, 2)}, "run", None, ["A/", "B/", "C/"], "N", fake_stats(EVENTS))
    assert [p.servers for p in got] == [("A/", "B/", "C/"), ("B/", "C/", "A/")]
    assert all(p.name_table == "N" for p in got)
    kw = got[0].fetch_kwargs(attempt=1)
    assert kw == {"exp": "x", "runs": (1, 1), "servers": ["B/", "C/", "A/"]}


def test_run_split_counts_parts_only_when_a_run_may_be_empty():
    for runs, asked in (((1, 2), 1), ((1, 4), 1 + 4)):
        calls = []
        plan({}, {"runs": runs}, "run", None, [], None, fake_stats(EVENTS, calls))
        assert len(calls) == asked, runs


def test_plan_refuses_a_split_that_would_lose_events():
    good = fake_stats(EVENTS)

    def lying(kw, servers):
        # A part that fails for another reason looks like "no data" here:
        # the count check must notice it.
        return None if kw.get("runs") == (2, 2) else good(kw, servers)

    with pytest.raises(PlanError, match="exactly once"):
        plan({}, {"runs": (1, 4)}, "run", None, [], None, lying)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (dict(selection={"start": T0, "stop": T0 + 9}, split="run"), "run range"),
        (dict(selection={"runs": (1, 2)}, split="time"), "time range"),
        (dict(selection={"runs": (1, 2)}, split="file"), "split must be"),
        (dict(selection={"runs": (1, 2)}, split="run", parts=0), "at least 1"),
    ],
)
def test_plan_rejects_bad_arguments(kwargs, message):
    args = dict(request={}, parts=None, servers=[], name_table=None, stats=fake_stats(EVENTS))
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        plan(**args)


def test_plan_of_an_empty_range_is_empty():
    assert plan({}, {"runs": (3, 3)}, "run", None, [], None, fake_stats(EVENTS)) == []


@pytest.mark.parametrize("lo,hi,parts", [(0, 10, 3), (5, 6, 4), (0, 7, 7), (0, 1000, 9)])
def test_time_edges_are_whole_increasing_and_cover(lo, hi, parts):
    e = time_edges(lo, hi, parts)
    assert e[0] == lo and e[-1] == hi
    assert len(e) - 1 == min(parts, hi - lo)
    assert all(isinstance(x, int) and a < b for a, b in zip(e, e[1:]) for x in (a, b))
    widths = [b - a for a, b in zip(e, e[1:])]
    assert max(widths) - min(widths) <= 1


# ------------------------------------------------------------------ retries


class Busy(Exception):
    pass


class Fatal(Exception):
    pass


class FakeTime:
    def __init__(self):
        self.now = 0.0
        self.waits = []

    def sleep(self, s):
        self.waits.append(s)
        self.now += s

    def clock(self):
        return self.now


def run_retry(outcomes, backoff, seed=1):
    t = FakeTime()
    tries = []

    def attempt(n):
        tries.append(n)
        o = outcomes[min(n, len(outcomes) - 1)]
        if isinstance(o, BaseException):
            raise o
        return o

    def go():
        return call_with_retry(
            attempt, backoff, lambda e: isinstance(e, Busy), sleep=t.sleep, clock=t.clock, rng=random.Random(seed)
        )

    return go, tries, t


def test_retry_waits_with_growing_jittered_bounded_delays_then_succeeds():
    b = Backoff(first=0.1, cap=0.5, attempts=10)
    go, tries, t = run_retry([Busy()] * 6 + ["data"], b)
    assert go() == "data"
    assert tries == list(range(7))
    caps = [0.1, 0.2, 0.4, 0.5, 0.5, 0.5]
    assert len(t.waits) == 6
    assert all(c / 2 <= w <= c for w, c in zip(t.waits, caps))


def test_retry_jitter_differs_between_parts():
    b = Backoff(first=0.1, cap=10.0, attempts=5)
    waits = []
    for seed in (1, 2):
        go, _, t = run_retry([Busy()] * 4 + ["ok"], b, seed=seed)
        go()
        waits.append(t.waits)
    assert waits[0] != waits[1]


@pytest.mark.parametrize(
    "outcomes,backoff,tries,waits",
    [
        ([Fatal("bad request")], Backoff(), 1, 0),  # not retried
        ([Busy("busy")], Backoff(attempts=4), 4, 3),  # tries used up
        ([Busy(), Fatal("then bad")], Backoff(), 2, 1),
    ],
)
def test_retry_gives_up_with_the_last_exception(outcomes, backoff, tries, waits):
    go, made, t = run_retry(outcomes, backoff)
    with pytest.raises((Busy, Fatal)) as ei:
        go()
    assert len(made) == tries and ei.value.tries == tries
    assert ei.value is outcomes[min(tries - 1, len(outcomes) - 1)]
    assert len(t.waits) == waits


def test_retry_starts_no_wait_after_the_deadline():
    go, made, t = run_retry([Busy("busy")], Backoff(first=1.0, cap=1.0, attempts=100, deadline=4.5))
    with pytest.raises(Busy):
        go()
    # The last wait began before the deadline; the try after it was the last.
    assert sum(t.waits[:-1]) < 4.5 <= sum(t.waits)
    assert len(made) == len(t.waits) + 1


def test_backoff_rejects_nonsense():
    for kw in (dict(first=0), dict(first=2, cap=1), dict(attempts=0), dict(deadline=-1)):
        with pytest.raises(ValueError):
            Backoff(**kw)


# ------------------------------------------------------------------ slots


def test_local_slots_bound_the_threads_of_one_process():
    limit = Limit(name="test-local-slots", limit=2)
    lock = threading.Lock()
    inside = [0]
    most = [0]
    both_in = threading.Event()

    def work():
        with slot(limit):
            with lock:
                inside[0] += 1
                most[0] = max(most[0], inside[0])
                if inside[0] == 2:
                    both_in.set()
            # Hold the slot until two are in at once (or long enough that a
            # lone holder shows up as a failure below, not a hang).
            both_in.wait(timeout=30)
            with lock:
                inside[0] -= 1

    ts = [threading.Thread(target=work) for _ in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ts)
    assert most[0] == 2 and inside[0] == 0
    with pytest.raises(ValueError):
        Limit(name="x", limit=0)

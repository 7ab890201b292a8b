"""Splitting one archive request into parts, and running a part politely.

Everything here is plain Python: it needs neither Dask nor the binary
module, so that the arithmetic of the split and the retry rules can be
tested on their own. `archivefeed.dask` puts it on Dask's schedulers.

How a time range is cut
-----------------------
A DAQ server selects events by the whole second of their time stamp: the
request carries its times in seconds, and an event belongs to a range
[start, stop) when ``start <= seconds(event) < stop``. A cut can therefore
only fall on a whole second, and every event of one second lands in the same
part. The planner cuts at whole seconds strictly inside the occupied span,
so consecutive parts share their edge: the stop of one part is the start of
the next, an event stamped exactly on an edge belongs to the later part, and
an event just before it to the earlier one. The outer edges are the caller's
own start and stop, passed on unchanged, so that the first and last part
select exactly what one request for the whole range would.

How a part is checked before it is fetched
------------------------------------------
A server answers a request whose range holds no data with an error, not an
empty stream, so a part over a run without events or a quiet stretch between
runs must not be fetched. The planner asks the statistics request for the
whole range and for every candidate part, drops the parts without events and
checks that the events of the parts add up to those of the whole range. Any
other outcome (a part that failed for another reason, a server that counts
differently) raises `PlanError` instead of quietly losing data. A run range
whose statistics name as many data files as it has runs has no empty run,
and needs no request per part.
"""

from __future__ import annotations

import contextlib
import dataclasses
import random
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterator, Optional, Sequence


class PlanError(RuntimeError):
    """The parts of a split would not deliver the whole range exactly once."""


# ------------------------------------------------------------------ retries


@dataclasses.dataclass(frozen=True)
class Backoff:
    """Bounded exponential backoff with jitter for one part.

    The n-th wait (from 0) is drawn uniformly from ``[d/2, d]`` with
    ``d = min(cap, first * 2**n)``: the jitter keeps parts that were refused
    together from coming back together, the lower half keeps the growth.
    At most `attempts` tries in all, and no wait starts once `deadline`
    seconds have passed since the first try.
    """

    first: float = 0.05
    cap: float = 2.0
    attempts: int = 10
    deadline: float = 300.0

    def __post_init__(self) -> None:
        if self.first <= 0 or self.cap < self.first:
            raise ValueError("Backoff needs 0 < first <= cap")
        if self.attempts < 1:
            raise ValueError("Backoff needs at least one attempt")
        if self.deadline < 0:
            raise ValueError("Backoff deadline must not be negative")

    def delay(self, retry: int, rng: random.Random) -> float:
        """The wait before retry number `retry` (0 for the first retry)."""
        d = min(self.cap, self.first * (2.0 ** min(retry, 60)))
        return rng.uniform(d / 2.0, d)


def call_with_retry(
    attempt: Callable[[int], Any],
    backoff: Backoff,
    retryable: Callable[[BaseException], bool],
    *,
    sleep: Callable[[float], None] = time.sleep,
    clock: Callable[[], float] = time.monotonic,
    rng: Optional[random.Random] = None,
) -> Any:
    """Calls ``attempt(n)`` for n = 0, 1, ... until it returns.

    An exception for which `retryable` is false is raised at once; a
    retryable one is raised when the attempts or the deadline are used up.
    Either way the caller sees the exception of the last attempt itself,
    with a ``tries`` attribute added that says how many tries were made.
    """
    rng = rng if rng is not None else random.Random()
    t0 = clock()
    n = 0
    while True:
        try:
            return attempt(n)
        except BaseException as exc:  # noqa: B902 - classified below
            n += 1
            out_of_tries = n >= backoff.attempts or clock() - t0 >= backoff.deadline
            if not retryable(exc) or out_of_tries:
                with contextlib.suppress(AttributeError, TypeError):
                    exc.tries = n
                raise
        sleep(backoff.delay(n - 1, rng))


# ------------------------------------------------------------------ limiter

_local_slots: dict = {}
_local_slots_lock = threading.Lock()


@dataclasses.dataclass(frozen=True)
class Limit:
    """At most `limit` parts of one read in work at once, named `name`.

    On a worker of a distributed cluster the slots are leases of a
    ``distributed.Semaphore`` of that name, held by the scheduler, so the
    limit holds across every worker process and host of the cluster. Without
    a cluster the slots are a semaphore of the process, shared by the threads
    of the threaded scheduler; under a scheduler of separate processes
    without a cluster each process counts alone (its number of workers is
    then the bound), and the servers' "BUSY" with the backoff covers the
    rest.
    """

    name: str
    limit: int

    def __post_init__(self) -> None:
        if self.limit < 1:
            raise ValueError("max_in_flight must be at least 1")


def _distributed_worker() -> bool:
    try:
        from distributed import get_worker
    except ImportError:
        return False
    try:
        get_worker()
    except ValueError:
        return False
    return True


def _slots_for(limit: Limit):
    key = (limit.name, limit.limit)
    with _local_slots_lock:
        sem = _local_slots.get(key)
        if sem is None:
            if _distributed_worker():
                from distributed import Semaphore

                sem = Semaphore(max_leases=limit.limit, name="archivefeed-" + limit.name)
            else:
                sem = threading.BoundedSemaphore(limit.limit)
            _local_slots[key] = sem
        return sem


@contextlib.contextmanager
def slot(limit: Optional[Limit]) -> Iterator[None]:
    """Holds one of the read's slots for the body (none when `limit` is None)."""
    if limit is None:
        yield
        return
    sem = _slots_for(limit)
    sem.acquire()
    try:
        yield
    finally:
        sem.release()


# ------------------------------------------------------------------ planner


@dataclasses.dataclass(frozen=True)
class PartStats:
    """What the statistics request says of a range."""

    events: int
    first_sec: int  # whole second of the first event
    last_sec: int  # whole second of the last event
    avail: Optional[int] = None  # further requests the server would take
    files: Optional[int] = None  # data files that hold the events


@dataclasses.dataclass(frozen=True)
class Part:
    """One part of a split request: everything a worker anywhere needs.

    `selection` holds the part's own range: ``{"runs": (a, b)}`` or
    ``{"start": s, "stop": t}``; `request` the rest of the request, shared by
    every part. `servers` is the server list to negotiate with, in the order
    to try it, and `name_table` the name table that resolves its entries, so
    that a worker in another process or on another host reaches the same
    servers as the planner did.
    """

    index: int
    selection: dict
    request: dict
    servers: tuple
    name_table: Optional[str]
    events: Optional[int]  # None when the planner did not count them
    first_sec: Optional[int]
    last_sec: Optional[int]

    def fetch_kwargs(self, attempt: int = 0) -> dict:
        """The keyword arguments of the part's request for try `attempt`.

        Each retry starts one server further down the list, so that a
        server that dropped the stream or refused is not the first again.
        """
        kw = dict(self.request)
        kw.update(self.selection)
        if self.servers:
            k = attempt % len(self.servers)
            kw["servers"] = list(self.servers[k:] + self.servers[:k])
        return kw


StatsFn = Callable[[dict, Sequence[str]], Optional[PartStats]]


def rotate(servers: Sequence[str], k: int) -> tuple:
    s = tuple(servers)
    if not s:
        return s
    k %= len(s)
    return s[k:] + s[:k]


def time_edges(lo: int, hi: int, parts: int) -> list:
    """Whole-second cuts splitting [lo, hi) into at most `parts` equal slices.

    Returns the edges ``[lo, c1, ..., hi]``, strictly increasing, so that no
    slice is empty of time; fewer slices than asked when the span has fewer
    seconds than that.
    """
    if hi <= lo:
        return [lo, lo + 1]
    n = max(1, min(int(parts), hi - lo))
    return [lo + (k * (hi - lo)) // n for k in range(n + 1)]


def candidate_selections(
    split: str, selection: dict, whole: PartStats, parts: Optional[int]
) -> list:
    """The part ranges before the empty ones are dropped."""
    if split == "run":
        first, last = selection["runs"]
        runs = list(range(int(first), int(last) + 1))
        if parts is None or parts >= len(runs):
            return [{"runs": (r, r)} for r in runs]
        groups = []
        n = max(1, int(parts))
        for k in range(n):
            a = runs[(k * len(runs)) // n]
            b = runs[((k + 1) * len(runs)) // n - 1]
            groups.append({"runs": (a, b)})
        return groups
    if split == "time":
        edges = time_edges(whole.first_sec, whole.last_sec + 1, parts or 1)
        out = []
        for k in range(len(edges) - 1):
            start = selection["start"] if k == 0 else edges[k]
            stop = selection["stop"] if k == len(edges) - 2 else edges[k + 1]
            out.append({"start": start, "stop": stop})
        return out
    raise ValueError("split must be 'run' or 'time', not %r" % (split,))


def plan(
    request: dict,
    selection: dict,
    split: str,
    parts: Optional[int],
    servers: Sequence[str],
    name_table: Optional[str],
    stats: StatsFn,
    *,
    whole: Optional[PartStats] = None,
    width: int = 4,
) -> list:
    """Plans the parts of a request; returns the non-empty `Part`s in order.

    `stats(kwargs, servers)` runs the statistics request for the keyword
    arguments of a range and returns its `PartStats`, or None when the
    server reports the range as holding no data. `whole` may give the
    statistics of the whole range when the caller already has them. At most
    `width` statistics requests run at once.
    """
    if split == "run" and "runs" not in selection:
        raise ValueError("split='run' needs a run range (runs=(first, last))")
    if split == "time" and "start" not in selection:
        raise ValueError("split='time' needs a time range (start=..., stop=...)")
    if parts is not None and int(parts) < 1:
        raise ValueError("parts must be at least 1")
    servers = tuple(servers)
    if whole is None:
        whole = stats({**request, **selection}, servers)
    if whole is None or whole.events <= 0:
        return []
    cands = candidate_selections(split, selection, whole, parts)
    if split == "run" and whole.files == selection["runs"][1] - selection["runs"][0] + 1:
        # One file per run of the range holds events: no run is empty, and
        # runs cannot hold an event twice, so there is nothing to check.
        return [
            Part(k, sel, dict(request), rotate(servers, k), name_table, None, None, None)
            for k, sel in enumerate(cands)
        ]

    def one(k: int) -> Optional[PartStats]:
        return stats({**request, **cands[k]}, rotate(servers, k))

    with ThreadPoolExecutor(max_workers=max(1, min(width, len(cands)))) as ex:
        found = list(ex.map(one, range(len(cands))))
    total = sum(s.events for s in found if s is not None)
    if total != whole.events:
        raise PlanError(
            "the parts hold %d events but the whole range holds %d: the split "
            "would not deliver the range exactly once" % (total, whole.events)
        )
    out = []
    for sel, st in zip(cands, found):
        if st is None or st.events <= 0:
            continue
        k = len(out)
        out.append(
            Part(
                index=k,
                selection=sel,
                request=dict(request),
                servers=rotate(servers, k),
                name_table=name_table,
                events=st.events,
                first_sec=st.first_sec,
                last_sec=st.last_sec,
            )
        )
    return out

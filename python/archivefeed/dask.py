"""Parallel and distributed reads of one large request, on Dask.

`read` splits a request into parts (one per run, or equal time slices),
and returns lazy collections whose partitions are those parts: a Dask
DataFrame for each scalar channel and Dask arrays for each array channel.
Each partition is fetched by a task that negotiates its own request with the
server list, so the parts run on whatever scheduler is active: the threaded
one, separate processes, or a ``distributed.Client`` on one machine or a
cluster. Every part carries the server list and the name table it was
planned with, so that a worker in another process or on another host reaches
the same servers.

The servers' limits
-------------------
At most `max_in_flight` parts are in work at once. Its default is what the
servers say when the read is planned: each server of the list is asked,
alone and all at once, for the statistics of one slice of the range (the
range's are their sum; a server whose slice holds no data is asked for the
whole range), and its answer tells how many further requests it would take
besides that one; the default is the sum over the servers of that number
plus one (a server that does not answer counts one). Requests of other
clients in work at that moment lower it. On a distributed cluster the limit
is a ``distributed.Semaphore``
held by the scheduler, so it holds across all workers and hosts; elsewhere it
is a semaphore of the process (see `archivefeed._plan.Limit`).

A part whose servers are all "BUSY", whose stream breaks or whose control
calls fail waits and tries again (bounded exponential backoff with jitter,
`Backoff`), starting each retry one server further down its list. Other
failures (a request the server rejects, a range without data) are not
retried. A part that still fails raises the package's own exception, with
its code, text and the servers tried, through ``compute()``; Dask's own
retries (``client.compute(..., retries=N)``) may run it again, and a rerun
fetches the same part anew and delivers the same data.

A request that selects every n-th event (an event jump in the scan mode)
counts across the whole request and cannot be split; `read` refuses it.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import math
import os
import threading
import uuid
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

import dask
import dask.array as da
from dask import delayed
from dask.dataframe.core import new_dd_object
from dask.highlevelgraph import HighLevelGraph

from . import _core, _fetch, _plan, _request
from ._errors import NegotiationError, ServerBusyError, StreamError
from ._plan import Backoff, Limit, Part, PartStats, PlanError, call_with_retry

__all__ = ["read", "to_hdf5", "Backoff", "Limit", "LazyDataset", "LazyChannel", "PlanError"]

# Seconds of data the planner fetches at the start of the first part to learn
# the channels' kinds, dtypes and shapes.
PROBE_SECONDS = 10

# --------------------------------------------------------- the package below

# Negotiation results another try, later or at another server, may overcome:
# a server that could not be reached or answered nonsense, or that echoed
# another request. "BUSY" has its own exception class.
_RETRY_CODES = (1, 2, 3, 12)
# The result of a server's "ERROR" answer, which is also how a server
# answers a range without data.
_BAD_REPLY = 4

_env_lock = threading.Lock()


def _use_name_table(table: Optional[str]) -> None:
    """Makes the part's name table the process's one.

    The control-system calls resolve server names through the environment,
    so this is process-wide: parts of reads planned with different name
    tables must not share a worker process at the same time.
    """
    if not table:
        return
    with _env_lock:
        if os.environ.get("EQ_NAMES") != table:
            os.environ["EQ_NAMES"] = table


def _defaults(servers: Union[None, str, Sequence[str]]) -> List[str]:
    """The server list a request would use here and now, entry by entry."""
    if servers is None:
        servers = _request.default_servers()
    if servers is None:
        # The library's own choice (KOR5_DAQ_SERVERS or the compiled list).
        n = _core.Negotiation()
        n.fill(_request.build(3, runs=1).fields)
        servers = n.server_names()
    if isinstance(servers, str):
        servers = servers.split(":")
    return [s for s in servers if s]


def _retryable(exc: BaseException) -> bool:
    """Failures that another try, later or elsewhere, may overcome."""
    if isinstance(exc, (ServerBusyError, StreamError)):
        return True
    return isinstance(exc, NegotiationError) and exc.code in _RETRY_CODES


def _no_data(exc: BaseException) -> bool:
    """The server's answer for a range that holds no events (or another
    "ERROR", which the planner's count check tells apart)."""
    return isinstance(exc, NegotiationError) and not isinstance(exc, ServerBusyError) and exc.code == _BAD_REPLY


# ------------------------------------------------------------------ planning


def _stats_once(kw: dict, servers: Sequence[str], backoff: Backoff) -> Optional[PartStats]:
    def attempt(n: int):
        return _statistics({**kw, "servers": list(_plan.rotate(servers, n))})

    try:
        st = call_with_retry(attempt, backoff, _retryable)
    except BaseException as exc:
        if _no_data(exc):
            return None
        raise
    return PartStats(
        events=int(st["events"]),
        first_sec=int(st["t_start_sec"]),
        last_sec=int(st["t_stop_sec"]),
        avail=int(st["avail"]) if st.get("avail") is not None else None,
        files=int(st["files"]) if st.get("files") is not None else None,
    )


# What of a data request's arguments shapes its statistics: the scan mode
# too, since the server counts only the events of the selected scans.
_STATS_ARGS = (
    "runs", "start", "stop", "channels", "exp", "files", "scan_mode", "servers",
    "data_dir", "catalog_dir", "config_file", "facility",
)


def _statistics(kw: dict) -> dict:
    """The statistics request for the same selection as a data request."""
    return _fetch.negotiate(3, {k: v for k, v in kw.items() if k in _STATS_ARGS}).statistics()


WholeFn = Callable[[Sequence[str], PartStats], None]


def _count_slices(selection: dict, n: int) -> list:
    """The range in at most `n` consecutive slices that add up to it, cut
    as the parts are cut (runs in groups; whole seconds inside a time
    range, the caller's own edges outside)."""
    if "runs" in selection:
        return _plan.candidate_selections("run", selection, None, n)
    lo = math.floor(_request.to_seconds(selection["start"], "start"))
    hi = math.ceil(_request.to_seconds(selection["stop"], "stop"))
    span = PartStats(events=0, first_sec=lo, last_sec=max(lo, hi - 1))
    return _plan.candidate_selections("time", selection, span, n)


def _joined(slices: List[Optional[PartStats]]) -> Optional[PartStats]:
    """The statistics of a range from those of its slices (None: no data)."""
    held = [s for s in slices if s is not None and s.events > 0]
    if not held:
        return None
    files = [s.files for s in held]
    return PartStats(
        events=sum(s.events for s in held),
        first_sec=min(s.first_sec for s in held),
        last_sec=max(s.last_sec for s in held),
        files=None if None in files else sum(files),
    )


def _capacity(
    request: dict, selection: dict, servers: Sequence[str], backoff: Backoff, on_whole: Optional[WholeFn] = None
) -> Tuple[Optional[PartStats], int]:
    """Counts the range, every server alone for a slice of it.

    A server walks the files of what it counts, so the servers share the
    range, one slice each, at once; each answer also tells how many further
    requests that server would take besides this one. Returns the range's
    statistics (None when it holds no data) and the number of requests the
    servers take at once by their own answers. `on_whole(servers, stats)`,
    when given, runs once, in the thread of the server that counted the
    first slice with events in it, while the others are still asked, with
    the list rotated to start at that server: its own count is in, so work
    sent there does not lower what the others say.
    """
    slices = _count_slices(selection, len(servers))
    results: List[Any] = [None] * len(servers)
    quick = Backoff(first=backoff.first, cap=backoff.cap, attempts=min(3, backoff.attempts))
    first = threading.Lock()

    def ask(k: int) -> None:
        j = k % len(slices)
        try:
            results[k] = _stats_once({**request, **slices[j]}, [servers[k]], quick)
        except BaseException as exc:  # noqa: B902 - judged below
            results[k] = exc
            return
        st = results[k]
        # The first slice's first event is the range's.
        if on_whole is not None and j == 0 and st is not None and st.events > 0 and first.acquire(blocking=False):
            on_whole(_plan.rotate(servers, k), st)

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(len(servers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counted: List[Optional[PartStats]] = []
    for j, sl in enumerate(slices):
        got = [results[k] for k in range(len(servers)) if k % len(slices) == j]
        answered = [r for r in got if isinstance(r, PartStats)]
        if answered:
            counted.append(answered[0])
        elif all(r is None for r in got):
            counted.append(None)
        else:
            # No server counted the slice: ask the list as a whole, with the
            # full backoff, so that the caller sees the error one request
            # for it would give.
            counted.append(_stats_once({**request, **sl}, servers, backoff))
    whole = _joined(counted)
    if whole is not None:
        # A server whose slice holds no data said nothing of what it takes:
        # it counts the whole range.
        for k, r in enumerate(results):
            if r is None:
                with contextlib.suppress(Exception):
                    results[k] = _stats_once({**request, **selection}, [servers[k]], quick)
    capacity = sum((r.avail + 1) if isinstance(r, PartStats) and r.avail is not None else 1 for r in results)
    return whole, max(1, capacity)


def _selection(runs, start, stop) -> dict:
    if runs is not None:
        if start is not None or stop is not None:
            raise ValueError("give a run range or a time range, not both")
        first, last = runs
        return {"runs": (int(first), int(last))}
    if start is None or stop is None:
        raise ValueError("a read needs runs=(first, last) or start=... and stop=...")
    # Checked here, passed on as given: the first and last part convert
    # them exactly as one fetch of the range would.
    _request.to_seconds(start, "start")
    _request.to_seconds(stop, "stop")
    return {"start": start, "stop": stop}


def _check_splittable(request: dict) -> None:
    mode = int(request.get("scan_mode") or 0)
    if (mode >> 4) > 1:
        raise ValueError(
            "a scan mode with an event jump selects every n-th event of the whole "
            "request; such a request cannot be split into parts"
        )


# ------------------------------------------------------------------ the tasks


def _run_part(part: Part, limit: Optional[Limit], backoff: Backoff):
    """Fetches one part: the task every partition depends on."""
    _use_name_table(part.name_table)

    def attempt(n: int):
        with _plan.slot(limit):
            return _fetch.fetch(**part.fetch_kwargs(n))

    return call_with_retry(attempt, backoff, _retryable)


def _frame(ds, name: str, meta):
    if name in ds:
        return ds[name].to_pandas()
    return meta.copy()


def _field(ds, name: str, field: str, empty: np.ndarray) -> np.ndarray:
    if name in ds:
        return np.asarray(getattr(ds[name], field))
    return empty.copy()


# ------------------------------------------------------------- collections


class LazyChannel:
    """The lazy counterpart of a fetched channel: `event`, `time` and
    `values` as Dask arrays, one chunk per part (chunk lengths unknown until
    computed), and the channel's attributes as the first part shows them."""

    def __init__(self, name: str, event: da.Array, time: da.Array, values: da.Array, attrs: dict):
        self.name = name
        self.event = event
        self.time = time
        self.values = values
        self.attrs = dict(attrs)

    def compute(self, **kwargs) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(event, time, values) as numpy arrays, the parts fetched once."""
        return dask.compute(self.event, self.time, self.values, **kwargs)

    def __repr__(self) -> str:
        return "LazyChannel(%r, values=%r)" % (self.name, self.values)


class LazyDataset:
    """The lazy counterpart of a fetched data set.

    ``ds[name]`` is a Dask DataFrame for a scalar channel (partitions as
    ``Channel.to_pandas()`` gives them) and a `LazyChannel` of Dask arrays
    for an array channel. `parts` is the plan, `max_in_flight` the limit the
    parts run under. `absent` names requested channels that neither the
    planner's probe nor the first part holds: the read cannot model them
    and leaves them out (with a warning). Compute several channels together
    (``dask.compute`` or `compute`) to fetch every part once for all of them.
    """

    def __init__(self, items: Dict[str, Any], parts: List[Part], max_in_flight: int, absent: List[str]):
        self._items = items
        self.parts = parts
        self.max_in_flight = max_in_flight
        self.absent = absent

    def __getitem__(self, name: str):
        return self._items[name]

    def __contains__(self, name: object) -> bool:
        return name in self._items

    def __iter__(self):
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def keys(self):
        return self._items.keys()

    def compute(self, **kwargs) -> Dict[str, Any]:
        """Every channel computed in one graph: frames and (event, time,
        values) tuples by channel name."""
        names = list(self._items)
        flat: List[Any] = []
        for n in names:
            it = self._items[n]
            flat.extend([it.event, it.time, it.values] if isinstance(it, LazyChannel) else [it])
        got = list(dask.compute(*flat, **kwargs))
        out: Dict[str, Any] = {}
        for n in names:
            if isinstance(self._items[n], LazyChannel):
                out[n] = (got.pop(0), got.pop(0), got.pop(0))
            else:
                out[n] = got.pop(0)
        return out

    def __repr__(self) -> str:
        return "LazyDataset(%d channels, %d parts, max_in_flight=%d)" % (
            len(self._items),
            len(self.parts),
            self.max_in_flight,
        )


def _probe(request: dict, selection: dict, servers: Sequence[str], whole: PartStats, backoff: Backoff):
    """A short fetch at the start of the range, for the channels' kinds,
    dtypes and shapes. The range's first event is the first part's too,
    so the probe needs the whole range's statistics only, not the plan."""
    first = whole.first_sec
    stop = min(first + PROBE_SECONDS, whole.last_sec + 1)
    if "stop" in selection:
        stop = min(stop, _request.to_seconds(selection["stop"], "stop"))
    kw = {**request, "start": first, "stop": stop}

    def attempt(n: int):
        return _fetch.fetch(**kw, servers=list(_plan.rotate(servers, n)))

    return call_with_retry(attempt, backoff, _retryable)


class _EarlyProbe:
    """The probe, started by the planner as soon as the whole range's
    statistics are in, so that it overlaps the other servers' answers."""

    def __init__(self, request: dict, selection: dict, backoff: Backoff) -> None:
        self._args = (request, selection)
        self._backoff = backoff
        self._result: Any = None
        self._error: Optional[BaseException] = None
        self._ran = False

    def __call__(self, servers: Sequence[str], whole: PartStats) -> None:
        self._ran = True
        try:
            self._result = _probe(*self._args, servers, whole, self._backoff)
        except BaseException as exc:  # noqa: B902 - raised by result()
            self._error = exc

    def result(self, servers: Sequence[str], whole: PartStats):
        """The probe's data set; fetched now when the planner did not run it.
        REQUIRES: the planner's threads have ended."""
        if not self._ran:
            self(servers, whole)
        if self._error is not None:
            raise self._error
        return self._result


def _shows(ds, name: str) -> bool:
    """Whether a fetch shows channel `name` (whose rows may come under
    derived names: a subchannel's, a pair's)."""
    base = name.split("@", 1)[0]
    return any(k == base or k.startswith(base) for k in ds)


def _samples(probe, parts: List[Part], backoff: Backoff, channels):
    """A channel of each name the read will offer, to model its partitions
    on: from the probe, and from the whole first part for requested channels
    the probe did not show."""
    samples = {n: probe[n] for n in probe}
    if any(not _shows(probe, c) for c in channels or []):
        first = _run_part(parts[0], None, backoff)
        samples.update({n: first[n] for n in first if n not in samples})
    absent = [c for c in channels or [] if not _shows(samples, c)]
    if absent:
        warnings.warn(
            "archivefeed.dask.read: %s not in the first part; left out of the read" % ", ".join(absent),
            stacklevel=3,
        )
    return samples, absent


def _build(parts: List[Part], limit: Limit, backoff: Backoff, samples: Dict[str, Any]):
    """The lazy collections of a planned read, built as one graph by hand.

    Each part is one task, and each partition of a collection one task over
    it that picks the channel out: ``dask.delayed`` with ``from_delayed``
    and ``concatenate`` would add two alias tasks per chunk and cost more to
    build (and to schedule) than the parts' own tasks.
    """
    # Keys named here, not hashed from the arguments: tokenizing every
    # part's arguments and frame models costs more than the graph.
    token = uuid.uuid4().hex
    part_layer = "archivefeed-part-" + token
    part_tasks = {(part_layer, k): (_run_part, p, limit, backoff) for k, p in enumerate(parts)}
    n = len(parts)

    def collection_graph(name: str, tasks: dict) -> HighLevelGraph:
        return HighLevelGraph(
            {part_layer: part_tasks, name: tasks},
            {part_layer: set(), name: {part_layer}},
        )

    items: Dict[str, Any] = {}
    for c, (name, ch) in enumerate(samples.items()):
        if np.asarray(ch.values).ndim == 1:
            meta = ch.to_pandas().iloc[:0]
            layer = "archivefeed-frame-%s-%d" % (token, c)
            tasks = {(layer, k): (_frame, (part_layer, k), name, meta) for k in range(n)}
            items[name] = new_dd_object(collection_graph(layer, tasks), layer, meta, (None,) * (n + 1))
            continue
        arrays = {}
        for field in ("event", "time", "values"):
            a = np.asarray(getattr(ch, field))
            empty = a[:0]
            layer = "archivefeed-%s-%s-%d" % (field, token, c)
            # One chunk per part along the rows, whole along the other axes.
            rest = (0,) * (a.ndim - 1)
            tasks = {(layer, k) + rest: (_field, (part_layer, k), name, field, empty) for k in range(n)}
            chunks = ((np.nan,) * n,) + tuple((s,) for s in a.shape[1:])
            arrays[field] = da.Array(collection_graph(layer, tasks), layer, chunks, meta=empty)
        items[name] = LazyChannel(name, arrays["event"], arrays["time"], arrays["values"], dict(ch.attrs))
    return items


# ------------------------------------------------------------------ the calls


def read(
    runs: Optional[Tuple[int, int]] = None,
    start: Any = None,
    stop: Any = None,
    *,
    split: Optional[str] = None,
    parts: Optional[int] = None,
    max_in_flight: Optional[int] = None,
    backoff: Optional[Backoff] = None,
    servers: Union[None, str, Sequence[str]] = None,
    name_table: Optional[str] = None,
    **request: Any,
) -> LazyDataset:
    """Reads a request in parallel parts on the active Dask scheduler.

    Parameters
    ----------
    runs, start, stop
        The range, as for `archivefeed.fetch`: a run range, or a time range.
    split : {"run", "time"}, optional
        "run": one part per run of the range (or `parts` groups of
        consecutive runs); "time": `parts` equal slices of the occupied
        span, cut on whole seconds. Default: "run" for a run range, "time"
        for a time range.
    parts : int, optional
        How many parts. Default for "run": one per run; for "time": twice
        `max_in_flight`.
    max_in_flight : int, optional
        Parts in work at once. Default: what the servers say they take (see
        the module's notes).
    backoff : Backoff, optional
        Waits and tries of a part the servers refuse.
    servers : list of str, optional
        The server list; default as for `archivefeed.fetch`. The parts carry
        the list as it is when the read is planned.
    name_table : str, optional
        The name table (``EQ_NAMES`` entries) that resolves the servers'
        names; default the planning process's ``EQ_NAMES``. Each part
        carries it and makes it its worker's before it asks.
    **request
        Everything else of the request, as for `archivefeed.fetch`
        (channels, exp, files, scan_mode, handshake, depth, ...).

    Returns
    -------
    LazyDataset
        Lazy collections by channel name; nothing is fetched until they
        are computed, beyond the statistics the planner asks for and a short
        probe of the first part.

    Raises
    ------
    ValueError
        Bad arguments, or a request that cannot be split.
    PlanError
        The parts would not deliver the range exactly once.
    archivefeed's own exceptions
        When the planning requests fail as one fetch of the range would.
    """
    backoff = backoff or Backoff()
    probe = _EarlyProbe(request, _selection(runs, start, stop), backoff)
    planned, limit, whole = _plan_read(
        runs, start, stop, split, parts, max_in_flight, backoff, servers, name_table, request, probe
    )
    channels = request.get("channels")
    shown = probe.result(planned[0].servers, whole)
    samples, absent = _samples(shown, planned, backoff, [channels] if isinstance(channels, str) else channels)
    items = _build(planned, limit, backoff, samples)
    return LazyDataset(items, planned, limit.limit, absent)


def _plan_read(
    runs, start, stop, split, parts, max_in_flight, backoff, servers, name_table, request, on_whole=None
):
    """The parts of a request, the limit they run under and the whole
    range's statistics; `on_whole` as for `_capacity`."""
    selection = _selection(runs, start, stop)
    split = split or ("run" if "runs" in selection else "time")
    _check_splittable(request)
    for bad in ("progress", "hdf5"):
        if bad in request:
            raise ValueError("%s: not an argument of a parallel read" % bad)
    server_list = _defaults(servers)
    table = name_table if name_table is not None else os.environ.get("EQ_NAMES")
    _use_name_table(table)
    whole_kw = {**request, **selection}
    whole, capacity = _capacity(request, selection, server_list, backoff, on_whole)
    limit_n = int(max_in_flight) if max_in_flight is not None else capacity
    limit = Limit(name=uuid.uuid4().hex, limit=limit_n)
    if parts is None and split == "time":
        parts = 2 * limit.limit
    if whole is None:
        # No data at all: raise what one request for the range raises.
        _statistics({**whole_kw, "servers": server_list})
        raise PlanError("the servers report no data in the range but give no error")
    planned = _plan.plan(
        request,
        selection,
        split,
        parts,
        server_list,
        table,
        lambda kw, s: _stats_once(kw, s, backoff),
        whole=whole,
        width=limit.limit,
    )
    return planned, limit, whole


# The HDF5 library of the distribution is not thread-safe: one file is
# written at a time in a process. The fetches themselves run in parallel.
_hdf5_lock = threading.Lock()


def _part_file(directory: str, part: Part, limit: Limit, backoff: Backoff, compression: str) -> dict:
    """Fetches one part and writes it into its file, then its manifest.

    The file is written under a temporary name and renamed when complete,
    so that a part that failed, or ran twice, never leaves a partial file
    under its own name; a rerun replaces it with the same data.
    """
    tries = [0]

    def attempt(n: int):
        tries[0] = n + 1
        with _plan.slot(limit):
            return _fetch.fetch(**part.fetch_kwargs(n))

    _use_name_table(part.name_table)
    ds = call_with_retry(attempt, backoff, _retryable)
    stem = "part-%05d" % part.index
    final = os.path.join(directory, stem + ".h5")
    tmp = final + ".partial"
    try:
        with _hdf5_lock:
            ds.to_hdf5(tmp, force=True, compression=compression)
        os.replace(tmp, final)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    manifest = {
        "part": part.index,
        "file": stem + ".h5",
        "selection": part.selection,
        "request": part.request,
        "servers": list(part.servers),
        "name_table": part.name_table,
        "tries": tries[0],
        "attempts": [dataclasses.asdict(a) for a in getattr(ds, "attempts", [])],
        "records": ds.records,
        "rows": {name: len(ds[name]) for name in ds},
        "statistics": ds.statistics,
        "end_status": ds.end_status,
        "end_text": ds.end_text,
    }
    mpath = os.path.join(directory, stem + ".json")
    with open(mpath + ".partial", "w") as f:
        json.dump(manifest, f, indent=1, default=str)
    os.replace(mpath + ".partial", mpath)
    return manifest


def to_hdf5(
    directory: str,
    runs: Optional[Tuple[int, int]] = None,
    start: Any = None,
    stop: Any = None,
    *,
    split: Optional[str] = None,
    parts: Optional[int] = None,
    max_in_flight: Optional[int] = None,
    backoff: Optional[Backoff] = None,
    servers: Union[None, str, Sequence[str]] = None,
    name_table: Optional[str] = None,
    compression: str = "shuffle-gzip",
    compute: bool = True,
    **request: Any,
):
    """Writes a request into HDF5 files in parallel, one file per part.

    The request is planned as by `read`; each part is fetched by a task
    and written into ``DIRECTORY/part-NNNNN.h5`` (the layout of
    ``Dataset.to_hdf5``), with ``part-NNNNN.json`` beside it: the part's
    range, request, server list and name table, the tries it took, the
    servers it tried, its statistics and the rows of every channel. A file
    appears under its name only when it is complete. `directory` must be
    reachable under the same path by every worker (a shared file system
    on a cluster).

    Parameters
    ----------
    directory : str
        Where the files go; made when missing.
    runs, start, stop, split, parts, max_in_flight, backoff, servers, name_table, **request
        As for `read`.
    compression : str
        ``"shuffle-gzip"`` (default), ``"gzip"`` or ``"none"``.
    compute : bool
        True: write now, on the active scheduler, and return the manifests
        in part order. False: return a ``dask.delayed`` list of them.

    Raises
    ------
    As `read`; a part that fails after its retries raises the package's
    exception (through ``compute()`` when `compute` is False), and an
    ``OSError`` when its file cannot be written.
    """
    backoff = backoff or Backoff()
    # A relative directory is the caller's: workers may run elsewhere.
    directory = os.path.abspath(os.fspath(directory))
    os.makedirs(directory, exist_ok=True)
    planned, limit, _ = _plan_read(
        runs, start, stop, split, parts, max_in_flight, backoff, servers, name_table, request
    )
    token = uuid.uuid4().hex
    tasks = [
        delayed(_part_file)(
            directory, p, limit, backoff, compression,
            dask_key_name="archivefeed-hdf5-%s-%d" % (token, p.index),
        )
        for p in planned
    ]
    out = delayed(list)(tasks, dask_key_name="archivefeed-hdf5-%s" % token)
    return out.compute() if compute else out

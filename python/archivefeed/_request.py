"""Turning the keyword arguments of a call into the library's request."""

from __future__ import annotations

import datetime as _dt
import math
import os
import threading
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _core

TimeLike = Union[_dt.datetime, str, int, float]
RunsLike = Union[int, Tuple[int, int], Sequence[int]]

_DATA, _CHAN_LIST, _STAT = 1, 2, 3


def experiment_zone() -> _dt.tzinfo:
    """The experiment's time zone: ``KOR5_EXP_TIMEZONE``, default CET.

    The zone in which the server reads a request's times and in which a
    naive `datetime` is taken.
    """
    name = os.environ.get("KOR5_EXP_TIMEZONE") or "CET"
    try:
        import zoneinfo

        return zoneinfo.ZoneInfo(name)
    except Exception as e:  # a POSIX TZ string, or no zone database
        raise ValueError(
            f"experiment time zone {name!r} is not a zone name; give times with a zone"
        ) from e


def to_seconds(value: TimeLike, what: str) -> float:
    """Seconds since the epoch (UTC) of a start or stop value.

    `datetime`: aware ones are converted, naive ones are in the experiment's
    zone. Text: ISO 8601 (``2026-01-15T09:00:00.5Z``, ``...+01:00``; without
    a zone, the experiment's). Numbers: seconds since the epoch.
    """
    if isinstance(value, bool):
        raise TypeError(f"{what}: a bool is not a time")
    if isinstance(value, (int, float)):
        if not math.isfinite(value):
            raise ValueError(f"{what}: {value!r} is not a time")
        return float(value)
    if hasattr(value, "to_pydatetime") and not isinstance(value, _dt.datetime):
        value = value.to_pydatetime()
    if isinstance(value, str):
        text = value.strip()
        try:
            value = _dt.datetime.fromisoformat(text)
        except ValueError as e:
            raise ValueError(f"{what}: {text!r} is not an ISO 8601 time") from e
    if isinstance(value, _dt.date) and not isinstance(value, _dt.datetime):
        value = _dt.datetime(value.year, value.month, value.day)
    if not isinstance(value, _dt.datetime):
        raise TypeError(f"{what}: expected datetime, ISO text or seconds, not {type(value).__name__}")
    if value.tzinfo is None or value.utcoffset() is None:
        value = value.replace(tzinfo=experiment_zone())
    return value.timestamp()


def request_text(seconds: int, what: str) -> str:
    text = _core.exp_time_text(int(seconds))
    if not text:
        raise ValueError(f"{what}: {seconds} s has no calendar date")
    return text


class Built(NamedTuple):
    fields: Any  # _core.RequestFields
    lo_us: int  # records before this are dropped (fractional start)
    hi_us: int  # records from this on are dropped (fractional stop); 0: none


def _runs(runs: RunsLike) -> Tuple[int, int]:
    if isinstance(runs, bool):
        raise TypeError("runs: a bool is not a run")
    if isinstance(runs, int):
        return runs, runs
    seq = list(runs)
    if len(seq) == 1:
        return int(seq[0]), int(seq[0])
    if len(seq) != 2:
        raise ValueError("runs: give one run or (first, last)")
    return int(seq[0]), int(seq[1])


def _names(value: Union[None, str, Sequence[str]], what: str) -> List[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    out = []
    for v in value:
        if not isinstance(v, str) or not v:
            raise ValueError(f"{what}: {v!r} is not a name")
        out.append(v)
    return out


# The simulators open in this process, the last one opened first; while
# one is open its servers are the default of every call.
_default_lock = threading.Lock()
_default_sims: List[Any] = []


def default_servers() -> Optional[List[str]]:
    with _default_lock:
        return list(_default_sims[-1].servers) if _default_sims else None


def build(
    req_type: int,
    runs: Optional[RunsLike] = None,
    start: Optional[TimeLike] = None,
    stop: Optional[TimeLike] = None,
    channels: Union[None, str, Sequence[str]] = None,
    exp: Optional[str] = None,
    files: Union[None, str, Sequence[str]] = None,
    scan_mode: Optional[int] = None,
    handshake: bool = False,
    servers: Union[None, str, Sequence[str]] = None,
    data_dir: Optional[str] = None,
    catalog_dir: Optional[str] = None,
    config_file: Optional[str] = None,
    facility: str = "KOR5",
) -> Built:
    fields = _core.RequestFields()
    fields.facility = facility
    fields.req_type = req_type
    lo_us = hi_us = 0
    if runs is not None:
        fields.run_first, fields.run_last = _runs(runs)
    if start is not None:
        s = to_seconds(start, "start")
        fields.start = request_text(math.floor(s), "start")
        if s != math.floor(s):
            lo_us = round(s * 1e6)
    if stop is not None:
        s = to_seconds(stop, "stop")
        fields.stop = request_text(math.ceil(s), "stop")
        if s != math.ceil(s):
            hi_us = round(s * 1e6)
    if exp is not None:
        fields.exp = exp
    fields.channels = _names(channels, "channels")
    fields.files = _names(files, "files")
    if scan_mode is not None:
        if isinstance(scan_mode, bool) or not isinstance(scan_mode, int) or scan_mode < 0:
            raise ValueError(f"scan_mode: {scan_mode!r} is not a scan mode")
        fields.scan_mode = scan_mode
    fields.handshake = bool(handshake)
    if data_dir is not None:
        fields.ddir = os.fspath(data_dir)
    if catalog_dir is not None:
        fields.cdir = os.fspath(catalog_dir)
    if config_file is not None:
        fields.conf = os.fspath(config_file)
    if servers is None:
        servers = default_servers()
    if servers is not None:
        names = [servers] if isinstance(servers, str) else list(servers)
        if not names:
            raise ValueError("servers: the list is empty")
        fields.servers = ":".join(names)
    return Built(fields, lo_us, hi_us)

"""The DAQ server simulator, in-process on loopback."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile
import threading
import weakref
from typing import Any, Dict, List, Optional, Sequence

from . import _core, _diag
from ._request import _default_lock, _default_sims

# Switches that may change while the simulator runs, and their setters.
_LIVE = {
    "busy": "set_busy",
    "error": "set_error",
    "processing": "set_processing",
    "slow_us": "set_slow_us",
    "stop_after": "set_stop_after",
    "lie_after": "set_lie_after",
}
# Switches fixed at start.
_FIXED = ("accept_timeout_ms", "ready_timeout_ms", "keep_jobs", "verbose")

# Environment changes are process-wide: one simulator at a time edits them.
_env_lock = threading.Lock()

# Simulators still open when the interpreter exits are closed before it
# tears down: their threads stop and generated data sets go.
_open: "weakref.WeakSet[Simulator]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for sim in list(_open):
        sim.close()


class Simulator:
    """A DAQ server simulator in this process, on loopback.

    While it is open (``with archivefeed.Simulator() as sim:``, or between
    `start` and `close`), its servers are the default server list of every
    call of this package in the process and its name table is in
    ``EQ_NAMES``, so that nothing needs a facility.

    Parameters
    ----------
    data_dir : str, optional
        A data set as ``daq-sim-server --generate DIR`` writes it. None:
        the standard data set is generated into a temporary directory,
        removed again by `close`.
    devices : list of str
        Server devices to serve; each is one server of `servers`.
    max_jobs : int
        Requests in work at once before the simulator answers "BUSY".
    runs, events : int, optional
        Runs and events per run of a generated data set (default 3 x 100).
    exps : list of str, optional
        Experiments of a generated data set (default ``["linac"]``).
    host : str
        Address to serve on (loopback).
    default : bool
        Whether its servers become the default of every call while it is
        open (True); a second simulator for a test of failover may stay out.
    **switches
        The misbehaviour switches of ``daq-sim-server``: ``busy``,
        ``error``, ``processing``, ``slow_us``, ``stop_after``,
        ``lie_after`` (changeable later with `set`), and
        ``accept_timeout_ms``, ``ready_timeout_ms``, ``keep_jobs``,
        ``verbose``.

    Attributes
    ----------
    servers : list of str
        The server entries (``FACILITY/DEVICE/LOCATION/``) of the devices.
    name_table : str
        The name table entries (``FACILITY/DEVICE=HOST:PORT;...``).
    data_dir : str
        The data set served.
    """

    def __init__(
        self,
        data_dir: Optional[str] = None,
        devices: Sequence[str] = ("DAQ.SERVER1",),
        max_jobs: int = 4,
        *,
        runs: Optional[int] = None,
        events: Optional[int] = None,
        exps: Optional[Sequence[str]] = None,
        host: str = "127.0.0.1",
        default: bool = True,
        **switches: Any,
    ) -> None:
        unknown = set(switches) - set(_LIVE) - set(_FIXED)
        if unknown:
            raise TypeError(f"unknown simulator switch(es): {', '.join(sorted(unknown))}")
        if isinstance(devices, str):
            devices = [devices]
        if not devices:
            raise ValueError("devices: at least one")
        self._cfg = _core.SimConfig()
        self._cfg.devices = list(devices)
        self._cfg.max_jobs = int(max_jobs)
        self._cfg.host = host
        for k, v in switches.items():
            setattr(self._cfg, k, v)
        self._data_dir = os.fspath(data_dir) if data_dir is not None else None
        self._gen = (runs or 0, events or 0, list(exps or []))
        self._default = bool(default)
        self._tmp: Optional[str] = None
        self._sim: Optional[Any] = None
        self._saved_names: Optional[str] = None
        self.servers: List[str] = []
        self.name_table = ""

    @property
    def data_dir(self) -> Optional[str]:
        return self._data_dir if self._data_dir is not None else self._tmp

    def start(self) -> "Simulator":
        """Generates the data set when needed, starts serving and makes its
        servers the default. Raises RuntimeError when it cannot serve."""
        if self._sim is not None:
            return self
        root = self._data_dir
        try:
            if root is None:
                self._tmp = tempfile.mkdtemp(prefix="archivefeed-sim-")
                root = self._tmp
                runs, events, exps = self._gen
                if _core.generate(root, runs, events, exps) != 0:
                    raise RuntimeError(f"cannot generate the simulator's data set in {root}")
            self._cfg.dir = root
            sim = _core.Simulator()
            if sim.start(self._cfg):
                raise RuntimeError(f"the simulator cannot serve {root} (see the archivefeed log)")
        except BaseException:
            _diag.flush()
            self._remove_tmp()
            raise
        self._sim = sim
        _open.add(self)
        self.servers = [s for s in sim.server_list().split(":") if s]
        self.name_table = sim.eq_names()
        with _env_lock:
            self._saved_names = os.environ.get("EQ_NAMES")
            os.environ["EQ_NAMES"] = (
                self.name_table + ";" + self._saved_names if self._saved_names else self.name_table
            )
        if self._default:
            with _default_lock:
                _default_sims.append(self)
        _diag.flush()
        return self

    def close(self) -> None:
        """Stops serving, ends being the default, removes a generated data
        set. Safe to call twice."""
        sim, self._sim = self._sim, None
        if sim is None:
            return
        _open.discard(self)
        with _default_lock:
            if self in _default_sims:
                _default_sims.remove(self)
        sim.stop()
        with _env_lock:
            current = os.environ.get("EQ_NAMES", "")
            mine = self.name_table
            # Restore what was there, unless another simulator changed it since.
            if current.startswith(mine):
                rest = current[len(mine):].lstrip(";")
                if rest:
                    os.environ["EQ_NAMES"] = rest
                else:
                    os.environ.pop("EQ_NAMES", None)
        _diag.flush()
        self._remove_tmp()

    def _remove_tmp(self) -> None:
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def set(self, **switches: Any) -> None:
        """Changes misbehaviour switches while running: ``busy``, ``error``,
        ``processing``, ``slow_us``, ``stop_after``, ``lie_after``."""
        sim = self._require()
        for k, v in switches.items():
            if k not in _LIVE:
                raise TypeError(f"{k!r} cannot be changed while running (one of {', '.join(_LIVE)})")
            getattr(sim, _LIVE[k])(v)

    def counters(self) -> Dict[str, int]:
        """Requests, busy and error answers, streams, events sent, ..."""
        return self._require().counters()

    def jobs_in_work(self) -> int:
        """Requests whose thread still runs (selecting or streaming)."""
        return self._require().jobs_in_work()

    @property
    def port(self) -> int:
        """The control port."""
        return self._require().port()

    def _require(self) -> Any:
        if self._sim is None:
            raise RuntimeError("the simulator is not running")
        return self._sim

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = f"serving {self.servers}" if self._sim is not None else "stopped"
        return f"<Simulator {state}>"

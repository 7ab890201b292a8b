"""archivefeed: archived DAQ data as numpy arrays and pandas frames.

Calls
-----
fetch(runs=(1, 3) | start=..., stop=..., channels=[...], ...) -> Dataset
    A request's channels as numpy arrays.
stream(...) -> Stream
    The same request record by record, in bounded memory.
channels(...) -> list of dict
    The channel descriptions of a range.
stats(...) -> dict
    What a request would deliver.
Simulator(data_dir=None, devices=..., max_jobs=..., **switches)
    A DAQ server simulator in this process; while open, the default server.

Errors are `ArchiveFeedError` subclasses carrying the system's code and text:
`RequestCheckError`, `NegotiationError` (and `ServerBusyError`),
`StreamError`.

Process-wide effects
--------------------
- Diagnostics. The libraries print diagnostics through one sink; importing
  this package routes it to the logger ``archivefeed`` (level INFO)
  instead of standard output (`route_diagnostics(False)` restores standard
  output). Lines are handed to `logging` at the checkpoints of this
  package's calls, never from a library thread.
- SIGABRT. The stream receiver stops its thread with SIGABRT and installs
  a do-nothing handler for it while a receiver runs. The disposition the
  process had before (the default, or faulthandler's, or a handler set with
  `signal.signal`) is put back when the last receiver has stopped, so
  outside a fetch or stream nothing is changed; during one, a SIGABRT sent
  to the process is ignored (``abort()`` still ends the process).
- The receiver thread blocks SIGINT, SIGTERM and SIGIO, so Ctrl-C reaches
  the interpreter's main thread; a fetch waiting there stops the receiver
  and raises KeyboardInterrupt.
- Time zone. Converting times to a request's text, and the library's check
  of every request, set ``TZ`` for a moment (under the library's zone lock)
  and restore it.
- Every request reseeds the C library's ``rand()`` with the process id
  (Python's `random` and numpy's generators are not touched).
- ``EQ_NAMES``: an open `Simulator` adds its name table to it and removes
  it on close.
- Memory. When the arrays of a fetch are freed, their memory (up to 256
  MiB in all) is kept for the next fetch, which then fills pages that are
  resident already instead of waiting for fresh ones to be zeroed;
  `release_memory()` gives it back to the system.

The GIL is released while the library negotiates, receives or copies, so
several threads can fetch at once.
"""

from . import _core, _diag
from ._dataset import Channel, Dataset, Event
from ._diag import route_to_logging as route_diagnostics
from ._errors import (
    ArchiveFeedError,
    Attempt,
    NegotiationError,
    RequestCheckError,
    ServerBusyError,
    StreamError,
)
from ._fetch import Stream, channels, fetch, stats, stream
from ._request import experiment_zone
from ._sim import Simulator


def release_memory() -> int:
    """Gives the memory kept from freed fetch arrays back to the system.

    Returns
    -------
    int
        The bytes released.
    """
    return _core.release_pool()


__all__ = [
    "ArchiveFeedError",
    "Attempt",
    "Channel",
    "Dataset",
    "Event",
    "NegotiationError",
    "RequestCheckError",
    "ServerBusyError",
    "Simulator",
    "Stream",
    "StreamError",
    "channels",
    "experiment_zone",
    "fetch",
    "release_memory",
    "route_diagnostics",
    "stats",
    "stream",
]

_diag.route_to_logging(True)

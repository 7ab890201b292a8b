"""The calls: fetch, stream, channels, stats."""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

from . import _core, _diag
from ._dataset import Channel, Dataset, Event, channel_from_core
from ._errors import (
    CON_ERR_BUSY,
    VALIDATE_FAILED,
    Attempt,
    NegotiationError,
    RequestCheckError,
    ServerBusyError,
    StreamError,
    transport_text,
)
from ._request import RunsLike, TimeLike, build

# End statuses that mean the whole selection arrived.
_END_OK = (0, -3)
# How often the record loop comes back to the interpreter (signals,
# progress, diagnostics), in seconds.
_CHECK_EVERY = 0.1

ProgressFn = Callable[[int, int], Any]


def negotiate(req_type: int, kw: Dict[str, Any]) -> Any:
    """Builds and negotiates a request; raises the system's errors.

    Returns the `_core.Negotiation` holding the reply.
    """
    built = build(req_type, **kw)
    n = _core.Negotiation()
    n.fill(built.fields)
    try:
        code = n.run()
    finally:
        _diag.flush()
    if code != 0:
        reason = n.reply_text()
        attempts = [Attempt(*a) for a in n.attempts()]
        if reason == VALIDATE_FAILED and not attempts:
            raise RequestCheckError(code, reason)
        cls = ServerBusyError if code == CON_ERR_BUSY else NegotiationError
        raise cls(code, n.error_text(), reason, attempts, n.server_names())
    n.lo_us, n.hi_us = built.lo_us, built.hi_us
    return n


def _check_depth(depth: int) -> int:
    if isinstance(depth, bool) or not isinstance(depth, int) or depth < 1:
        raise ValueError(f"depth: {depth!r} is not a cache depth (1 or more)")
    return depth


class _Stream:
    """A started receiver over one negotiated data request."""

    def __init__(self, n: Any, depth: int) -> None:
        self.n = n
        self.rx = _core.Receiver(n, depth, 0)
        if self.rx.start():
            _diag.flush()
            raise StreamError(
                2, transport_text(2), 0,
                f"cannot open the stream the server named ({n.statistics()['host']}:"
                f"{n.statistics()['port']})",
            )
        self.records = 0

    def close(self) -> None:
        self.rx.stop()
        _diag.flush()

    def check_end(self) -> None:
        """Raises StreamError unless the stream ended with the end of data."""
        code = self.rx.end_status()
        if code in _END_OK:
            return
        text = transport_text(code) if code > 0 else self.rx.end_text()
        raise StreamError(code, text, self.records)


def _collect_all(st: _Stream, progress: Optional[ProgressFn]) -> Any:
    expected = st.rx.expected
    col = _core.Collector(expected, st.n.lo_us, st.n.hi_us)

    def checkpoint(taken: int) -> None:
        _diag.flush()
        if progress is not None:
            progress(taken, expected)

    st.records = st.rx.collect(col, 0, checkpoint, _CHECK_EVERY)
    return col


def fetch(
    runs: Optional[RunsLike] = None,
    start: Optional[TimeLike] = None,
    stop: Optional[TimeLike] = None,
    channels: Union[None, str, Sequence[str]] = None,
    exp: Optional[str] = None,
    files: Union[None, str, Sequence[str]] = None,
    scan_mode: Optional[int] = None,
    handshake: bool = False,
    servers: Union[None, str, Sequence[str]] = None,
    depth: int = 200,
    progress: Optional[ProgressFn] = None,
    *,
    data_dir: Optional[str] = None,
    catalog_dir: Optional[str] = None,
    config_file: Optional[str] = None,
    facility: str = "KOR5",
    hdf5: Optional[str] = None,
    force: bool = False,
    compression: str = "shuffle-gzip",
) -> Union[Dataset, str]:
    """Fetch archived data into numpy arrays.

    Builds the request, negotiates it with the first server of the list
    that takes it, receives the event stream and gathers every record into
    one `Channel` per channel name.

    Parameters
    ----------
    runs : int or (int, int), optional
        A run, or the first and last run (inclusive).
    start, stop : datetime, str or float, optional
        The time range. A `datetime` that is naive is in the experiment's
        zone (``KOR5_EXP_TIMEZONE``, default CET), an aware one is
        converted; text is ISO 8601 (``"2026-01-15T09:00:00.5Z"``,
        ``"...+01:00"``, without a zone the experiment's); numbers are
        seconds since the epoch. Events with ``start <= time < stop``
        arrive; the server selects whole seconds and fractions are cut here.
    channels : str or list of str, optional
        Channel names, each optionally with its selection
        ``NAME@start@length@inc@func`` (a field beginning with ``T`` is a
        time); none: every channel.
    exp : str, optional
        The experiment (default: the system's, "linac").
    files : list of str, optional
        Data files to read instead of a range.
    scan_mode : int, optional
        The request's scan mode bits.
    handshake : bool
        Handshake mode (the client acknowledges each event) instead of push.
    servers : list of str, optional
        Server entries ``FACILITY/DEVICE/LOCATION/``, tried in order; a
        busy one passes the request to the next. Default: the open
        `Simulator`'s, else ``KOR5_DAQ_SERVERS`` or the compiled list.
    depth : int
        Records the receiver's cache holds at most before it pauses the
        server.
    progress : callable(received, expected), optional
        Called about ten times a second while records arrive.
    data_dir, catalog_dir, config_file : str, optional
        The request's data directory, catalog directory and configuration
        file, read by the server.
    facility : str
        The facility whose compiled server list is the last default.
    hdf5 : str, optional
        Write the records into this HDF5 file as they arrive instead of
        into arrays (the layout of ``daqfetch --format hdf5``, see
        docs/HDF5.md); memory stays bounded whatever the range. The file
        says ``status = "complete"`` only after a good end.
    force : bool
        With `hdf5`: replace an existing file (else OSError).
    compression : str
        With `hdf5`: ``"shuffle-gzip"`` (default), ``"gzip"`` or ``"none"``.

    Returns
    -------
    Dataset
        Channels by name; also the server's statistics and the stream's end
        status. With `hdf5`: the file's path.

    Raises
    ------
    RequestCheckError
        The request failed the check before sending (code and reason).
    NegotiationError, ServerBusyError
        No server took the request (result code, its text, the server's
        text, every server tried).
    StreamError
        The stream could not be opened or ended with another status than
        the end of data (code and text).
    KeyboardInterrupt
        Ctrl-C while waiting for the stream: the receiver is stopped first.
        During the negotiation it takes effect when the control-system call
        in progress returns (each is bounded by ``EQ_TIMEOUT_MS``).
    ValueError, TypeError
        An argument that is not a valid request setting.

    Examples
    --------
    >>> with archivefeed.Simulator():
    ...     ds = archivefeed.fetch(runs=(1, 2), channels=["BPM.X", "WF.CAV1"])
    >>> ds["WF.CAV1"].values.shape
    (200, 256)
    """
    kw = dict(
        runs=runs, start=start, stop=stop, channels=channels, exp=exp, files=files,
        scan_mode=scan_mode, handshake=handshake, servers=servers, data_dir=data_dir,
        catalog_dir=catalog_dir, config_file=config_file, facility=facility,
    )
    if hdf5 is not None:
        from ._hdf5 import fetch_to_file

        return fetch_to_file(kw, depth, progress, hdf5, force, compression)
    _check_depth(depth)
    n = negotiate(1, kw)
    st = _Stream(n, depth)
    try:
        col = _collect_all(st, progress)
    finally:
        st.close()
    if progress is not None:
        progress(st.records, st.rx.expected)
    st.check_end()
    chans = {c.name: c for c in (channel_from_core(d) for d in col.finish())}
    return Dataset(
        chans,
        statistics=n.statistics(),
        end_status=st.rx.end_status(),
        end_text=st.rx.end_text(),
        records=col.records,
        counters=st.rx.counters(),
        attempts=[Attempt(*a) for a in n.attempts()],
    )


class Stream:
    """The records of a request, one at a time (see `stream`).

    Iterable (``for ev in s``; ``next(s)`` works too) and a context manager.
    Leaving a ``for`` loop early, `close`, leaving a ``with`` block or
    dropping the Stream stops the receiver.
    """

    def __init__(self, n: Any, depth: int) -> None:
        self._st: Optional[_Stream] = _Stream(n, depth)
        self.statistics: dict = n.statistics()
        self.records = 0
        self._last_counters: dict = {}

    def __iter__(self) -> Iterator[Event]:
        # A generator of its own, so that leaving a for loop early (break,
        # an exception) stops the receiver even while the Stream itself is
        # still referenced: the loop drops the generator, which closes it.
        try:
            while True:
                try:
                    ev = self.__next__()
                except StopIteration:
                    return
                yield ev
        finally:
            self.close()

    def __next__(self) -> Event:
        st = self._st
        if st is None:
            raise StopIteration
        col = _core.Collector(1, st.n.lo_us, st.n.hi_us)
        try:
            while True:
                got = st.rx.collect(col, 1, lambda _t: _diag.flush(), _CHECK_EVERY)
                if got == 0 or col.records > 0 or st.rx.ended:
                    break
        except BaseException:
            self.close()
            raise
        if col.records == 0:
            self.close()
            st.records = self.records
            st.check_end()
            raise StopIteration
        self.records += 1
        return Event([channel_from_core(d) for d in col.finish()])

    @property
    def cached(self) -> int:
        """Records waiting in the receiver's cache now."""
        return self._st.rx.cached() if self._st is not None else 0

    @property
    def receiving(self) -> bool:
        """Whether the receiver is still taking records from the server."""
        return self._st.rx.receiving() if self._st is not None else False

    @property
    def counters(self) -> dict:
        """The receiver's stream counters (pauses, most records held, ...)."""
        return self._st.rx.counters() if self._st is not None else dict(self._last_counters)

    def close(self) -> None:
        """Stops the receiver; the iterator ends. Safe to call twice."""
        st, self._st = self._st, None
        if st is not None:
            st.close()
            self._last_counters = st.rx.counters()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def stream(
    runs: Optional[RunsLike] = None,
    start: Optional[TimeLike] = None,
    stop: Optional[TimeLike] = None,
    channels: Union[None, str, Sequence[str]] = None,
    exp: Optional[str] = None,
    files: Union[None, str, Sequence[str]] = None,
    scan_mode: Optional[int] = None,
    handshake: bool = False,
    servers: Union[None, str, Sequence[str]] = None,
    depth: int = 200,
    *,
    data_dir: Optional[str] = None,
    catalog_dir: Optional[str] = None,
    config_file: Optional[str] = None,
    facility: str = "KOR5",
) -> Stream:
    """Iterate over the records of a request, for ranges too large for memory.

    Takes the same request arguments as `fetch`. The receiver's cache holds
    at most `depth` records: when the consumer is slower than the server,
    the server is paused, nothing is dropped, and memory stays bounded
    whatever the range.

    Returns
    -------
    Stream
        Yields an `Event` per record (``ev.event``, ``ev.time``,
        ``ev["BPM.X"]``). Leaving the loop early and calling ``close()``
        (or leaving a ``with`` block) stops the receiver.

    Raises
    ------
    RequestCheckError, NegotiationError, ServerBusyError
        As `fetch`, when the call is made.
    StreamError
        From the iteration, when the stream ends badly.

    Examples
    --------
    >>> with archivefeed.stream(runs=1, channels="BPM.X") as s:
    ...     for ev in s:
    ...         print(ev.event, ev["BPM.X"])
    """
    kw = dict(
        runs=runs, start=start, stop=stop, channels=channels, exp=exp, files=files,
        scan_mode=scan_mode, handshake=handshake, servers=servers, data_dir=data_dir,
        catalog_dir=catalog_dir, config_file=config_file, facility=facility,
    )
    _check_depth(depth)
    return Stream(negotiate(1, kw), depth)


def channels(
    runs: Optional[RunsLike] = None,
    start: Optional[TimeLike] = None,
    stop: Optional[TimeLike] = None,
    exp: Optional[str] = None,
    files: Union[None, str, Sequence[str]] = None,
    servers: Union[None, str, Sequence[str]] = None,
    *,
    data_dir: Optional[str] = None,
    catalog_dir: Optional[str] = None,
    facility: str = "KOR5",
) -> List[Dict[str, Any]]:
    """The channels recorded in a range: the channel-list request.

    Parameters
    ----------
    runs, start, stop, exp, files, servers, data_dir, catalog_dir, facility
        As for `fetch`.

    Returns
    -------
    list of dict
        One description per channel: ``name``, ``block_type``,
        ``device_type``, ``type``, ``length``, ``units``, ``description``,
        ``rate`` (events/s), ``subchannels`` (list of names) and ``bits``
        (list of ``(bit, name, description)``).

    Raises
    ------
    RequestCheckError, NegotiationError, ServerBusyError
        As `fetch`.
    """
    kw = dict(
        runs=runs, start=start, stop=stop, exp=exp, files=files, servers=servers,
        data_dir=data_dir, catalog_dir=catalog_dir, facility=facility,
    )
    return negotiate(2, kw).descriptions()


def stats(
    runs: Optional[RunsLike] = None,
    start: Optional[TimeLike] = None,
    stop: Optional[TimeLike] = None,
    channels: Union[None, str, Sequence[str]] = None,
    exp: Optional[str] = None,
    files: Union[None, str, Sequence[str]] = None,
    servers: Union[None, str, Sequence[str]] = None,
    *,
    data_dir: Optional[str] = None,
    catalog_dir: Optional[str] = None,
    facility: str = "KOR5",
) -> Dict[str, Any]:
    """What a request would deliver: the statistics request.

    Parameters
    ----------
    runs, start, stop, channels, exp, files, servers, data_dir, catalog_dir, facility
        As for `fetch`.

    Returns
    -------
    dict
        ``events``, ``files``, ``fids``, ``t_start_sec``, ``t_stop_sec``,
        ``data_loc``, ``avail``, ``found_files``, ``not_found_channels``,
        ``not_found_files`` and the server's ``reason`` text.

    Raises
    ------
    RequestCheckError, NegotiationError, ServerBusyError
        As `fetch`.
    """
    kw = dict(
        runs=runs, start=start, stop=stop, channels=channels, exp=exp, files=files,
        servers=servers, data_dir=data_dir, catalog_dir=catalog_dir, facility=facility,
    )
    return negotiate(3, kw).statistics()

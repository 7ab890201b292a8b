"""What a fetch returns: channels of numpy arrays."""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, Mapping, Optional

import numpy as np


class Channel:
    """The records of one channel in a fetch.

    Attributes
    ----------
    name : str
        The channel's name (a subchannel of a spectrum array or a name of a
        name/value, update or slow block has its own).
    kind : str
        ``"scalar"``, ``"waveform"``, ``"spectrum"``, ``"gspectrum"``,
        ``"image"``, ``"value"`` (name/value pair), ``"update"`` or ``"slow"``.
    event : numpy.ndarray
        Event numbers, int64, one per row.
    time : numpy.ndarray
        Time stamps, ``datetime64[us]``, UTC, one per row.
    values : numpy.ndarray
        1-D for scalars and single values; 2-D ``[events, samples]`` for
        waveforms and spectra; 3-D ``[events, height, width]`` for images,
        in the pixel type.
    columns : dict of str to numpy.ndarray
        Per-row numbers beside the values: a spectrum's ``start`` and
        ``inc``, a pair's ``status``, an update's ``value_time``, an image's
        ``frame``.
    attrs : dict of str to float
        Constants of the channel taken from its first row (a spectrum's
        ``start`` and ``inc``, an image's ``bpp``...). Also readable as
        attributes: ``ch.start``, ``ch.inc``.
    """

    def __init__(
        self,
        name: str,
        kind: str,
        event: np.ndarray,
        time: np.ndarray,
        values: np.ndarray,
        columns: Optional[Dict[str, np.ndarray]] = None,
        attrs: Optional[Dict[str, float]] = None,
    ) -> None:
        self.name = name
        self.kind = kind
        self.event = event
        self.time = time
        self.values = values
        self.columns: Dict[str, np.ndarray] = dict(columns or {})
        self.attrs: Dict[str, float] = dict(attrs or {})

    def __getattr__(self, key: str) -> float:
        attrs = self.__dict__.get("attrs", {})
        if key in attrs:
            return attrs[key]
        raise AttributeError(f"channel {self.__dict__.get('name')!r} has no attribute {key!r}")

    def __len__(self) -> int:
        return int(self.event.shape[0])

    @property
    def nbytes(self) -> int:
        """Bytes of every array of the channel."""
        return int(
            self.event.nbytes
            + self.time.nbytes
            + self.values.nbytes
            + sum(c.nbytes for c in self.columns.values())
        )

    def __repr__(self) -> str:
        shape = "x".join(str(s) for s in self.values.shape)
        return f"<Channel {self.name!r} {self.kind} {shape} {self.values.dtype}>"

    def to_pandas(self) -> Any:
        """The channel as a `pandas.DataFrame`.

        Scalars and single values: a frame indexed by ``time`` with the
        columns ``event``, the channel's name (its values) and the per-row
        columns. Arrays: a frame of events (same index and ``event``) whose
        column named like the channel holds each row's array (a view into
        `values`, not a copy).

        Raises
        ------
        ImportError
            When pandas is not installed.
        """
        import pandas as pd

        index = pd.DatetimeIndex(self.time, name="time")
        data: Dict[str, Any] = {"event": self.event}
        if self.values.ndim == 1:
            data[self.name] = self.values
        else:
            rows = np.empty(len(self), dtype=object)
            for i in range(len(self)):
                rows[i] = self.values[i]
            data[self.name] = rows
        for k, v in self.columns.items():
            data[k] = v
        return pd.DataFrame(data, index=index)


class Dataset(Mapping[str, Channel]):
    """The channels of one fetch, by name: ``ds["BPM.X"]``.

    Attributes
    ----------
    statistics : dict
        The server's statistics for the request (``events``, ``files``,
        ``t_start_sec``, ``not_found_channels``, ...).
    end_status : int
        The stream's end status code (-3: end of data).
    end_text : str
        Its text.
    records : int
        Records received (events and slow blocks).
    counters : dict
        The receiver's stream counters (pauses, resumes, bytes, ...).
    attempts : list of Attempt
        The servers tried by the negotiation, in order (a busy one first,
        then the one that took the request, say).
    """

    def __init__(
        self,
        channels: Mapping[str, Channel],
        statistics: Optional[dict] = None,
        end_status: int = 0,
        end_text: str = "",
        records: int = 0,
        counters: Optional[dict] = None,
        attempts: Optional[list] = None,
    ) -> None:
        self.attempts = list(attempts or [])
        self._channels: Dict[str, Channel] = dict(channels)
        self.statistics = dict(statistics or {})
        self.end_status = end_status
        self.end_text = end_text
        self.records = records
        self.counters = dict(counters or {})

    def __getitem__(self, name: str) -> Channel:
        try:
            return self._channels[name]
        except KeyError:
            raise KeyError(
                f"no channel {name!r} in the data set (it has: {', '.join(self._channels)})"
            ) from None

    def __iter__(self) -> Iterator[str]:
        return iter(self._channels)

    def __len__(self) -> int:
        return len(self._channels)

    @property
    def nbytes(self) -> int:
        """Bytes of every array of every channel."""
        return sum(c.nbytes for c in self._channels.values())

    def __repr__(self) -> str:
        inner = ", ".join(f"{n!r}: {len(c)}" for n, c in self._channels.items())
        return f"<Dataset {len(self)} channels, {self.records} records: {{{inner}}}>"

    def to_hdf5(self, path: str, *, force: bool = False,
                compression: str = "shuffle-gzip") -> str:
        """Writes the data set into an HDF5 file (layout: docs/HDF5.md).

        The package's C++ writer, the one ``daqfetch --format hdf5`` uses,
        writes it: one group per channel with ``event``, ``time`` and
        ``values``, slow values under ``/slow``, the statistics and counters
        as the root's ``manifest``. Returns the path.

        Raises
        ------
        OSError
            The file exists (and `force` is false), cannot be made, or a
            write failed; the message is the writer's one line. A file left
            after a failure says ``status = "incomplete"``.
        """
        from ._hdf5 import write_dataset

        return write_dataset(self, path, force=force, compression=compression)

    def plot(self, channel: str, ax: Any = None, frame: int = 0) -> Any:
        """A quick look at one channel with matplotlib (see `archivefeed.plot`).

        A scalar against time; a waveform or spectrum as an event x sample
        image with a colour bar; one frame of an image channel. Returns the
        matplotlib Axes.
        """
        from ._plot import plot_channel

        return plot_channel(self[channel], ax=ax, frame=frame)

    def summary(self) -> str:
        """One line per channel: name, kind, rows, shape of a row, dtype."""
        lines = []
        for c in self._channels.values():
            row = "x".join(str(s) for s in c.values.shape[1:]) or "1"
            first = str(c.time[0]) if len(c) else "-"
            lines.append(f"{c.name:<16} {c.kind:<9} {len(c):>6} x {row:<8} {c.values.dtype}  from {first}")
        return "\n".join(lines)

    def to_pandas(self) -> Dict[str, Any]:
        """Every channel as its `Channel.to_pandas` frame, by name."""
        return {n: c.to_pandas() for n, c in self._channels.items()}


def channel_from_core(d: Mapping[str, Any]) -> Channel:
    return Channel(d["name"], d["kind"], d["event"], d["time"], d["values"], d["columns"], d["attrs"])


class Event:
    """One record of a `stream`: ``ev.event``, ``ev.time``, ``ev["BPM.X"]``.

    A slow data block is a record of its own; its values carry their own
    event numbers and times (``ev.channel("SLOW.TEMP1")``).
    """

    def __init__(self, channels: List[Channel]) -> None:
        self._channels = {c.name: c for c in channels}
        first = channels[0] if channels else None
        self.event: int = int(first.event[0]) if first is not None else -1
        self.time: np.datetime64 = first.time[0] if first is not None else np.datetime64("NaT", "us")

    def __getitem__(self, name: str) -> Any:
        """The channel's value in this record: a scalar, or the row's array."""
        return self._channels[name].values[0]

    def __contains__(self, name: object) -> bool:
        return name in self._channels

    def __iter__(self) -> Iterator[str]:
        return iter(self._channels)

    def keys(self) -> List[str]:
        return list(self._channels)

    def channel(self, name: str) -> Channel:
        """The one-row `Channel` of `name` (with its columns and attrs)."""
        return self._channels[name]

    def __repr__(self) -> str:
        return f"<Event {self.event} {self.time} {list(self._channels)}>"

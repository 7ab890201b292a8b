"""Quick-look plots of fetched channels and of HDF5 files (matplotlib).

A scalar (or a name/value, update or slow value) against time; a waveform,
int array or spectrum as an event x sample image with a colour bar; one
frame of an image channel. Axes are labelled with the channel's units when
the file or the data set knows them.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

_ROWS = ("scalar", "value", "update", "slow")
_ARRAYS = ("waveform", "int array", "spectrum", "gspectrum")


class _View:
    """What a plot needs of a channel: from a `Channel` or an HDF5 group."""

    def __init__(self, name: str, kind: str, event: np.ndarray, time: np.ndarray,
                 values: np.ndarray, attrs: dict) -> None:
        self.name, self.kind = name, kind
        self.event, self.time, self.values, self.attrs = event, time, values, attrs

    @classmethod
    def of_channel(cls, ch: Any) -> "_View":
        return cls(ch.name, ch.kind, ch.event, ch.time, ch.values, dict(ch.attrs))

    @classmethod
    def of_group(cls, g: Any) -> "_View":
        attrs = dict(g.attrs)
        t = g["time"][:].astype("datetime64[us]")
        return cls(str(attrs.get("channel", g.name)), str(attrs.get("kind", "")),
                   g["event"][:], t, g["values"], attrs)


def _units(v: _View, default: str) -> str:
    u = v.attrs.get("units")
    return f"{default} ({u})" if u else default


def _draw(v: _View, ax: Any, frame: int) -> Any:
    fig = ax.figure
    values = v.values
    if len(v.event) == 0:
        ax.set_title(f"{v.name}: no data")
        return ax
    if v.kind == "image" or (values.ndim == 3):
        k = min(max(frame, 0), len(v.event) - 1)
        im = ax.imshow(np.asarray(values[k]), origin="upper", cmap="gray", interpolation="nearest")
        fig.colorbar(im, ax=ax, label=_units(v, "pixel value"))
        ax.set_xlabel("x (pixel)")
        ax.set_ylabel("y (pixel)")
        ax.set_title(f"{v.name}, event {int(v.event[k])} (frame {k + 1} of {len(v.event)})")
        return ax
    if values.ndim == 2:
        data = np.asarray(values[:])
        n = data.shape[1]
        start, inc = float(v.attrs.get("start", 0.0)), float(v.attrs.get("inc", 1.0))
        has_axis = "start" in v.attrs and "inc" in v.attrs
        x0, x1 = (start, start + inc * n) if has_axis else (0, n)
        im = ax.imshow(data, aspect="auto", origin="lower", interpolation="nearest",
                       extent=(x0, x1, 0, data.shape[0]), cmap="viridis")
        fig.colorbar(im, ax=ax, label=_units(v, "value"))
        ax.set_xlabel("start + inc x sample" if has_axis else "sample")
        ax.set_ylabel(f"event index (events {int(v.event[0])}..{int(v.event[-1])})")
        ax.set_title(f"{v.name} ({v.kind})")
        return ax
    ax.plot(v.time, np.asarray(values[:]), ".-", markersize=3, linewidth=0.8)
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel(_units(v, "value"))
    ax.set_title(f"{v.name} ({v.kind})")
    # Per panel: the figure-wide date formatting would hide the x labels of
    # every panel but the last.
    ax.tick_params(axis="x", labelrotation=25)
    return ax


def plot_channel(ch: Any, ax: Any = None, frame: int = 0) -> Any:
    """Draws one `Channel` on `ax` (default: the current Axes)."""
    import matplotlib.pyplot as plt

    if ax is None:
        ax = plt.gca()
    return _draw(_View.of_channel(ch), ax, frame)


def file_channels(f: Any) -> List[str]:
    """Paths of the channel groups of an open file: top level, then /slow."""
    out = [k for k in f.keys() if k != "slow" and "event" in f[k]]
    if "slow" in f:
        out += ["slow/" + k for k in f["slow"].keys()]
    return out


def _find(f: Any, name: str) -> str:
    if name in f and "event" in f[name]:
        return name
    for p in file_channels(f):
        if f[p].attrs.get("channel") == name:
            return p
    raise KeyError(f"no channel {name!r} in the file (it has: {', '.join(file_channels(f))})")


def plot_file(path: str, channels: Sequence[str], out: str, frame: int = 0,
              size: Tuple[int, int] = (1000, 0)) -> Tuple[int, int]:
    """Writes a PNG of `channels` (all when empty) of the HDF5 file `path`,
    one panel each, `size` pixels (height 0: 320 per panel). Returns the
    size written."""
    import h5py
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    dpi = 100
    with h5py.File(path, "r") as f:
        paths = [_find(f, c) for c in channels] if channels else file_channels(f)
        if not paths:
            raise ValueError(f"{path} holds no channel")
        w, h = size[0], size[1] or 320 * len(paths)
        fig, axes = plt.subplots(len(paths), 1, figsize=(w / dpi, h / dpi), dpi=dpi,
                                 squeeze=False)
        for p, ax in zip(paths, axes[:, 0]):
            _draw(_View.of_group(f[p]), ax, frame)
        fig.tight_layout()
        fig.savefig(out, dpi=dpi)
        plt.close(fig)
    return w, h

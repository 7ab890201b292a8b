"""HDF5 files of fetched data, written by the package's C++ writer.

`Dataset.to_hdf5` and ``fetch(..., hdf5=path)`` hand their columns to the
writer that ``daqfetch --format hdf5`` uses (in the binary module), so that
every file has the layout docs/HDF5.md describes.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Iterable, List, Optional

import numpy as np

from . import _core

# Channel attributes that are counts or sizes in the file (int64), the rest
# being numbers of an axis (float64).
_INT_ATTRS = ("width", "height", "bpp", "groups", "group_size", "stat_mask")
# Per-row numbers and their types in the file.
_EXTRA_TYPES = {"status": np.float32, "value_time": np.int64, "frame": np.uint32}
# Spectrum axis numbers: constant runs of them become groups of their own.
_AXIS = ("start", "inc")


def _file_kind(kind: str, values: np.ndarray) -> str:
    if kind == "waveform" and values.dtype.kind in "iu":
        return "int array"
    return kind


def _as_us(t: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(t.astype("datetime64[us]").view(np.int64))


def _extra(name: str, col: np.ndarray) -> np.ndarray:
    if col.dtype.kind == "M":
        return np.ascontiguousarray(col.astype("datetime64[s]").view(np.int64))
    return np.ascontiguousarray(col.astype(_EXTRA_TYPES.get(name, np.float64)))


def _append(w: Any, ch: Any, rows: Optional[np.ndarray] = None,
            axis: Optional[Dict[str, float]] = None) -> None:
    pick = (lambda a: a) if rows is None else (lambda a: a[rows])
    attrs: Dict[str, float] = {}
    ints: Dict[str, int] = {}
    for k, v in ch.attrs.items():
        if k in _INT_ATTRS:
            ints[k] = int(v)
        else:
            attrs[k] = float(v)
    attrs.update(axis or {})
    if ch.kind == "image" and ch.values.ndim == 3:
        ints.update(height=int(ch.values.shape[1]), width=int(ch.values.shape[2]))
    extras = {k: _extra(k, pick(v)) for k, v in ch.columns.items() if k not in _AXIS}
    values = np.ascontiguousarray(pick(ch.values))
    event = np.ascontiguousarray(pick(ch.event).astype(np.int64))
    if not w.append(ch.name, _file_kind(ch.kind, values), ch.kind == "slow", event,
                    _as_us(pick(ch.time)), values, attrs, ints, extras):
        raise OSError(w.error())


def write_channel(w: Any, ch: Any) -> None:
    """Appends one `Channel`; a spectrum whose axis changes is split the way
    the writer splits records: one group per (start, inc)."""
    if len(ch) == 0:
        return
    if not all(k in ch.columns for k in _AXIS):
        _append(w, ch)
        return
    axis = np.stack([np.asarray(ch.columns[k], dtype=np.float64) for k in _AXIS], axis=1)
    uniq, first, inverse = np.unique(axis, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    if len(uniq) == 1:
        _append(w, ch, axis=dict(zip(_AXIS, map(float, uniq[0]))))
        return
    for u in np.argsort(first):
        _append(w, ch, rows=np.nonzero(inverse == u)[0], axis=dict(zip(_AXIS, map(float, uniq[u]))))


def open_writer(path: str, force: bool, compression: str) -> Any:
    w = _core.H5Writer()
    if not w.create(str(path), bool(force), compression):
        raise OSError(w.error())
    return w


def finish(w: Any, manifest: Dict[str, Any], complete: bool, reason: str) -> None:
    """Ends the file: "complete" only for a good end that fully reached it."""
    m = dict(manifest)
    m["hdf5"] = w.stats()
    w.set_manifest(json.dumps(m, default=str))
    if "request" in m and isinstance(m["request"], str):
        w.set_request(m["request"])
    done = w.finish(complete, reason)
    if complete and not done:
        raise OSError(w.error())


def attempts_json(attempts: Iterable[Any]) -> List[Dict[str, Any]]:
    return [{"server": a.server, "code": a.code, "reason": a.reason} for a in attempts]


def write_dataset(ds: Any, path: str, force: bool = False,
                  compression: str = "shuffle-gzip") -> str:
    w = open_writer(path, force, compression)
    manifest = {
        "tool": "archivefeed",
        "source": "Dataset.to_hdf5",
        "statistics": ds.statistics,
        "end_status": ds.end_status,
        "end_text": ds.end_text,
        "records": ds.records,
        "counters": ds.counters,
        "attempts": attempts_json(ds.attempts),
    }
    ok, reason = False, "writing was interrupted"
    try:
        for ch in ds.values():
            write_channel(w, ch)
        ok = True
    except BaseException as e:
        reason = f"{type(e).__name__}: {e}"
        raise
    finally:
        finish(w, manifest, ok, reason)
    return str(path)


def fetch_to_file(kw: Dict[str, Any], depth: int, progress: Any, path: str, force: bool,
                  compression: str) -> str:
    """`fetch` into a file: records are taken from the receiver a cache's
    worth at a time and written, so that memory stays bounded by about
    twice the cache depth plus one chunk per dataset, whatever the range."""
    from . import _diag
    from ._dataset import channel_from_core
    from ._errors import ArchiveFeedError
    from ._fetch import _CHECK_EVERY, _Stream, _check_depth, channels, negotiate

    _check_depth(depth)
    w = open_writer(path, force, compression)
    manifest: Dict[str, Any] = {"tool": "archivefeed", "source": "fetch", "request_options": {
        k: v for k, v in kw.items() if v is not None}}
    ok, reason = False, "the fetch was interrupted"
    try:
        # Units and descriptions: a channel-list request of the same range.
        # The data do not depend on it; a failure is only noted.
        ckw = {k: kw[k] for k in ("runs", "start", "stop", "exp", "files", "servers",
                                   "data_dir", "catalog_dir", "facility")}
        try:
            descr = channels(**ckw)
            w.describe(descr)
            manifest["descriptions"] = {"channels": len(descr)}
        except ArchiveFeedError as e:
            manifest["descriptions"] = {"error": str(e)}
        n = negotiate(1, kw)
        manifest["statistics"] = n.statistics()
        manifest["attempts"] = [{"server": a[0], "code": a[1], "reason": a[2]}
                                for a in n.attempts()]
        manifest["servers"] = n.server_names()
        manifest["request"] = n.request_xml()
        st = _Stream(n, depth)
        total = 0
        try:
            expected = st.rx.expected

            def checkpoint(taken: int) -> None:
                _diag.flush()
                if progress is not None:
                    progress(total + taken, expected)

            while True:
                col = _core.Collector(depth, n.lo_us, n.hi_us)
                total += st.rx.collect(col, depth, checkpoint, _CHECK_EVERY)
                for d in col.finish():
                    write_channel(w, channel_from_core(d))
                if st.rx.ended:
                    break
        finally:
            st.close()
            st.records = total
            manifest["records"] = total
            manifest["counters"] = st.rx.counters()
            manifest["end_status"] = st.rx.end_status()
            manifest["end_text"] = st.rx.end_text()
        if progress is not None:
            progress(total, st.rx.expected)
        st.check_end()
        ok = True
    except BaseException as e:
        reason = f"{type(e).__name__}: {e}"
        manifest["error"] = reason
        raise
    finally:
        finish(w, manifest, ok, reason)
    return str(path)

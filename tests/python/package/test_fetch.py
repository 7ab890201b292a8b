"""fetch: every channel kind with its values, shapes and types; run and
time ranges in every accepted form; per-channel selections; pandas."""

import datetime as dt

import numpy as np
import pytest

import archivefeed as af
from archivefeed import _core
from conftest import T0, event_time

UTC = dt.timezone.utc


def idx(ev):
    return ev % 1000


@pytest.fixture(scope="module")
def two_runs(sim):
    return af.fetch(runs=(1, 2))


def test_run_range_delivers_every_event_of_both_runs(two_runs):
    bpm = two_runs["BPM.X"]
    expected = np.concatenate([np.arange(1000, 1100), np.arange(2000, 2100)])
    np.testing.assert_array_equal(bpm.event, expected)
    assert bpm.event.dtype == np.int64
    assert bpm.time.dtype == np.dtype("datetime64[us]")
    times = np.array([event_time(r, i) for r in (1, 2) for i in range(100)])
    np.testing.assert_array_equal(bpm.time.astype(np.int64), np.round(times * 1e6).astype(np.int64))
    assert two_runs.end_status == -3
    assert two_runs.statistics["events"] == 200


def test_scalars(two_runs):
    x, y = two_runs["BPM.X"], two_runs["BPM.Y"]
    assert (x.kind, x.values.dtype, x.values.shape) == ("scalar", np.float32, (200,))
    np.testing.assert_array_equal(x.values, idx(x.event) * 0.25 - 10.0)
    np.testing.assert_array_equal(y.values, 5.0 - idx(y.event) * 0.125)


def test_plain_arrays(two_runs):
    wf = two_runs["WF.CAV1"]
    assert (wf.kind, wf.values.dtype, wf.values.shape) == ("waveform", np.float32, (200, 256))
    np.testing.assert_array_equal(wf.values, idx(wf.event)[:, None] + np.arange(256) * 0.5)
    trig = two_runs["TRIG.COUNTS"]
    assert (trig.values.dtype, trig.values.shape) == (np.int32, (200, 8))
    np.testing.assert_array_equal(trig.values, trig.event[:, None] * 8 + np.arange(8))
    mps = two_runs["MPS.STATUS"]
    np.testing.assert_array_equal(mps.values[:, 0], mps.event & 0xF)


def test_spectra_carry_start_and_inc(two_runs):
    prof = two_runs["BLM.PROF"]
    assert (prof.kind, prof.values.shape) == ("spectrum", (100, 64))
    np.testing.assert_array_equal(prof.values, np.arange(64) + idx(prof.event)[:, None] * 0.5)
    assert prof.start == prof.columns["start"][0] and prof.inc == prof.columns["inc"][0]
    assert prof.columns["start"].shape == (100,)
    roi = two_runs["ROI.CAM1_PROJ_Y"]
    assert roi.values.shape == (40, 32)
    np.testing.assert_array_equal(roi.values, (roi.event % 100)[:, None] + 10.0 + np.arange(32) * 0.25)
    for sub in (0, 1):
        g = two_runs[f"GSPEC.BAM[{sub}]"]
        assert (g.kind, g.values.shape) == ("gspectrum", (40, 32))
        np.testing.assert_array_equal(g.values, sub * 1000.0 + np.arange(32) + idx(g.event)[:, None] * 0.5)
        assert g.attrs["groups"] == 4 and g.attrs["group_size"] == 8


def test_images_in_their_pixel_type(two_runs):
    img = two_runs["CAM.IMG"]
    assert (img.kind, img.values.dtype, img.values.shape) == ("image", np.uint8, (20, 24, 32))
    y, x = np.mgrid[0:24, 0:32]
    for ev, frame in zip(img.event, img.values):
        np.testing.assert_array_equal(frame, (x * 3 + y * 5 + ev) & 0xFF)


def test_named_values_updates_and_slow_blocks_are_columns_of_their_own(two_runs):
    for k, name in enumerate(["MAG.SET:Q1.K", "MAG.SET:Q2.K", "MAG.SET:D1.ANGLE"]):
        c = two_runs[name]
        assert (c.kind, c.values.shape) == ("value", (20,))
        np.testing.assert_array_equal(c.values, 1.5 + k + idx(c.event) * 0.25)
        assert "status" in c.columns
    p1, p2 = two_runs["VAC.P1"], two_runs["VAC.P2"]
    assert p1.kind == "update" and len(p1) == 40
    np.testing.assert_array_equal(p1.values, idx(p1.event) * 0.5)
    np.testing.assert_array_equal(p2.values, 100.0 + idx(p2.event) * 0.25)
    assert p1.columns["value_time"].dtype == np.dtype("datetime64[s]")
    for k, name in enumerate(["SLOW.TEMP1", "SLOW.TEMP2"]):
        s = two_runs[name]
        assert s.kind == "slow" and len(s) == 10
        np.testing.assert_array_equal(s.values, 20.0 + 10.0 * k + idx(s.event) * 0.125)


CET = dt.timezone(dt.timedelta(hours=1))


@pytest.mark.parametrize(
    "start, stop",
    [
        pytest.param(dt.datetime(2026, 1, 15, 9, 0, 2, tzinfo=UTC),
                     dt.datetime(2026, 1, 15, 9, 0, 3, 500000, tzinfo=UTC), id="aware-datetime"),
        pytest.param(dt.datetime(2026, 1, 15, 10, 0, 2), dt.datetime(2026, 1, 15, 10, 0, 3, 500000),
                     id="naive-datetime-is-experiment-zone"),
        pytest.param("2026-01-15T09:00:02Z", "2026-01-15T09:00:03.5Z", id="iso-Z-fraction"),
        pytest.param("2026-01-15T10:00:02+01:00", "2026-01-15T10:00:03.500+01:00", id="iso-offset"),
        pytest.param("2026-01-15T10:00:02", "2026-01-15T10:00:03.5", id="iso-naive"),
        pytest.param(T0 + 2, T0 + 3.5, id="seconds"),
    ],
)
def test_time_range_in_every_form_selects_the_same_events(sim, start, stop):
    ds = af.fetch(start=start, stop=stop, channels=["BPM.X", "CAM.IMG"])
    np.testing.assert_array_equal(ds["BPM.X"].event, np.arange(1020, 1035))
    np.testing.assert_array_equal(ds["CAM.IMG"].event, [1020, 1030])


def test_fractional_start_drops_the_events_before_it(sim):
    ds = af.fetch(start=T0 + 2.25, stop=T0 + 3, channels="BPM.X")
    np.testing.assert_array_equal(ds["BPM.X"].event, np.arange(1023, 1030))


@pytest.mark.parametrize(
    "channel, name, expected",
    [
        ("WF.CAV1@0@16@4", "WF.CAV1", lambda ev: idx(ev)[:, None] + np.arange(0, 64, 4) * 0.5),
        ("WF.CAV1@10@5", "WF.CAV1", lambda ev: idx(ev)[:, None] + np.arange(10, 15) * 0.5),
    ],
)
def test_per_channel_selection(sim, channel, name, expected):
    ds = af.fetch(runs=3, channels=[channel, "BPM.Y"])
    assert set(ds) == {name, "BPM.Y"}
    np.testing.assert_array_equal(ds[name].values, expected(ds[name].event))


def test_unknown_channel_name_fails_with_the_names_present(two_runs):
    with pytest.raises(KeyError, match="BPM.X"):
        two_runs["NO.SUCH"]


def test_to_pandas_scalar_and_array(two_runs):
    pd = pytest.importorskip("pandas")
    f = two_runs["BPM.X"].to_pandas()
    assert isinstance(f.index, pd.DatetimeIndex) and len(f) == 200
    assert list(f.columns[:2]) == ["event", "BPM.X"]
    assert f["BPM.X"].iloc[3] == two_runs["BPM.X"].values[3]
    w = two_runs["WF.CAV1"].to_pandas()
    assert len(w) == 200
    np.testing.assert_array_equal(w["WF.CAV1"].iloc[5], two_runs["WF.CAV1"].values[5])
    # The rows are views of the channel's array, not copies.
    assert np.shares_memory(w["WF.CAV1"].iloc[5], two_runs["WF.CAV1"].values)


@pytest.mark.parametrize(
    "kw, error",
    [
        (dict(runs=1, start="yesterday"), ValueError),
        (dict(runs=1, start=True), TypeError),
        (dict(runs=(1, 2, 3)), ValueError),
        (dict(runs=1, channels=[""]), ValueError),
        (dict(runs=1, depth=0), ValueError),
        (dict(runs=1, servers=[]), ValueError),
    ],
)
def test_bad_arguments_are_refused_before_any_request(sim, kw, error):
    before = sim.counters()["requests"]
    with pytest.raises(error):
        af.fetch(**kw)
    assert sim.counters()["requests"] == before


def test_memory_of_freed_arrays_is_reused_without_old_values(two_runs):
    # The arrays of a freed fetch are kept and filled again by the next one.
    first = af.fetch(runs=(1, 2), channels=["WF.CAV1", "BLM.PROF"])
    del first
    again = af.fetch(runs=(1, 2), channels=["WF.CAV1", "BLM.PROF"])
    for name in ("WF.CAV1", "BLM.PROF"):
        np.testing.assert_array_equal(again[name].values, two_runs[name].values)
        np.testing.assert_array_equal(again[name].event, two_runs[name].event)
    del again
    assert af.release_memory() > 0
    assert af.release_memory() == 0


def test_records_copied_outside_the_cache_lock_give_the_same_dataset(two_runs):
    # Only large records are copied after they left the cache; with the
    # bound at 0 every record of the set takes that path.
    old = _core.set_copy_outside_from(0)
    try:
        again = af.fetch(runs=(1, 2))
    finally:
        _core.set_copy_outside_from(old)
    assert sorted(again) == sorted(two_runs)
    for name, ch in two_runs.items():
        got = again[name]
        assert (got.kind, got.values.dtype, got.values.shape) == (ch.kind, ch.values.dtype,
                                                                  ch.values.shape), name
        np.testing.assert_array_equal(got.values, ch.values, err_msg=name)
        np.testing.assert_array_equal(got.event, ch.event, err_msg=name)
        np.testing.assert_array_equal(got.time, ch.time, err_msg=name)
        assert sorted(got.columns) == sorted(ch.columns), name
        for col, v in ch.columns.items():
            np.testing.assert_array_equal(got.columns[col], v, err_msg=f"{name} {col}")
    assert _core.receivers_alive() == 0

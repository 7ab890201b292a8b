"""HDF5 files from Python (Dataset.to_hdf5, fetch(..., hdf5=)) read back
with h5py, and the quick-look plots of every channel kind."""

import json
import subprocess
import sys

import h5py
import numpy as np
import pytest

import archivefeed as af

# Group, kind in the file, a value check on the Dataset's channel.
GROUPS = [
    ("BPM.X", "scalar"),
    ("WF.CAV1", "waveform"),
    ("TRIG.COUNTS", "int array"),
    ("BLM.PROF", "spectrum"),
    ("ROI.CAM1_PROJ_Y", "spectrum"),
    ("GSPEC.BAM[1]", "gspectrum"),
    ("CAM.IMG", "image"),
    ("MAG.SET:Q2.K", "value"),
    ("VAC.P1", "update"),
    ("slow/SLOW.TEMP1", "slow"),
]


@pytest.fixture(scope="module")
def files(sim, tmp_path_factory):
    d = tmp_path_factory.mktemp("h5")
    ds = af.fetch(runs=1)
    a = ds.to_hdf5(str(d / "dataset.h5"))
    b = af.fetch(runs=1, hdf5=str(d / "fetch.h5"))
    return ds, {"to_hdf5": a, "fetch": b}


@pytest.mark.parametrize("how", ["to_hdf5", "fetch"])
@pytest.mark.parametrize("group,kind", GROUPS, ids=[g for g, _ in GROUPS])
def test_file_holds_what_the_dataset_holds(files, how, group, kind):
    ds, paths = files
    ch = ds[group.split("/")[-1]]
    with h5py.File(paths[how], "r") as f:
        assert f.attrs["status"] == "complete"
        g = f[group]
        assert g.attrs["kind"] == kind
        np.testing.assert_array_equal(g["event"][:], ch.event)
        np.testing.assert_array_equal(g["time"][:], ch.time.astype("datetime64[us]").view(np.int64))
        assert g["values"].dtype == ch.values.dtype
        np.testing.assert_array_equal(g["values"][:], ch.values)
        if kind in ("spectrum", "gspectrum"):
            assert g.attrs["start"] == ch.attrs["start"] and g.attrs["inc"] == ch.attrs["inc"]
        if kind == "image":
            assert (g.attrs["height"], g.attrs["width"]) == ch.values.shape[1:]
        if kind in ("value", "update"):
            np.testing.assert_array_equal(g["status"][:], ch.columns["status"].astype(np.float32))


def test_fetch_into_a_file_carries_units_and_the_run(files):
    _, paths = files
    with h5py.File(paths["fetch"], "r") as f:
        assert f["BPM.X"].attrs["units"] == "mm"
        assert f["slow/SLOW.TEMP1"].attrs["units"] == "degC"
        m = json.loads(f.attrs["manifest"])
        assert m["statistics"]["events"] == 100
        assert m["records"] == 105  # 100 events and 5 slow blocks
        assert m["end_status"] == -3
        assert m["attempts"][0]["code"] == 0
        assert "DAQREQ" in f.attrs["request"] and f.attrs["request"] == m["request"]


def test_existing_file_needs_force(sim, tmp_path):
    p = tmp_path / "x.h5"
    p.write_bytes(b"keep")
    with pytest.raises(OSError, match="exists"):
        af.fetch(runs=1, channels="BPM.X", hdf5=str(p))
    assert p.read_bytes() == b"keep"
    af.fetch(runs=1, channels="BPM.X", hdf5=str(p), force=True)
    with h5py.File(p, "r") as f:
        assert len(f["BPM.X/event"]) == 100


def test_broken_stream_leaves_file_marked_incomplete(sim2, tmp_path):
    sim2.set(stop_after=15)
    p = str(tmp_path / "broken.h5")
    with pytest.raises(af.StreamError):
        af.fetch(runs=1, channels="BPM.X", servers=sim2.servers, hdf5=p, depth=4)
    with h5py.File(p, "r") as f:
        assert f.attrs["status"] == "incomplete"
        assert "StreamError" in f.attrs["status_reason"]
        ev = f["BPM.X/event"][:]
        assert 0 < len(ev) <= 15
        np.testing.assert_array_equal(ev, np.arange(1000, 1000 + len(ev)))


def png(path):
    import matplotlib.pyplot as plt

    return plt.imread(str(path))


def assert_drawn(img, w, h, colours):
    assert img.shape[:2] == (h, w)
    flat = (img[..., :3] * 255).astype(np.uint8).reshape(-1, 3)
    assert len(np.unique(flat, axis=0)) >= colours, "the picture is (nearly) blank"


# Kind, the fewest distinct colours its panel shows (a colour map many).
PLOTS = [("BPM.X", 3), ("VAC.P1", 3), ("SLOW.TEMP1", 3), ("WF.CAV1", 50), ("TRIG.COUNTS", 20),
         ("BLM.PROF", 50), ("GSPEC.BAM[0]", 50), ("CAM.IMG", 50)]


@pytest.mark.parametrize("channel,colours", PLOTS, ids=[c for c, _ in PLOTS])
def test_plot_command_writes_png_of_the_stated_size(files, tmp_path, channel, colours):
    pytest.importorskip("matplotlib")
    _, paths = files
    out = tmp_path / "p.png"
    r = subprocess.run([sys.executable, "-m", "archivefeed", "plot", paths["fetch"], channel,
                        "-o", str(out), "--size", "640x400"], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert_drawn(png(out), 640, 400, colours)


def test_plot_command_draws_every_channel_by_default_and_names_a_missing_one(files, tmp_path):
    pytest.importorskip("matplotlib")
    _, paths = files
    out = tmp_path / "all.png"
    r = subprocess.run([sys.executable, "-m", "archivefeed", "plot", paths["to_hdf5"], "-o",
                        str(out)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    with h5py.File(paths["to_hdf5"], "r") as f:
        panels = len([k for k in f if k != "slow"]) + len(f["slow"])
    assert_drawn(png(out), 1000, 320 * panels, 50)
    r = subprocess.run([sys.executable, "-m", "archivefeed", "plot", paths["fetch"], "NO.SUCH",
                        "-o", str(out)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and "NO.SUCH" in r.stderr and len(r.stderr.splitlines()) == 1


@pytest.mark.parametrize("channel", ["BPM.X", "WF.CAV1", "CAM.IMG"])
def test_dataset_plot_draws_on_axes(files, tmp_path, channel):
    plt = pytest.importorskip("matplotlib.pyplot")
    ds, _ = files
    fig, ax = plt.subplots(figsize=(5, 4), dpi=100)
    assert ds.plot(channel, ax=ax) is ax
    assert ax.get_xlabel() and ax.get_ylabel()
    fig.savefig(tmp_path / "d.png", dpi=100)
    plt.close(fig)
    assert_drawn(png(tmp_path / "d.png"), 500, 400, 3)

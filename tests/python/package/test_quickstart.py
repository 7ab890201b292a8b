"""The quickstart example runs as a user would run it."""

import os
import subprocess
import sys

import pytest

SRC = os.environ.get("ARCHIVEFEED_SOURCE_DIR",
                     os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def test_quickstart_prints_a_summary_and_saves_plots(tmp_path):
    script = os.path.join(SRC, "examples", "python", "quickstart.py")
    r = subprocess.run([sys.executable, script, str(tmp_path)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert "records, 4 channels" in r.stdout
    # BPM.X is i * 0.25 - 10 mm for event i of a run: the mean of i = 0..99.
    assert "BPM.X: mean 2.375 mm, min -10.000, max 14.750 over events 1000..2099" in r.stdout
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        pytest.skip("matplotlib not installed: the plots are optional")
    for png in ("bpm_x.png", "wf_cav1.png"):
        with open(tmp_path / png, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"

#!/usr/bin/env python3
"""Fetch two runs from a simulator, print a summary, and plot.

    PYTHONPATH=build/default/python /usr/bin/python3 examples/python/quickstart.py [OUT_DIR]

The simulator runs in this process on loopback with a generated data set,
so no facility is needed; against a real one, leave the `with` block out and
name the servers (or set KOR5_DAQ_SERVERS and EQ_NAMES). With matplotlib
installed, OUT_DIR (default: the current directory) receives
bpm_x.png (a scalar against time) and wf_cav1.png (a waveform per event as
an image).
"""

import os
import sys

import archivefeed as af


def main() -> int:
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    with af.Simulator():
        ds = af.fetch(runs=(1, 2), channels=["BPM.X", "WF.CAV1", "CAM.IMG", "SLOW.TEMP1"])

    print(f"{ds.records} records, {len(ds)} channels, {ds.nbytes / 1024:.0f} KiB of arrays")
    print(ds.summary())
    bpm = ds["BPM.X"]
    print(f"BPM.X: mean {bpm.values.mean():.3f} mm, min {bpm.values.min():.3f}, "
          f"max {bpm.values.max():.3f} over events {bpm.event[0]}..{bpm.event[-1]}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plots")
        return 0

    os.makedirs(out_dir, exist_ok=True)
    fig, ax = plt.subplots(figsize=(8, 3))
    ax.plot(bpm.time, bpm.values, ".", markersize=3)
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel("BPM.X (mm)")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "bpm_x.png"))

    wf = ds["WF.CAV1"]
    fig, ax = plt.subplots(figsize=(8, 4))
    im = ax.imshow(wf.values, aspect="auto", origin="lower",
                   extent=(0, wf.values.shape[1], 0, wf.values.shape[0]))
    ax.set_xlabel("sample")
    ax.set_ylabel("event index")
    fig.colorbar(im, ax=ax, label="WF.CAV1")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "wf_cav1.png"))
    print(f"plots written to {out_dir}: bpm_x.png, wf_cav1.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())

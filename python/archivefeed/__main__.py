"""python3 -m archivefeed plot FILE.h5 [CHANNEL ...] -o out.png"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional


def _size(text: str) -> tuple:
    try:
        w, h = (int(x) for x in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT") from None
    if w < 100 or h < 0 or w > 20000 or h > 20000:
        raise argparse.ArgumentTypeError(f"{text!r}: width 100..20000, height 0..20000")
    return w, h


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m archivefeed")
    sub = p.add_subparsers(dest="command", required=True)
    pl = sub.add_parser("plot", help="quick-look PNG of channels of an HDF5 file",
                        description="One panel per channel: a scalar against time, a waveform "
                        "or spectrum as an event x sample image, one frame of an image.")
    pl.add_argument("file", help="HDF5 file written by daqfetch --format hdf5 or to_hdf5")
    pl.add_argument("channels", nargs="*", help="channels (default: all)")
    pl.add_argument("-o", "--out", required=True, help="PNG file to write")
    pl.add_argument("--frame", type=int, default=0, help="frame of image channels (default 0)")
    pl.add_argument("--size", type=_size, default=(1000, 0),
                    help="WIDTHxHEIGHT in pixels (default 1000x320 per channel)")
    a = p.parse_args(argv)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("archivefeed plot: matplotlib is needed (Debian: python3-matplotlib)",
              file=sys.stderr)
        return 2
    from ._plot import plot_file

    try:
        w, h = plot_file(a.file, a.channels, a.out, frame=a.frame, size=a.size)
    except (OSError, KeyError, ValueError) as e:
        msg = e.args[0] if isinstance(e, KeyError) and e.args else e
        print(f"archivefeed plot: {msg}", file=sys.stderr)
        return 1
    print(f"{a.out}: {w}x{h}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/bin/sh
# Installs the build into a temporary prefix, builds examples/fetch_minimal.cc
# against it with find_package(ArchiveFeed) and with pkg-config, and runs
# both against the installed simulator. Given an interpreter and the Python
# package's directory under the prefix, imports the installed package from
# there and fetches from its in-process simulator.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR CXX CXXFLAGS [PYTHON PYDIR]
set -eu
BUILD=$1 SRC=$2 WORK=$3 LIBDIR=$4 CXX=$5 FLAGS=$6 PYTHON=${7:-} PYDIR=${8:-}
PREFIX=$WORK/prefix
rm -rf "$WORK"
mkdir -p "$WORK"
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || fail "cmake --install failed"
for lib in ArchiveFeed EventStore EqClient KOR5evutl KOR5XML StreamPort; do
  so=$PREFIX/$LIBDIR/lib$lib.so.1
  [ -e "$so" ] || fail "missing $so"
  readelf -d "$so" | grep -q "SONAME.*\[lib$lib.so.1\]" || fail "$so has no SONAME lib$lib.so.1"
done
for h in daq_server_util.h eq_daq_connect.h eq_daq_data.h eq_data_cache.h eq_client.h \
         kor5_event_layout.h stream_port.h; do
  [ -f "$PREFIX/include/archivefeed/$h" ] || fail "missing header $h"
done

# 1. find_package(ArchiveFeed)
cmake -S "$SRC/tests/install/consumer" -B "$WORK/cmake-build" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" \
  -DEXAMPLE="$SRC/examples/fetch_minimal.cc" >"$WORK/consumer.log" 2>&1 ||
  { cat "$WORK/consumer.log" >&2; fail "find_package(ArchiveFeed) failed"; }
cmake --build "$WORK/cmake-build" >>"$WORK/consumer.log" 2>&1 ||
  { cat "$WORK/consumer.log" >&2; fail "building against the CMake package failed"; }

# 2. pkg-config
export PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig"
pkg-config --exists archivefeed || fail "pkg-config does not find archivefeed"
# shellcheck disable=SC2046,SC2086
$CXX -std=c++17 $FLAGS "$SRC/examples/fetch_minimal.cc" -o "$WORK/fetch_minimal_pc" \
  $(pkg-config --cflags --libs archivefeed) || fail "building with pkg-config failed"

# 3. Run both against the installed simulator, on loopback.
"$PREFIX/bin/daq-sim-server" --generate "$WORK/data" --runs 2 --events 30 >/dev/null ||
  fail "daq-sim-server --generate failed"
"$PREFIX/bin/daq-sim-server" --data "$WORK/data" >"$WORK/sim.out" 2>&1 &
SIM=$!
trap 'kill $SIM 2>/dev/null || true; wait $SIM 2>/dev/null || true' EXIT
# A bound on the wait, in seconds, not in tries: a loaded machine may take
# long to start the simulator, and the loop only looks every 50 ms.
deadline=$(($(date +%s) + 60))
while ! grep -q '^KOR5_DAQ_SERVERS=' "$WORK/sim.out" 2>/dev/null; do
  [ "$(date +%s)" -le $deadline ] || fail "the simulator did not start: $(cat "$WORK/sim.out")"
  kill -0 $SIM 2>/dev/null || fail "the simulator ended: $(cat "$WORK/sim.out")"
  sleep 0.05
done
EQ_NAMES=$(sed -n 's/^EQ_NAMES=//p' "$WORK/sim.out")
KOR5_DAQ_SERVERS=$(sed -n 's/^KOR5_DAQ_SERVERS=//p' "$WORK/sim.out")
# The simulator answers at once; the bound only has to hold on a loaded machine.
EQ_TIMEOUT_MS=60000
export EQ_NAMES KOR5_DAQ_SERVERS EQ_TIMEOUT_MS

"$WORK/cmake-build/fetch_minimal" 2 >"$WORK/run1.out" || { cat "$WORK/run1.out" >&2; fail "fetch_minimal (CMake) failed"; }
grep -q '^30 records; end of data: Time period out of one' "$WORK/run1.out" || fail "fetch_minimal (CMake): $(tail -1 "$WORK/run1.out")"
grep -q '^event 2005  time .*  BPM.X = -8.75$' "$WORK/run1.out" || fail "fetch_minimal (CMake): wrong value"
LD_LIBRARY_PATH="$PREFIX/$LIBDIR" "$WORK/fetch_minimal_pc" 1 BPM.Y >"$WORK/run2.out" || { cat "$WORK/run2.out" >&2; fail "fetch_minimal (pkg-config) failed"; }
grep -q '^30 records; end of data' "$WORK/run2.out" || fail "fetch_minimal (pkg-config): $(tail -1 "$WORK/run2.out")"
grep -q '^event 1004  time .*  BPM.Y = 4.5$' "$WORK/run2.out" || fail "fetch_minimal (pkg-config): wrong value"

# 4. The Python package, imported from the prefix alone.
if [ -n "$PYTHON" ]; then
  [ -f "$PREFIX/$PYDIR/archivefeed/__init__.py" ] || fail "missing $PYDIR/archivefeed/__init__.py"
  env -u EQ_NAMES -u KOR5_DAQ_SERVERS PYTHONPATH="$PREFIX/$PYDIR" PYTHONDONTWRITEBYTECODE=1 \
    "$PYTHON" -c '
import sys, archivefeed as af
prefix = sys.argv[1]
assert af.__file__.startswith(prefix), af.__file__
assert af._core.__file__.startswith(prefix), af._core.__file__
with af.Simulator(runs=1, events=30):
    ds = af.fetch(runs=1, channels=["BPM.X"])
assert list(ds["BPM.X"].event) == list(range(1000, 1030)), ds["BPM.X"].event
print("python:", len(ds["BPM.X"]), "records")
' "$PREFIX" >"$WORK/python.out" 2>&1 || { cat "$WORK/python.out" >&2; fail "the installed Python package failed"; }
fi
echo "install_test: installed, built with find_package and pkg-config, both fetched 30 records"

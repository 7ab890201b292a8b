#!/bin/sh
# Installs the build into a temporary prefix, builds examples/fetch_minimal.cc
# against it with find_package(ArchiveFeed) and with pkg-config (with the XML
# parser's headers made unusable, since a consumer must not need them), runs
# both against the installed simulator, and builds the libraries again in the
# real-platform configuration against the installed stand-ins. Given an interpreter and the Python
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
# The two libraries in the library directory; the stand-ins in a private
# one, so that they never clash with a facility's real components.
PRIV=$LIBDIR/archivefeed
for lib in ArchiveFeed EventStore archivefeed/EqClient archivefeed/KOR5evutl \
           archivefeed/KOR5XML archivefeed/StreamPort; do
  so=$PREFIX/$LIBDIR/$(dirname "$lib")/lib$(basename "$lib").so.1
  [ -e "$so" ] || fail "missing $so"
  readelf -d "$so" | grep -q "SONAME.*\[lib$(basename "$lib").so.1\]" ||
    fail "$so has no SONAME lib$(basename "$lib").so.1"
done
for lib in EqClient KOR5evutl KOR5XML StreamPort; do
  [ ! -e "$PREFIX/$LIBDIR/lib$lib.so.1" ] || fail "the stand-in lib$lib is in $LIBDIR"
done
for h in daq_server_util.h eq_daq_connect.h eq_daq_data.h eq_data_cache.h eq_client.h \
         kor5_event_layout.h stream_port.h archivefeed_version.h; do
  [ -f "$PREFIX/include/archivefeed/$h" ] || fail "missing header $h"
done
[ -f "$PREFIX/share/doc/ArchiveFeed/LICENSE" ] || fail "missing LICENSE"
for tool in daqfetch daq-sim-server; do
  if [ "${AF_MAN_PAGES:-0}" = 1 ]; then
    grep -q "^\.SH OPTIONS" "$PREFIX/share/man/man1/$tool.1" 2>/dev/null ||
      fail "no man page for $tool"
  fi
  comp=$PREFIX/share/bash-completion/completions/$tool
  bash -c ". '$comp' && complete -p $tool" >/dev/null 2>&1 || fail "no bash completion for $tool"
done
grep -q '^#define ARCHIVEFEED_VERSION_STRING "[0-9]*\.[0-9]*\.[0-9]*"' \
  "$PREFIX/include/archivefeed/archivefeed_version.h" || fail "no version in archivefeed_version.h"
! grep -rl "xercesc\|XercesC\|xerces-c" "$PREFIX/include" "$PREFIX/$LIBDIR/cmake" \
  "$PREFIX/$LIBDIR/pkgconfig" >/dev/null || fail "the package still names the XML parser"

# Any XML parser header a consumer reached would stop its build here.
POISON=$WORK/no-xerces
mkdir -p "$POISON/xercesc/util"
echo '#error "a consumer of ArchiveFeed must not need the XML parser headers"' \
  >"$POISON/xercesc/util/PlatformUtils.hpp"
BUILD_FLAGS=$FLAGS
FLAGS="$FLAGS -isystem $POISON"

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
LD_LIBRARY_PATH="$PREFIX/$LIBDIR:$PREFIX/$PRIV" "$WORK/fetch_minimal_pc" 1 BPM.Y >"$WORK/run2.out" || { cat "$WORK/run2.out" >&2; fail "fetch_minimal (pkg-config) failed"; }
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

# 4. The real-platform configuration, against the installed stand-ins
# posing as a facility's real components (their headers apart from ours).
SITE=$WORK/site
mkdir -p "$SITE/include"
for h in eq_client.h eq_server.h kor5_event_layout.h kor5_evutl.h kor5_export.h kor5_xml.h \
         stream_port.h; do
  cp "$PREFIX/include/archivefeed/$h" "$SITE/include/"
done
cat >"$SITE/components.cmake" <<EOF
foreach(lib EqClient KOR5evutl KOR5XML StreamPort)
  add_library(\${lib} SHARED IMPORTED)
  set_target_properties(\${lib} PROPERTIES
    IMPORTED_LOCATION "$PREFIX/$PRIV/lib\${lib}.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "$SITE/include")
endforeach()
EOF
cmake -S "$SRC" -B "$WORK/real-build" -DARCHIVEFEED_BUNDLED_PLATFORM=OFF \
  -DCMAKE_PROJECT_INCLUDE="$SITE/components.cmake" -DARCHIVEFEED_BUILD_TESTS=OFF \
  -DARCHIVEFEED_BUILD_TOOLS=OFF -DARCHIVEFEED_BUILD_BENCH=OFF -DARCHIVEFEED_PYTHON=OFF \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$BUILD_FLAGS" \
  -DCMAKE_SHARED_LINKER_FLAGS="$BUILD_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$BUILD_FLAGS" \
  >"$WORK/real.log" 2>&1 ||
  { cat "$WORK/real.log" >&2; fail "configuring with ARCHIVEFEED_BUNDLED_PLATFORM=OFF failed"; }
cmake --build "$WORK/real-build" --target ArchiveFeed EventStore fetch_minimal >>"$WORK/real.log" 2>&1 ||
  { tail -30 "$WORK/real.log" >&2; fail "building with ARCHIVEFEED_BUNDLED_PLATFORM=OFF failed"; }
"$WORK/real-build/examples/fetch_minimal" 1 BPM.X >"$WORK/run3.out" ||
  { cat "$WORK/run3.out" >&2; fail "fetch_minimal (real platform) failed"; }
grep -q '^30 records; end of data' "$WORK/run3.out" ||
  fail "fetch_minimal (real platform): $(tail -1 "$WORK/run3.out")"
echo "install_test: installed; built with find_package and with pkg-config without the XML parser's headers, and in the real-platform configuration; each fetched 30 records"

#!/usr/bin/env bash
# Makes every Debian package of the project into DIR: both builds of the
# library configured for /usr in trees of their own (build-debs/probe-only
# and build-debs/engine, kept for the next run), each packed by cpack.
#
#   scripts/make-debs.sh DIR
#
# DIR then holds
#   libspindrel1, libspindrel-dev      the probe-only library and its
#                                      development files
#   libspindrel-engine1                the engine library (own soname)
#   spindrel-tools                     spindrel-rotate and spindrel-probe
#   python3-spindrel                   the Python module
# and the -dbgsym .ddeb files of the packages with programs in them; all
# install together with `apt-get install ./DIR/*.deb`.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: make-debs.sh DIR" >&2; exit 2; }
. "$ROOT/scripts/setup.sh"
need_packages $(packages build debs)
mkdir -p "$1"
out=$(cd "$1" && pwd)
trees=${SPINDREL_DEB_TREES:-$ROOT/build-debs}
for variant in probe-only engine; do
  tree=$trees/$variant
  args=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPINDREL_BUILD_TESTS=OFF)
  [ $variant = engine ] && args+=(-DSPINDREL_ENGINE=ON)
  gen=(-G Ninja)
  [ -f "$tree/CMakeCache.txt" ] && gen=()
  log=$trees/$variant.log
  mkdir -p "$trees"
  if ! { cmake -S "$ROOT" -B "$tree" "${gen[@]}" "${args[@]}" &&
         cmake --build "$tree" &&
         rm -rf "$tree/packages" &&
         # dpkg-shlibdeps finds the engine library the tools link in the
         # tree (CMake before 3.20 cannot name the folder to it).
         (cd "$tree" && LD_LIBRARY_PATH=$tree cpack -G DEB -B "$tree/packages"); } >"$log" 2>&1; then
    cat "$log" >&2
    echo "make-debs.sh: the $variant packages failed (log above, in $log)" >&2
    exit 1
  fi
  cp "$tree"/packages/*.deb "$tree"/packages/*.ddeb "$out/"
done
ls "$out"

#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix (the install
# is relocatable), and builds the example host against it twice: with
# pkg-config and a plain compiler, and with CMake's find_package. Both must
# run and probe a fixture.
#
#   install_test.sh BUILD_DIR SOURCE_DIR FIXTURE
set -euo pipefail
build=$1
src=$(cd "$2" && pwd)
fixture=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/prefix"
prefix=$tmp/prefix
libdir=$(dirname "$(find "$prefix" -name libspindrel.so.1.0.0)")

[ "$(readlink "$libdir/libspindrel.so")" = libspindrel.so.1 ]
[ "$(readlink "$libdir/libspindrel.so.1")" = libspindrel.so.1.0.0 ]
readelf -d "$libdir/libspindrel.so.1.0.0" | grep -q 'SONAME.*\[libspindrel.so.1\]'

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion spindrel)" = "1.0.0" ]
cc -o "$tmp/with_pkgconfig" "$src/examples/probe.c" $(pkg-config --cflags --libs spindrel)

cmake -S "$src/tests/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DEXAMPLE_SOURCE="$src/examples/probe.c" >/dev/null
cmake --build "$tmp/consumer" >/dev/null

for host in "$tmp/with_pkgconfig" "$tmp/consumer/consumer"; do
  out=$(LD_LIBRARY_PATH=$libdir "$host" "$fixture")
  echo "$out"
  # The version text agrees with the package version.
  head -1 <<<"$out" | grep -q '^1\.0\.0 (probe-only POSIX, libavformat '
  # The host really loaded the installed copy.
  LD_LIBRARY_PATH=$libdir ldd "$host" | grep -q "$libdir/libspindrel.so.1"
  tail -1 <<<"$out" | grep -q '^{"ok":true,'
done

# A version file that asks for another major version refuses the package.
if cmake -S "$src/tests/consumer" -B "$tmp/consumer2" -DCMAKE_PREFIX_PATH="$prefix" \
         -DEXAMPLE_SOURCE="$src/examples/probe.c" -DSPINDREL_WANT=2.0 >/dev/null 2>&1; then
  echo "find_package(spindrel 2.0) accepted version 1.0.0"
  exit 1
fi
echo "install and consume: ok"

#!/usr/bin/env bash
# Puts the built library into a prefix the way users get it, then builds the
# example host against that prefix twice, with pkg-config and a plain
# compiler and with CMake's find_package, and runs both on a fixture.
#
#   package_test.sh install BUILD_DIR SOURCE_DIR FIXTURE
#       cmake --install into a temporary prefix, then move the prefix (the
#       install is relocatable)
#   package_test.sh deb BUILD_DIR SOURCE_DIR FIXTURE
#       cpack -G DEB; the package depends on Debian's libav* runtime
#       packages and its unpacked tree is usable as it is
set -euo pipefail
mode=$1
build=$2
src=$(cd "$3" && pwd)
fixture=$4
# SPINDREL_VARIANT: probe-only (the default build) or engine.
case ${SPINDREL_VARIANT:-probe-only} in
engine) words=POSIX ;;
*) words="probe-only POSIX" ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $mode in
install)
  cmake --install "$build" --prefix "$tmp/staged" >/dev/null
  mv "$tmp/staged" "$tmp/prefix"
  prefix=$tmp/prefix
  ;;
deb)
  (cd "$build" && cpack -G DEB -B "$tmp/pkg" >/dev/null)
  deb=$(ls "$tmp"/pkg/libspindrel_*_amd64.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for d in libavformat libavcodec libavutil; do grep -q "$d" <<<"$depends"; done
  dpkg-deb -x "$deb" "$tmp/root"
  prefix=$tmp/root/usr
  ;;
*)
  echo "usage: package_test.sh install|deb BUILD_DIR SOURCE_DIR FIXTURE" >&2
  exit 2
  ;;
esac

[ -f "$prefix/include/spindrel.h" ]
libdir=$(dirname "$(find "$prefix" -name libspindrel.so.1.0.0)")
[ "$(readlink "$libdir/libspindrel.so")" = libspindrel.so.1 ]
[ "$(readlink "$libdir/libspindrel.so.1")" = libspindrel.so.1.0.0 ]
readelf -d "$libdir/libspindrel.so.1.0.0" | grep -q 'SONAME.*\[libspindrel.so.1\]'

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion spindrel)" = "1.0.0" ]
cc -o "$tmp/with_pkgconfig" "$src/examples/probe.c" $(pkg-config --cflags --libs spindrel)

consumer() { # BUILD_DIR [CMAKE ARGS...]
  local dir=$1
  shift
  cmake -S "$src/tests/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
        -DEXAMPLE_SOURCE="$src/examples/probe.c" "$@" >/dev/null
}
consumer "$tmp/consumer"
cmake --build "$tmp/consumer" >/dev/null

for host in "$tmp/with_pkgconfig" "$tmp/consumer/consumer"; do
  out=$(LD_LIBRARY_PATH=$libdir "$host" "$fixture")
  echo "$out"
  # The version text agrees with the package version and names the variant.
  head -1 <<<"$out" | grep -q "^1\.0\.0 ($words, libavformat "
  # The host really loaded the packaged copy.
  LD_LIBRARY_PATH=$libdir ldd "$host" | grep -q "$libdir/libspindrel.so.1"
  tail -1 <<<"$out" | grep -q '^{"ok":true,'
done

# A version file that asks for another major version refuses the package.
if consumer "$tmp/consumer2" -DSPINDREL_WANT=2.0 2>/dev/null; then
  echo "find_package(spindrel 2.0) accepted version 1.0.0"
  exit 1
fi
echo "$mode and consume: ok"

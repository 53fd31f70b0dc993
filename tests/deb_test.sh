#!/usr/bin/env bash
# cpack -G DEB makes a package that depends on Debian's libav* runtime
# packages and whose unpacked tree is usable through pkg-config as it is.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR FIXTURE
set -euo pipefail
build=$1
src=$(cd "$2" && pwd)
fixture=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$build" && cpack -G DEB -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/libspindrel_*_amd64.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in libavformat libavcodec libavutil; do grep -q "$d" <<<"$depends"; done

dpkg-deb -x "$deb" "$tmp/root"
pc=$(find "$tmp/root" -name spindrel.pc)
lib=$(find "$tmp/root" -name libspindrel.so.1.0.0)
[ -n "$pc" ] && [ -n "$lib" ] && [ -f "$tmp/root/usr/include/spindrel.h" ]
export PKG_CONFIG_PATH=$(dirname "$pc")
cc -o "$tmp/host" "$src/examples/probe.c" $(pkg-config --cflags --libs spindrel)
LD_LIBRARY_PATH=$(dirname "$lib") "$tmp/host" "$fixture" | tail -1 | grep -q '^{"ok":true,'
echo "deb: ok"

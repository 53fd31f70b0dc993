#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the library and the example host,
# and probes a sample clip with a display rotation, or the files you name.
#
#   ./run.sh [FILE...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_tree "$ROOT/build" -DSPINDREL_BUILD_TESTS=OFF >/dev/null

if [ $# -eq 0 ]; then
  sample=$ROOT/build/sample/portrait.mp4
  if [ ! -f "$sample" ]; then
    mkdir -p "$(dirname "$sample")"
    # A portrait phone clip: encoded landscape, displayed turned 90 clockwise.
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=30:duration=2 \
      -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p \
      -c:a aac -shortest "$sample.tmp.mp4"
    ffmpeg -nostdin -v error -y -i "$sample.tmp.mp4" -c copy -metadata:s:v:0 rotate=270 "$sample"
    rm -f "$sample.tmp.mp4"
  fi
  set -- "$sample"
fi
exec "$ROOT/build/spindrel-probe" "$@"

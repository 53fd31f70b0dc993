#!/usr/bin/env bash
# Sets up a fresh Debian machine (11, 12, 13 or unstable) and builds both
# variants of the library with their example hosts: the probe-only build in
# build/, the engine build in build-engine/. With no FILE, probes a sample
# clip with a display rotation, turns it upright with the rotate host and
# probes the result; with FILEs, probes those.
#
#   ./run.sh [FILE...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}" $(packages run)
# build/ stays the probe-only build, whatever a configure of it said before.
# A new tree leaves out the tests (they need GoogleTest); a tree that
# ./test.sh or the inner loop set up keeps its tests.
new_tree() { [ -f "$1/CMakeCache.txt" ] || echo -DSPINDREL_BUILD_TESTS=OFF; }
build_tree "$ROOT/build" $(new_tree "$ROOT/build") -DSPINDREL_ENGINE=OFF
build_tree "$ROOT/build-engine" $(new_tree "$ROOT/build-engine") -DSPINDREL_ENGINE=ON

main_job=0
[ $# -eq 0 ] && main_job=1

if [ $# -eq 0 ]; then
  sample=$ROOT/build/sample/portrait.mp4
  if [ ! -f "$sample" ]; then
    mkdir -p "$(dirname "$sample")"
    # A portrait phone clip: encoded landscape, displayed turned 90 clockwise.
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=30:duration=2 \
      -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p \
      -c:a aac -shortest "$sample.tmp.mp4"
    # Up to FFmpeg 5.1 the mp4 muxer turns a rotate tag into the display
    # matrix; from 6.0 only -display_rotation on the input writes one, with
    # the same number giving the same matrix.
    help=$(ffmpeg -hide_banner -h long 2>/dev/null || true)
    if [[ $help == *-display_rotation* ]]; then
      rotate=(-display_rotation:v:0 270 -i "$sample.tmp.mp4")
    else
      rotate=(-i "$sample.tmp.mp4" -metadata:s:v:0 rotate=270)
    fi
    ffmpeg -nostdin -v error -y "${rotate[@]}" -c copy "$sample"
    rm -f "$sample.tmp.mp4"
  fi
  set -- "$sample"
fi
[ "$main_job" -eq 1 ] || exec "$ROOT/build/spindrel-probe" "$@"

# The main job: the sample as it is, turned upright by one rotation job (its
# progress line on stderr when that is a terminal), and the result, which
# shows rotation 0 and the width and height swapped; each build's probe
# says first which build it is.
upright=$ROOT/build/sample/upright.mp4
"$ROOT/build/spindrel-probe" --version
"$ROOT/build/spindrel-probe" "$sample"
"$ROOT/build-engine/spindrel-rotate" -y "$sample" "$upright"
"$ROOT/build-engine/spindrel-probe" --version
exec "$ROOT/build-engine/spindrel-probe" "$upright"

#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds both variants of the library
# with their example hosts: the probe-only build in build/, the engine build
# in build-engine/. With no FILE, probes a sample clip with a display
# rotation, turns it upright with the rotate host and probes the result;
# with FILEs, probes those.
#
#   ./run.sh [FILE...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_tree "$ROOT/build" -DSPINDREL_BUILD_TESTS=OFF >/dev/null
build_tree "$ROOT/build-engine" -DSPINDREL_BUILD_TESTS=OFF -DSPINDREL_ENGINE=ON >/dev/null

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
    ffmpeg -nostdin -v error -y -i "$sample.tmp.mp4" -c copy -metadata:s:v:0 rotate=270 "$sample"
    rm -f "$sample.tmp.mp4"
  fi
  set -- "$sample"
fi
[ "$main_job" -eq 1 ] || exec "$ROOT/build/spindrel-probe" "$@"

# The main job: the sample as it is, turned upright by one rotation job (its
# progress line on stderr when that is a terminal), and the result, which
# shows rotation 0 and the width and height swapped.
upright=$ROOT/build/sample/upright.mp4
rm -f "$upright"
"$ROOT/build/spindrel-probe" "$sample"
"$ROOT/build-engine/spindrel-rotate" "$sample" "$upright"
exec "$ROOT/build-engine/spindrel-probe" "$upright"

#!/usr/bin/env bash
# Sets up, builds with the benchmarks and runs them: the probe against the
# libavformat floor, the NV12 kernels against memcpy and libyuv, and a
# rotation job against the ffmpeg command line doing the same work, then two
# jobs at once (and one job on 2, 4 and all cores) against ffmpeg processes.
#
#   bench/run.sh [benchmark flags]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/setup.sh"

need_packages $(packages build bench) python3
build_tree "$ROOT/build-bench" -DSPINDREL_BUILD_TESTS=OFF -DSPINDREL_BUILD_BENCH=ON
build_tree "$ROOT/build-bench-engine" -DSPINDREL_BUILD_TESTS=OFF -DSPINDREL_ENGINE=ON
media=$ROOT/build-bench/bench/media
bash "$ROOT/bench/make_media.sh" "$media"

echo "== probe against the libavformat floor"
"$ROOT/build-bench/bench/probe_bench" "$media"/clip.{mp4,webm,ts,mp3,mkv,avi} "$@"
echo "== NV12 kernels against memcpy and libyuv"
"$ROOT/build-bench/bench/kernel_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$ROOT/build-bench/bench/kernel_bench.json" --benchmark_out_format=json "$@"
echo
python3 "$ROOT/bench/summarise.py" "$ROOT/build-bench/bench/kernel_bench.json"
echo
echo "== a rotation job against the ffmpeg command line"
python3 "$ROOT/bench/job_bench.py" "$ROOT/build-bench-engine/spindrel-rotate" "$media" \
  --kernel-json "$ROOT/build-bench/bench/kernel_bench.json"
echo
echo "== two jobs at once, and one job on 2, 4 and all cores, against ffmpeg"
python3 "$ROOT/bench/two_slots_bench.py" "$ROOT/build-bench-engine"
echo
echo "== a rotation job on a 10-bit HDR source against the ffmpeg command line"
python3 "$ROOT/bench/job10_bench.py" "$ROOT/build-bench-engine/spindrel-rotate" "$media"
echo
echo "== output size and picture over phone-like clips, against ffmpeg's defaults"
python3 "$ROOT/bench/size_bench.py" "$ROOT/build-bench-engine/spindrel-rotate" "$media/size" \
  --markdown --plot "$ROOT/build-bench/bench/size_quality.png"
echo
echo "== libx265's pool on held CPUs against ffmpeg's libx265"
python3 "$ROOT/bench/x265_pool_bench.py" "$ROOT/build-bench-engine/spindrel-rotate" "$media/x265"
echo
echo "== a lossless turn and a copy against ffmpeg -c copy, and against the re-encode"
python3 "$ROOT/bench/lossless_bench.py" "$ROOT/build-bench-engine/libspindrel-engine.so.1" "$media"

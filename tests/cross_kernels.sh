#!/usr/bin/env bash
# Builds the standalone kernel test for one target and runs it there over
# one picture layout (LAYOUT: nv12, the default, or p010):
#   baseline  this machine's compiler, x86-64 baseline code only (no AVX2
#             variant), run natively
#   aarch64   Debian's aarch64 cross compiler, run under qemu-aarch64
#   s390x     Debian's s390x cross compiler (big-endian), run under qemu-s390x
# Static linking lets qemu-user run the program without a target sysroot.
#
#   cross_kernels.sh TARGET OUTDIR [CXX [LAYOUT]]
set -euo pipefail
target=$1
out=$2
layout=${4:-nv12}
test=turn_kernels_test
here=$(cd "$(dirname "$0")" && pwd)
flags=(-std=c++17 -O2 -Wall -Wextra -Werror)
case $target in
  baseline) cxx=${3:-c++}; flags+=(-DSPINDREL_NV12_BASELINE); run=() ;;
  aarch64) cxx=aarch64-linux-gnu-g++; flags+=(-static); run=(qemu-aarch64) ;;
  s390x) cxx=s390x-linux-gnu-g++; flags+=(-static); run=(qemu-s390x) ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
mkdir -p "$out"
# One program for each layout, so that the two runs of a target may build
# side by side.
exe=$out/${test}_${layout}_$target
ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(ms)
"$cxx" "${flags[@]}" -o "$exe" "$here/$test.cpp"
built=$(ms)
"${run[@]}" "$exe" "$layout"
echo "$test $layout, $target: built in $((built - start)) ms, ran in $(($(ms) - built)) ms"

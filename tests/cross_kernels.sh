#!/usr/bin/env bash
# Builds a standalone kernel test (TEST: nv12_kernels_test, the default, or
# p010_kernels_test) for one target and runs it there:
#   baseline  this machine's compiler, x86-64 baseline code only (no AVX2
#             variant), run natively
#   aarch64   Debian's aarch64 cross compiler, run under qemu-aarch64
#   s390x     Debian's s390x cross compiler (big-endian), run under qemu-s390x
# Static linking lets qemu-user run the program without a target sysroot.
#
#   cross_kernels.sh TARGET OUTDIR [CXX [TEST]]
set -euo pipefail
target=$1
out=$2
test=${4:-nv12_kernels_test}
here=$(cd "$(dirname "$0")" && pwd)
flags=(-std=c++17 -O2 -Wall -Wextra -Werror)
case $target in
  baseline) cxx=${3:-c++}; flags+=(-DSPINDREL_NV12_BASELINE); run=() ;;
  aarch64) cxx=aarch64-linux-gnu-g++; flags+=(-static); run=(qemu-aarch64) ;;
  s390x) cxx=s390x-linux-gnu-g++; flags+=(-static); run=(qemu-s390x) ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
mkdir -p "$out"
exe=$out/${test}_$target
ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(ms)
"$cxx" "${flags[@]}" -o "$exe" "$here/$test.cpp"
built=$(ms)
"${run[@]}" "$exe"
echo "$test, $target: built in $((built - start)) ms, ran in $(($(ms) - built)) ms"

#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs the whole suite
# through CTest in two stages:
#   1. the release build (gcc): unit, integration, export, install, Debian
#      package, Python and valgrind tests, and the NV12 kernel tests built
#      for the x86-64 baseline, aarch64 and s390x (the last two under
#      qemu-user);
#   2. the sanitized build (clang, ASan + UBSan): the same unit and
#      integration tests, and a bounded libFuzzer run of each fuzz target.
#
#   ./test.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}" libgtest-dev nlohmann-json3-dev python3 dpkg-dev file \
              valgrind clang libclang-rt-14-dev locales libc-l10n \
              g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user

echo "== stage 1: release build, valgrind, install, package, Python"
build_tree "$ROOT/build" -DSPINDREL_BUILD_TESTS=ON
(cd "$ROOT/build" && ctest --output-on-failure -j"$(nproc)")

echo "== stage 2: ASan + UBSan build and fuzz smoke runs"
CC=clang CXX=clang++ build_tree "$ROOT/build-asan" -DSPINDREL_BUILD_TESTS=ON \
  -DSPINDREL_SANITIZE=ON -DSPINDREL_BUILD_FUZZERS=ON
(cd "$ROOT/build-asan" && ctest --output-on-failure -j"$(nproc)")

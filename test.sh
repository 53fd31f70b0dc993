#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the whole
# test suite through CTest.
#
#   ./test.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}" libgtest-dev nlohmann-json3-dev python3 dpkg-dev file
build_tree "$ROOT/build" -DSPINDREL_BUILD_TESTS=ON
cd "$ROOT/build"
ctest --output-on-failure -j"$(nproc)"

#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, then builds and runs the whole suite
# through CTest in two stages:
#   1. the release build (gcc): unit, integration, export, install, Debian
#      package, Python and valgrind tests;
#   2. the sanitized build (clang, ASan + UBSan): the same unit and
#      integration tests, and a bounded libFuzzer run of each fuzz target;
#   3. the engine build (gcc, -DSPINDREL_ENGINE=ON): the same suite on the
#      library that runs jobs, its engine tests, and valgrind over them;
#   4. the engine under ASan + UBSan (clang): the engine tests, damaged
#      clips among them;
#   5. the engine under ThreadSanitizer (gcc): the engine tests, with the
#      suppressions for FFmpeg's own code in tests/tsan.supp.
#
#   ./test.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}" libgtest-dev nlohmann-json3-dev python3 dpkg-dev file \
              valgrind clang libclang-rt-14-dev

echo "== stage 1: release build, valgrind, install, package, Python"
build_tree "$ROOT/build" -DSPINDREL_BUILD_TESTS=ON
(cd "$ROOT/build" && ctest --output-on-failure -j"$(nproc)")

echo "== stage 2: ASan + UBSan build and fuzz smoke runs"
CC=clang CXX=clang++ build_tree "$ROOT/build-asan" -DSPINDREL_BUILD_TESTS=ON \
  -DSPINDREL_SANITIZE=ON -DSPINDREL_BUILD_FUZZERS=ON
(cd "$ROOT/build-asan" && ctest --output-on-failure -j"$(nproc)")

echo "== stage 3: engine build, its tests, valgrind, install, package"
build_tree "$ROOT/build-engine" -DSPINDREL_BUILD_TESTS=ON -DSPINDREL_ENGINE=ON
# The Python binding's tests run here once they know which variant they load.
engine_skip=()
grep -q SPINDREL_VARIANT "$ROOT/python/test_spindrel.py" || engine_skip=(-E '^python_binding$')
(cd "$ROOT/build-engine" && ctest --output-on-failure -j"$(nproc)" "${engine_skip[@]}")

echo "== stage 4: engine under ASan + UBSan"
# The C hosts link the sanitized C++ library, so they need the C++ runtime
# of the sanitizers as well.
CC=clang CXX=clang++ build_tree "$ROOT/build-engine-asan" -DSPINDREL_BUILD_TESTS=ON \
  -DSPINDREL_ENGINE=ON -DSPINDREL_SANITIZE=ON \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize-link-c++-runtime -lstdc++"
(cd "$ROOT/build-engine-asan" && ctest --output-on-failure -j"$(nproc)" -L engine)

echo "== stage 5: engine under ThreadSanitizer"
tsan=-fsanitize=thread
build_tree "$ROOT/build-engine-tsan" -DSPINDREL_BUILD_TESTS=ON -DSPINDREL_ENGINE=ON \
  -DCMAKE_C_FLAGS=$tsan -DCMAKE_CXX_FLAGS=$tsan -DCMAKE_EXE_LINKER_FLAGS=$tsan \
  -DCMAKE_SHARED_LINKER_FLAGS=$tsan
(cd "$ROOT/build-engine-tsan" &&
  TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp" \
  ctest --output-on-failure -j"$(nproc)" -L engine -LE valgrind)

#!/usr/bin/env bash
# Sets up a fresh Debian machine (11, 12, 13 or unstable), then builds and
# runs the whole suite through CTest in stages:
#   1. the release build (gcc): unit, integration, export, install, Debian
#      package, Python and valgrind tests, and the NV12 kernel tests built
#      for the x86-64 baseline, aarch64 and s390x (the last two under
#      qemu-user);
#   2. every Debian package (scripts/make-debs.sh) installed with apt-get
#      into a fresh minimal chroot of this release, with its updates and
#      security suites, built against there, and the installed tools and
#      Python module run there (needs root or sudo);
#   3. the sanitized build (clang, ASan + UBSan): the same unit and
#      integration tests, and a bounded libFuzzer run of each fuzz target.
#   4. the engine build (gcc, -DSPINDREL_ENGINE=ON): the same suite on the
#      library that runs jobs, its engine tests, and valgrind over them;
#   5. the engine under ASan + UBSan (clang): the engine tests, damaged
#      clips among them, with the leak suppressions for libx265's own
#      blocks in tests/lsan.supp;
#   6. the engine under ThreadSanitizer (gcc): the engine tests, with the
#      suppressions for FFmpeg's own code in tests/tsan.supp.
# It ends with one line per stage: its time and whether it passed. A new
# stage is one more `stage NAME COMMAND...` line.
#
#   ./test.sh
#
# SPINDREL_TEST_LIGHT=1 leaves out the valgrind and fuzz runs (for CI on the
# other Debian releases, where the same code has been through both already).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

ctest_args=(--output-on-failure -j"$(nproc)")
with_valgrind="with valgrind, package, Python" with_fuzz="with fuzz smoke runs"
if [ -n "${SPINDREL_TEST_LIGHT:-}" ]; then
  ctest_args+=(-LE 'valgrind|fuzz')
  with_valgrind="package, Python; light: no valgrind" with_fuzz="light: no fuzz smoke runs"
fi
# A test that cannot run on this machine (a tool missing, a folder another
# user cannot reach) says so on screen, with its reason, not only in
# CTest's log.
say_skipped() { # BUILD_DIR
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3}
       /: Skipped$/{getline; print "   skipped: " name ": " $0}
       / \.\.\. skipped /{t=$1; sub(/.* \.\.\. skipped /, ""); print "   skipped: " name " " t ": " $0}' "$log"
}
run_ctest() { # BUILD_DIR [CTEST ARGS...]
  local dir=$1 rc=0
  shift
  (cd "$dir" && ctest "${ctest_args[@]}" "$@") || rc=$?
  say_skipped "$dir"
  return $rc
}
asan_build() {
  CC=clang CXX=clang++ build_tree "$ROOT/build-asan" -DSPINDREL_BUILD_TESTS=ON \
    -DSPINDREL_SANITIZE=ON -DSPINDREL_BUILD_FUZZERS=ON
}

stage "set-up: Debian $(debian_release) packages" \
  need_packages $(packages build test locales cross)
stage "set-up: chroot tools" need_packages $(packages chroot)

stage "release build (gcc)" \
  build_tree "$ROOT/build" -DSPINDREL_BUILD_TESTS=ON
stage "release tests ($with_valgrind)" \
  run_ctest "$ROOT/build"

# Needs root (debootstrap, chroot); inside the chroots of scripts/distro-test.sh
# it makes a chroot of that release within.
if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
if [ -n "${as_root[*]}" ] && ! command -v sudo >/dev/null; then
  echo "== Debian packages in a fresh chroot: skipped (needs root or sudo)"
else
  stage "Debian packages in a fresh $(debian_suite) chroot" \
    "${as_root[@]}" bash "$ROOT/tests/package_test.sh" chroot "$ROOT/build" "$ROOT" \
      "$ROOT/build/tests/media/rot_portrait.mp4"
fi

stage "ASan + UBSan build (clang, fuzz targets)" asan_build
stage "ASan + UBSan tests ($with_fuzz)" \
  run_ctest "$ROOT/build-asan"

engine_build() {
  build_tree "$ROOT/build-engine" -DSPINDREL_BUILD_TESTS=ON -DSPINDREL_ENGINE=ON
}
engine_tests() {
  run_ctest "$ROOT/build-engine"
}
engine_asan_build() {
  CC=clang CXX=clang++ build_tree "$ROOT/build-engine-asan" -DSPINDREL_BUILD_TESTS=ON \
    -DSPINDREL_ENGINE=ON -DSPINDREL_SANITIZE=ON
}
engine_asan_tests() {
  LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" run_ctest "$ROOT/build-engine-asan" -L engine
}
engine_tsan_build() {
  build_tree "$ROOT/build-engine-tsan" -DSPINDREL_BUILD_TESTS=ON -DSPINDREL_ENGINE=ON \
    -DSPINDREL_TSAN=ON
}
engine_tsan_tests() {
  TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp" \
    run_ctest "$ROOT/build-engine-tsan" -L engine -LE valgrind
}

stage "engine build (gcc)" engine_build
stage "engine tests (with valgrind, package, Python)" engine_tests
stage "engine under ASan + UBSan: build (clang)" engine_asan_build
stage "engine under ASan + UBSan: tests" engine_asan_tests
stage "engine under ThreadSanitizer: build (gcc)" engine_tsan_build
stage "engine under ThreadSanitizer: tests" engine_tsan_tests

stage_summary

#!/usr/bin/env bash
# Runs the README's two commands, ./run.sh and then ./test.sh, from a clean
# clone of the committed HEAD inside a fresh minimal chroot of a Debian
# release, as a new user on that release would. Everything mounted is
# unmounted and the chroot deleted afterwards, whatever happens.
#
#   sudo scripts/distro-test.sh SUITE      (bullseye, bookworm, trixie, sid, ...)
#
# CI, SPINDREL_TEST_LIGHT and other SPINDREL_* settings are passed on to the
# commands inside. Needs root, debootstrap and git.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/chroot.sh"

[ $# -eq 1 ] || { echo "usage: distro-test.sh SUITE" >&2; exit 2; }
suite=$1
[ "$(id -u)" -eq 0 ] || { echo "distro-test.sh: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
for tool in debootstrap git; do
  command -v "$tool" >/dev/null || { echo "distro-test.sh: needs $tool" >&2; exit 1; }
done

head=$(git -C "$ROOT" rev-parse HEAD)
trap chroot_cleanup EXIT
trap 'exit 130' INT TERM
chroot_new "$suite"
git clone -q --no-checkout "$ROOT" "$CHROOT/root/spindrel"
git -C "$CHROOT/root/spindrel" checkout -q --detach "$head"

. "$CHROOT/etc/os-release"
echo "== $suite: $PRETTY_NAME, clone of $(git -C "$ROOT" log -1 --format='%h %s' "$head")"
start=$SECONDS
# The package test inside makes a chroot of the same release: it finds the
# bare tarball in the same cache.
_chroot_mount "$SPINDREL_CHROOT_CACHE" "$SPINDREL_CHROOT_CACHE" --bind
rc=0
chroot_run bash -c 'cd /root/spindrel && ./run.sh && ./test.sh' </dev/null || rc=$?
# The FFmpeg the release ships, on failure too (the set-up may have
# installed it before the failure, or not).
ffmpeg=$(chroot_run ffmpeg -version 2>/dev/null | head -n 1 | cut -d' ' -f1-3) || true
echo "== $suite: ${ffmpeg:-no ffmpeg installed}," \
     "$([ $rc -eq 0 ] && echo passed || echo "FAILED (exit $rc)")" \
     "in $(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s"
exit $rc

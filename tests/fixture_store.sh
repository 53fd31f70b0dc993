# Sourced by the fixture makers (tests/make_*fixtures.sh, make_locales.sh)
# right after their options, with their arguments: makes each set of test
# media once for every build tree of this checkout, then gives the calling
# tree its own copy and ends the maker there.
#
#   . "$(dirname "$0")/fixture_store.sh"   # in a maker whose $1 is OUTDIR
#
# The sets are kept in ROOT/build-media/KEY/SET, KEY a hash of the makers
# and their helpers (the files below) and of the FFmpeg that encodes the
# clips: its version and the libraries it loads (libx264's, libx265's own
# releases shape the bits too). A maker runs into a temporary folder beside
# its set and is renamed into place when it has finished, so a set is there
# whole or not at all, and two trees whose tests run at once make it twice
# at worst, the second copy thrown away. The tree's OUTDIR is a copy by
# hard links (a plain copy across file systems): the same files as the
# maker's own run gave, while whatever the tests write there (scratch/, a
# mount left by a crashed test) stays in that tree. A changed maker or
# FFmpeg gives a new key; the sets of older keys are deleted then.
#
# The maker runs itself into the store with SPINDREL_FIXTURE_MAKING set, and
# then this file returns at once. Where ROOT/build-media cannot be made (a
# source folder the user cannot write) the maker makes OUTDIR itself, as
# each tree did before the store.

# The helpers a maker runs, beside the makers themselves: the MP4 and H.264
# rewriting scripts by their names' pattern, so that a new one or one they
# import (mp4_boxes.py) is in the key without a word here.
_fixture_helpers=(fixture_store.sh make_media.c make_bitmap_subs.c)

# The key of every set: the makers, their helpers and the FFmpeg they run.
_fixture_key() { # TESTS_DIR
  local ffmpeg
  ffmpeg=$(command -v ffmpeg)
  {
    (cd "$1" && cat make_*fixtures.sh make_locales.sh "${_fixture_helpers[@]}" mp4_*.py h264_*.py)
    ffmpeg -hide_banner -version
    # The libraries ffmpeg loads, by path, size and time: an updated encoder
    # package changes them under the same FFmpeg version.
    ldd "$ffmpeg" | awk '$3 ~ /^\// {print $3}' | sort | xargs -r stat -L -c '%n %s %Y'
    # localedef's locale files follow the C library's release (sed reads to
    # the end: head's early exit would fail the pipe now and then).
    ldd --version | sed -n 1p
  } | sha256sum | cut -c1-16
}

# Removes OUTDIR of the calling tree, first unmounting what a test that
# crashed left mounted inside (never deleting through a mount).
_fixture_clear() { # OUTDIR
  if [ -d "$1" ]; then
    awk -v d="$(cd "$1" && pwd)/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r |
      xargs -r umount
  fi
  rm -rf --one-file-system "$1"
}

_fixture_shared() { # MAKER OUTDIR [MAKER ARGS...]
  local maker=$1 out=$2
  shift 2
  local tests root set key store
  tests=$(cd "$(dirname "$maker")" && pwd)
  root=$(dirname "$tests")
  set=$(basename "$maker" .sh)
  store=$root/build-media
  mkdir -p "$store" 2>/dev/null && [ -w "$store" ] || return 0
  key=$(_fixture_key "$tests")
  if [ ! -d "$store/$key/$set" ]; then
    mkdir -p "$store/$key"
    local tmp rc=0
    tmp=$(mktemp -d "$store/$key/.$set.XXXXXX")
    SPINDREL_FIXTURE_MAKING=1 bash "$maker" "$tmp/$set" "$@" || rc=$?
    if [ $rc -ne 0 ]; then
      rm -rf --one-file-system "$tmp"
      exit $rc
    fi
    # rename(2) refuses a folder that is there and not empty: another tree
    # made the same set meanwhile, and its copy is as good as this one.
    mv -T "$tmp/$set" "$store/$key/$set" 2>/dev/null || [ -d "$store/$key/$set" ] || {
      echo "fixture_store: could not move $set into $store/$key" >&2
      exit 1
    }
    rm -rf --one-file-system "$tmp"
    local old
    for old in "$store"/*/; do
      [ "${old%/}" = "$store/$key" ] || rm -rf --one-file-system "${old%/}"
    done
  fi
  _fixture_clear "$out"
  mkdir -p "$(dirname "$out")"
  cp -al "$store/$key/$set" "$out" 2>/dev/null || {
    rm -rf --one-file-system "$out"
    cp -a "$store/$key/$set" "$out"
  }
  exit 0
}

if [ -z "${SPINDREL_FIXTURE_MAKING:-}" ]; then
  _fixture_shared "$0" "$@"
fi

#!/usr/bin/env bash
# Puts the built library into place the ways users get it, then builds
# programs against it with pkg-config and a plain compiler and with CMake's
# find_package, and runs them on a fixture.
#
#   package_test.sh install BUILD_DIR SOURCE_DIR FIXTURE
#       cmake --install into a temporary prefix, then move the prefix (the
#       install is relocatable)
#   package_test.sh deb BUILD_DIR SOURCE_DIR FIXTURE
#       makes the Debian packages in BUILD_DIR/packages (from a tree
#       configured for /usr) and checks them: names, Depends, a stripped
#       library in the multiarch folder with its debug symbols apart, and an
#       unpacked tree that is usable as it is
#   package_test.sh chroot BUILD_DIR SOURCE_DIR FIXTURE
#       (root) installs those packages with apt-get into a fresh minimal
#       chroot of this Debian release, where no FFmpeg package is present,
#       and builds the README's C program there both ways
set -euo pipefail
# (Checks grep captured output: a grep -q that quits early would fail the
# writer with SIGPIPE, and pipefail the check.)
trap 'echo "package_test.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
mode=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
fixture=$4
# SPINDREL_VARIANT: probe-only (the default build) or engine.
case ${SPINDREL_VARIANT:-probe-only} in
engine) words=POSIX variant=(-DSPINDREL_ENGINE=ON) libs="libavformat libavcodec libavutil libswscale libswresample" ;;
*) words="probe-only POSIX" variant=() libs="libavformat libavcodec libavutil" ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
version=$(sed -n 's/^Version: //p' "$build/spindrel.pc")
major=${version%%.*}
pkgs=$build/packages

# The README's C program, as the README shows it.
readme_program() {
  sed -n '/^\/\* probe.c \*\/$/,/^```$/p' "$src/README.md" | sed '$d'
}

# The README's two ways of building against the library, in DIR, then a
# run of both on FIXTURE_PATH. Runs here or inside the chroot.
consume_script() { # DIR FIXTURE_PATH
  cat <<EOF
set -eu
cd $1
cc probe.c \$(pkg-config --cflags --libs spindrel) -o probe
echo "pkg-config: \$(pkg-config --modversion spindrel), cc probe.c \$(pkg-config --cflags --libs spindrel)"
cmake -S consumer -B consumer-build -DEXAMPLE_SOURCE=\$PWD/probe.c >/dev/null
cmake --build consumer-build >/dev/null
for host in ./probe consumer-build/consumer; do
  out=\$(\$host $2)
  echo "\$host: \$out"
  case \$out in '{"ok":true,'*'"rotation":90,'*) ;; *) exit 1 ;; esac
done
EOF
}

case $mode in
install)
  cmake --install "$build" --prefix "$tmp/staged" >/dev/null
  mv "$tmp/staged" "$tmp/prefix"
  prefix=$tmp/prefix
  ;;
deb)
  # A tree of its own: only a /usr prefix gives Debian's multiarch folder.
  tree=$pkgs/tree
  gen=(-G Ninja)
  [ -f "$tree/CMakeCache.txt" ] && gen=()
  if ! { cmake -S "$src" -B "$tree" "${gen[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
               -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPINDREL_BUILD_TESTS=OFF "${variant[@]}" &&
         cmake --build "$tree" &&
         rm -f "$pkgs"/*.deb "$pkgs"/*.ddeb &&
         (cd "$tree" && cpack -G DEB -B "$pkgs"); } >"$tmp/log" 2>&1; then
    cat "$tmp/log"
    exit 1
  fi
  lib=$pkgs/libspindrel${major}_${version}_amd64.deb
  dev=$pkgs/libspindrel-dev_${version}_amd64.deb
  dbg=$pkgs/libspindrel${major}-dbgsym_${version}_amd64.ddeb
  for p in "$lib" "$dev" "$dbg"; do
    echo "$(basename "$p"): Depends: $(dpkg-deb -f "$p" Depends)"
  done
  for d in $libs libc6; do
    grep -qE "(^|, )$d[0-9]* \(" <<<"$(dpkg-deb -f "$lib" Depends)"
  done
  [ "$(dpkg-deb -f "$dev" Depends)" = \
    "libspindrel$major (= $version), $(sed 's/\([^ ]*\)/\1-dev/g; s/ /, /g' <<<"$libs")" ]
  [ "$(dpkg-deb -f "$dbg" Depends)" = "libspindrel$major (= $version)" ]
  dpkg-deb -x "$lib" "$tmp/root"
  dpkg-deb -x "$dev" "$tmp/root"
  dpkg-deb -x "$dbg" "$tmp/debug"
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  so=$tmp/root/usr/lib/$multiarch/libspindrel.so.$version
  # The runtime package holds the library and its SONAME link, nothing else.
  [ "$(dpkg-deb -c "$lib" | grep -v '/$' | awk '{print $6}' | sort | tr '\n' ' ')" = \
    "./usr/lib/$multiarch/libspindrel.so.$major ./usr/lib/$multiarch/libspindrel.so.$version " ]
  grep -q ', stripped' <<<"$(file "$so")"
  # The debug file is found by the library's build id.
  id=$(readelf -n "$so" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ]
  grep -q 'with debug_info' <<<"$(file "$tmp/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug")"
  prefix=$tmp/root/usr
  ;;
chroot)
  [ -f "$pkgs/libspindrel-dev_${version}_amd64.deb" ] || bash "$0" deb "$2" "$3" "$4" >/dev/null
  . "$src/scripts/chroot.sh"
  trap 'chroot_cleanup; rm -rf "$tmp"' EXIT
  trap 'exit 130' INT TERM
  suite=$(. /etc/os-release; [ -n "${VERSION_ID:-}" ] && echo "$VERSION_CODENAME" || echo sid)
  chroot_new "$suite"
  work=$CHROOT/root/consume
  mkdir -p "$work"
  cp "$pkgs"/libspindrel*_amd64.deb "$fixture" "$work/"
  cp -r "$src/tests/consumer" "$work/"
  readme_program > "$work/probe.c"
  consume_script /root/consume "/root/consume/$(basename "$fixture")" > "$work/consume.sh"
  log=$build/packages/chroot.log
  before=$(chroot_run dpkg-query -W -f='${Package}\n' 'libav*' 'ffmpeg*' 2>/dev/null | wc -l || true)
  echo "fresh $suite chroot, FFmpeg packages in it: $before"
  [ "$before" -eq 0 ]
  if ! chroot_run bash -c "cd /root/consume && apt-get update &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
           ./libspindrel${major}_${version}_amd64.deb ./libspindrel-dev_${version}_amd64.deb \
           gcc libc6-dev pkg-config cmake make" >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  echo "apt-get install ./libspindrel${major}_${version}_amd64.deb ./libspindrel-dev_${version}_amd64.deb:" \
       "$(grep -c '^Setting up ' "$log") packages"
  chroot_run bash /root/consume/consume.sh
  echo "chroot and consume: ok"
  exit 0
  ;;
*)
  echo "usage: package_test.sh install|deb|chroot BUILD_DIR SOURCE_DIR FIXTURE" >&2
  exit 2
  ;;
esac

[ -f "$prefix/include/spindrel.h" ]
libdir=$(dirname "$(find "$prefix" -name "libspindrel.so.$version")")
[ "$(readlink "$libdir/libspindrel.so")" = "libspindrel.so.$major" ]
[ "$(readlink "$libdir/libspindrel.so.$major")" = "libspindrel.so.$version" ]
grep -q "SONAME.*\[libspindrel.so.$major\]" <<<"$(readelf -d "$libdir/libspindrel.so.$version")"

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion spindrel)" = "$version" ]
cc -o "$tmp/with_pkgconfig" "$src/examples/probe.c" $(pkg-config --cflags --libs spindrel)

consumer() { # BUILD_DIR [CMAKE ARGS...]
  local dir=$1
  shift
  cmake -S "$src/tests/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
        -DEXAMPLE_SOURCE="$src/examples/probe.c" "$@" >/dev/null
}
consumer "$tmp/consumer"
cmake --build "$tmp/consumer" >/dev/null

for host in "$tmp/with_pkgconfig" "$tmp/consumer/consumer"; do
  out=$(LD_LIBRARY_PATH=$libdir "$host" "$fixture")
  echo "$out"
  # The version text agrees with the package version and names the variant.
  head -1 <<<"$out" | grep -q "^$version ($words, libavformat "
  # The host really loaded the packaged copy.
  grep -q "$libdir/libspindrel.so.$major" <<<"$(LD_LIBRARY_PATH=$libdir ldd "$host")"
  tail -1 <<<"$out" | grep -q '^{"ok":true,'
done

# A version file that asks for another major version refuses the package.
if consumer "$tmp/consumer2" -DSPINDREL_WANT=$(( major + 1 )).0 2>/dev/null; then
  echo "find_package(spindrel $(( major + 1 )).0) accepted version $version"
  exit 1
fi
echo "$mode and consume: ok"

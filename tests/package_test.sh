#!/usr/bin/env bash
# Puts the built library into place the ways users get it, then builds
# programs against it with pkg-config and a plain compiler and with CMake's
# find_package, and runs them (and the installed tools) on a fixture.
#
#   package_test.sh install BUILD_DIR SOURCE_DIR FIXTURE
#       cmake --install into a temporary prefix, then move the prefix (the
#       install is relocatable: the engine build's tools find the library
#       next to them)
#   package_test.sh deb BUILD_DIR SOURCE_DIR FIXTURE
#       makes every Debian package with scripts/make-debs.sh into
#       BUILD_DIR/packages (from trees of its own configured for /usr) and
#       checks them: names, Depends, shlibs and the ldconfig trigger, a
#       stripped library in the multiarch folder with its debug symbols
#       apart, no lintian error, and an unpacked tree that is usable as it is
#   package_test.sh chroot BUILD_DIR SOURCE_DIR FIXTURE
#       (root) installs the whole set with apt-get install ./*.deb into a
#       fresh minimal chroot of this Debian release, where no FFmpeg package
#       is present, builds the README's C program there both ways, and runs
#       the installed tools: --help, --version, their manuals, a turned clip,
#       and the Python module, with nothing from FFmpeg on stderr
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
engine) words=POSIX variant=(-DSPINDREL_ENGINE=ON) name=spindrel-engine ;;
*) words="probe-only POSIX" variant=() name=spindrel ;;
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
  if ! SPINDREL_DEB_TREES=$pkgs/trees bash "$src/scripts/make-debs.sh" "$pkgs" >"$tmp/log" 2>&1; then
    cat "$tmp/log"
    exit 1
  fi
  deb() { echo "$pkgs/$1_${version}_${2:-amd64}.deb"; }
  lib=$(deb libspindrel$major) dev=$(deb libspindrel-dev) engine=$(deb libspindrel-engine$major)
  tools=$(deb spindrel-tools) python=$(deb python3-spindrel all)
  for p in "$lib" "$dev" "$engine" "$tools" "$python"; do
    echo "$(basename "$p"): Depends: $(dpkg-deb -f "$p" Depends)"
  done
  for d in libavformat libavcodec libavutil libc6; do
    grep -qE "(^|, )$d[0-9]* \(" <<<"$(dpkg-deb -f "$lib" Depends)"
  done
  for d in libavformat libavcodec libavutil libswscale libswresample libavfilter libc6; do
    grep -qE "(^|, )$d[0-9]* \(" <<<"$(dpkg-deb -f "$engine" Depends)"
  done
  [ "$(dpkg-deb -f "$dev" Depends)" = \
    "libspindrel$major (= $version), libavformat-dev, libavcodec-dev, libavutil-dev" ]
  grep -q "^libspindrel-engine$major (= $version), " <<<"$(dpkg-deb -f "$tools" Depends)"
  # The completion the tools ship is read by bash-completion.
  [ "$(dpkg-deb -f "$tools" Recommends)" = "bash-completion" ]
  [ "$(dpkg-deb -f "$python" Suggests)" = "python3-distributed" ]
  grep -q "libspindrel-engine$major (>= $version)" <<<"$(dpkg-deb -f "$python" Depends)"
  # Programs built against either library get their Depends from its shlibs;
  # dpkg's trigger, not a maintainer script alone, refreshes the loader cache.
  for p in "$lib:libspindrel $major libspindrel$major" "$engine:libspindrel-engine $major libspindrel-engine$major"; do
    rm -rf "$tmp/control" && dpkg-deb -e "${p%%:*}" "$tmp/control"
    [ "$(cat "$tmp/control/shlibs")" = "${p#*:} (>= $version)" ]
    [ "$(cat "$tmp/control/triggers")" = "activate-noawait ldconfig" ]
  done
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  # What each package holds, beside its copyright and changelog.
  contents() {
    dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | grep -v '^./usr/share/doc/' | sort | tr '\n' ' '
  }
  [ "$(contents "$lib")" = "./usr/lib/$multiarch/libspindrel.so.$major ./usr/lib/$multiarch/libspindrel.so.$version " ]
  [ "$(contents "$engine")" = \
    "./usr/lib/$multiarch/libspindrel-engine.so.$major ./usr/lib/$multiarch/libspindrel-engine.so.$version " ]
  [ "$(contents "$tools")" = "./usr/bin/spindrel-probe ./usr/bin/spindrel-rotate ./usr/share/bash-completion/completions/spindrel-rotate ./usr/share/man/man1/spindrel-probe.1.gz ./usr/share/man/man1/spindrel-rotate.1.gz " ]
  [ "$(contents "$python")" = "./usr/lib/python3/dist-packages/spindrel/__init__.py ./usr/lib/python3/dist-packages/spindrel/dask.py " ]
  for p in "$lib" "$dev" "$engine" "$tools" "$python"; do
    pkg=$(dpkg-deb -f "$p" Package)
    docs=$(dpkg-deb -c "$p" | awk '{print $6}' | grep "^./usr/share/doc/$pkg/." | sort | tr '\n' ' ')
    [ "$docs" = "./usr/share/doc/$pkg/changelog.gz ./usr/share/doc/$pkg/copyright " ]
    grep -qE '^[^<]+ <[^@]+@[^@]+\.[a-z]+>$' <<<"$(dpkg-deb -f "$p" Maintainer)"
  done
  if command -v lintian >/dev/null; then
    lintian --allow-root "$lib" "$dev" "$engine" "$tools" "$python" >"$tmp/lintian" 2>&1 || true
    if grep -q '^E: ' "$tmp/lintian"; then
      cat "$tmp/lintian"
      exit 1
    fi
    echo "lintian: $(grep -c '^E: ' "$tmp/lintian") errors, $(grep -c '^W: ' "$tmp/lintian") warnings"
  else
    echo "lintian: not installed, not run"
  fi
  for p in "$lib" "$dev" "$engine" "$tools"; do dpkg-deb -x "$p" "$tmp/root"; done
  for p in "$pkgs"/*-dbgsym_${version}_amd64.ddeb; do dpkg-deb -x "$p" "$tmp/debug"; done
  for so in "$tmp/root/usr/lib/$multiarch/libspindrel.so.$version" \
            "$tmp/root/usr/lib/$multiarch/libspindrel-engine.so.$version" \
            "$tmp/root/usr/bin/spindrel-rotate"; do
    grep -q ', stripped' <<<"$(file "$so")"
    # The debug file is found by the build id, in the -dbgsym package.
    id=$(readelf -n "$so" | sed -n 's/.*Build ID: //p')
    [ -n "$id" ]
    grep -q 'with debug_info' <<<"$(file "$tmp/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug")"
  done
  # The installed programs carry no search path of their own.
  ! grep -q 'R.*PATH' <<<"$(readelf -d "$tmp/root/usr/bin/spindrel-rotate")"
  # The development files are the probe-only library's, whichever build
  # ran this test.
  name=spindrel words="probe-only POSIX"
  prefix=$tmp/root/usr
  ;;
chroot)
  [ -f "$pkgs/spindrel-tools_${version}_amd64.deb" ] || bash "$0" deb "$2" "$3" "$4" >/dev/null
  . "$src/scripts/chroot.sh"
  trap 'chroot_cleanup; rm -rf "$tmp"' EXIT
  trap 'exit 130' INT TERM
  suite=$(. /etc/os-release; [ -n "${VERSION_ID:-}" ] && echo "$VERSION_CODENAME" || echo sid)
  chroot_new "$suite"
  work=$CHROOT/root/consume
  mkdir -p "$work/debs"
  cp "$pkgs"/*_${version}_*.deb "$work/debs/"
  cp "$fixture" "$work/"
  cp -r "$src/tests/consumer" "$work/"
  readme_program > "$work/probe.c"
  clip=/root/consume/$(basename "$fixture")
  consume_script /root/consume "$clip" > "$work/consume.sh"
  # The installed tools as a user runs them; FFmpeg's log stays silent.
  cat > "$work/tools.sh" <<EOF
set -eu
cd /root/consume
spindrel-rotate --help | head -n 1
spindrel-rotate --version
spindrel-probe --version
for page in spindrel-rotate spindrel-probe; do
  echo "man \$page: \$(MANWIDTH=80 man "\$page" 2>/dev/null | sed -n '/^NAME/{n;p}' | sed 's/^ *//')"
  MANWIDTH=80 man "\$page" 2>/dev/null | grep -q "^SYNOPSIS"
done
[ -f /usr/share/bash-completion/completions/spindrel-rotate ]
spindrel-rotate $clip upright.mp4 2>err.txt >/dev/null
[ ! -s err.txt ] || { cat err.txt; exit 1; }
spindrel-probe upright.mp4 | grep -q '"rotation":0,'
echo "spindrel-rotate $(basename "$fixture") upright.mp4: \$(spindrel-probe upright.mp4 | cut -c1-72)..."
python3 -c 'import spindrel, sys; spindrel.rotate(sys.argv[1], "py.mp4"); print("python3: spindrel.rotate with", spindrel.library_path(), spindrel.version())' $clip 2>err.txt
[ ! -s err.txt ] || { echo "python3 wrote to stderr:"; cat err.txt; exit 1; }
spindrel-probe py.mp4 | grep -q '"rotation":0,'
EOF
  log=$build/packages/chroot.log
  before=$(chroot_run dpkg-query -W -f='${Package}\n' 'libav*' 'ffmpeg*' 2>/dev/null | wc -l || true)
  echo "fresh $suite chroot, FFmpeg packages in it: $before"
  [ "$before" -eq 0 ]
  if ! chroot_run bash -c "cd /root/consume && apt-get update &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
           ./debs/*.deb gcc libc6-dev pkg-config cmake make man-db" >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  echo "apt-get install ./debs/*.deb ($(cd "$work/debs" && ls | sed 's/_.*//' | tr '\n' ' ' | sed 's/ $//')):" \
       "$(grep -c '^Setting up ' "$log") packages"
  chroot_run bash /root/consume/consume.sh
  chroot_run bash /root/consume/tools.sh
  echo "chroot, consume and tools: ok"
  exit 0
  ;;
*)
  echo "usage: package_test.sh install|deb|chroot BUILD_DIR SOURCE_DIR FIXTURE" >&2
  exit 2
  ;;
esac

[ -f "$prefix/include/spindrel.h" ]
libdir=$(dirname "$(find "$prefix" -name "lib$name.so.$version")")
[ "$(readlink "$libdir/lib$name.so")" = "lib$name.so.$major" ]
[ "$(readlink "$libdir/lib$name.so.$major")" = "lib$name.so.$version" ]
grep -q "SONAME.*\[lib$name.so.$major\]" <<<"$(readelf -d "$libdir/lib$name.so.$version")"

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
# README's find_package route: examples/CMakeLists.txt against the prefix.
cmake -S "$src/examples" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/example" >/dev/null

for host in "$tmp/with_pkgconfig" "$tmp/consumer/consumer" "$tmp/example/probe"; do
  out=$(LD_LIBRARY_PATH=$libdir "$host" --version)
  echo "$out"
  # The version text agrees with the package version and names the variant.
  grep -q "^$version ($words, libavformat " <<<"$out"
  # The host really loaded the packaged copy.
  grep -q "$libdir/lib$name.so.$major" <<<"$(LD_LIBRARY_PATH=$libdir ldd "$host")"
  out=$(LD_LIBRARY_PATH=$libdir "$host" "$fixture")
  grep -q '^{"ok":true,' <<<"$out"
done

# A version file that asks for another major version refuses the package.
if consumer "$tmp/consumer2" -DSPINDREL_WANT=$(( major + 1 )).0 2>/dev/null; then
  echo "find_package(spindrel $(( major + 1 )).0) accepted version $version"
  exit 1
fi

# The engine build installs the tools; moved with the prefix, they still
# find the library next to them, with no LD_LIBRARY_PATH.
if [ "$mode" = install ] && [ "$name" = spindrel-engine ]; then
  for tool in spindrel-rotate spindrel-probe; do
    grep -q "RUNPATH.*\[\$ORIGIN/../lib" <<<"$(readelf -d "$prefix/bin/$tool")"
    grep -qE "^(spindrel-rotate )?$version \($words, " <<<"$("$prefix/bin/$tool" --version)"
    [ -f "$prefix/share/man/man1/$tool.1.gz" ]
  done
  [ -f "$prefix/share/bash-completion/completions/spindrel-rotate" ]
  [ -f "$prefix/lib/python3/dist-packages/spindrel/__init__.py" ]
  [ -f "$prefix/lib/python3/dist-packages/spindrel/dask.py" ]
  "$prefix/bin/spindrel-rotate" "$fixture" "$tmp/upright.mp4" >/dev/null
  grep -q '"rotation":0,' <<<"$("$prefix/bin/spindrel-probe" "$tmp/upright.mp4")"
  echo "installed tools: spindrel-rotate and spindrel-probe ran from the moved prefix"
fi
echo "$mode and consume: ok"

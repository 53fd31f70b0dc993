# Sourced by run.sh and test.sh: installs what a fresh Debian machine lacks
# (Debian 11, 12, 13 and unstable) and configures and builds a build tree
# incrementally. Each step prints one line; the full output goes to a log
# that is shown when the step fails.
#
#   packages GROUP...               the Debian names GROUP needs on this release
#   need_packages PKG...            install the packages not yet present
#   build_tree DIR [CMAKE ARGS...]  configure with these settings, build incrementally
#   stage NAME COMMAND...           run one named, timed stage of a longer job

SPINDREL_LOG_DIR=${SPINDREL_LOG_DIR:-$ROOT/build/logs}

# The Debian release: its major number (11, 12, 13, ...), or "unstable" for
# testing and sid, which carry no VERSION_ID.
debian_release() {
  (. /etc/os-release 2>/dev/null; echo "${VERSION_ID:-unstable}")
}

# The suite name of this release, as debootstrap knows it.
debian_suite() {
  (. /etc/os-release 2>/dev/null; [ -n "${VERSION_ID:-}" ] && echo "$VERSION_CODENAME" || echo sid)
}

# Package names differ between releases; a new need is one more group (or
# one more name in a group) here, and every script that names the group
# gets it on every release.
packages() {
  local rel g
  rel=$(debian_release)
  for g in "$@"; do
    case $g in
    build)  # run.sh: both variants of the library (the engine also scales,
            # resamples and deinterlaces), the example hosts, and the sample;
            # ccache, which build_tree puts in front of the compilers
      echo build-essential cmake ninja-build pkg-config \
           libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev \
           libavfilter-dev ffmpeg ccache ;;
    run)    # run.sh, for README's snippets: the Python module's and
            # `python3 -m json.tool`
      echo python3 ;;
    debs)   # scripts/make-debs.sh: cpack's dpkg-shlibdeps, which needs file
      echo dpkg-dev file ;;
    test)   # test.sh: GoogleTest, valgrind, clang with ASan/UBSan/libFuzzer
      echo libgtest-dev nlohmann-json3-dev python3 dpkg-dev file valgrind clang
      # lintian: the Debian packages are checked by it (no error allowed).
      echo lintian
      # Dask's distributed scheduler: spindrel.dask on a local cluster
      # (Debian 11's python3-distributed leaves out its python3-tornado).
      echo python3-dask python3-distributed python3-tornado
      # MediaInfo: a reader of the outputs' frame timing besides FFmpeg's.
      echo mediainfo
      # Node and npm: the Node binding's tests (koffi comes from npm). A Node
      # from elsewhere (NodeSource) brings its own npm, which Debian's would
      # conflict with.
      echo nodejs
      command -v npm >/dev/null || echo npm
      # exFAT through FUSE: an output folder whose file system refuses hard
      # links and renames that would not replace.
      echo exfat-fuse exfatprogs
      # Debian 11's clang brings its sanitizer and fuzzer runtimes itself;
      # 12 splits them out per version, 13 and later under one name.
      case $rel in
      11) ;;
      12) echo libclang-rt-14-dev ;;
      *)  echo libclang-rt-dev ;;
      esac ;;
    chroot) # fresh chroots of Debian releases (CI, the package test)
      echo debootstrap ;;
    locales) # localedef, for tests under other locales
      echo locales libc-l10n ;;
    cross)  # the kernels built for other CPUs and run under qemu
      echo qemu-user g++-aarch64-linux-gnu g++-s390x-linux-gnu ;;
    bench)  # benchmarks; Debian 11 has no libyuv package. The size corpus
            # takes real videos from opencv-doc, text in DejaVu and draws its
            # plot with matplotlib.
      echo libbenchmark-dev opencv-doc fonts-dejavu-core python3-matplotlib
      [ "$rel" = 11 ] || echo libyuv-dev ;;
    *)
      echo "packages: no group named $g" >&2
      return 1 ;;
    esac
  done
}

# How apt-get runs as root from here: directly, through sudo (keeping the
# non-interactive frontend, which sudo's clean environment would drop), or
# not at all, in which case say what the user can do.
_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    env DEBIAN_FRONTEND=noninteractive "$@"
  elif command -v sudo >/dev/null; then
    sudo env DEBIAN_FRONTEND=noninteractive "$@"
  else
    return 127
  fi
}

need_packages() {
  local missing=() p
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "set-up: these Debian packages are missing, and installing them needs root:" >&2
    echo "  ${missing[*]}" >&2
    echo "Run $(basename "$0") as root, or run this as root and then $(basename "$0") again:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  mkdir -p "$SPINDREL_LOG_DIR"
  local log=$SPINDREL_LOG_DIR/packages.log start=$SECONDS
  local apt=(apt-get -y -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600)
  : >"$log"
  if [ -z "${SPINDREL_APT_UPDATED:-}" ]; then
    echo "set-up: updating the package lists"
    if ! _as_root "${apt[@]}" update >>"$log" 2>&1; then
      cat "$log" >&2
      echo "set-up: apt-get update failed (log: $log)" >&2
      exit 1
    fi
    export SPINDREL_APT_UPDATED=1
  fi
  echo "set-up: installing ${missing[*]} (and what they need; log: $log)"
  if ! _as_root "${apt[@]}" install --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "set-up: installing packages failed (full log: $log)" >&2
    exit 1
  fi
  # "Need to get 0 B/182 MB of archives" when the archives are at hand.
  local size
  size=$(sed -n 's|^Need to get \([^/]*/\)\{0,1\}\(.*\) of archives.*|\2|p' "$log")
  echo "set-up: installed $(grep -c '^Setting up ' "$log") packages (${size:-?} of archives)" \
       "in $(( SECONDS - start ))s"
}

BUILD_PACKAGES=($(packages build))

# The compiler launcher of a build tree: ccache where it is installed, with
# every path below / hashed relative to the tree and the tree's own folder
# not hashed at all, so that the trees of a checkout, and a second clone of
# it, hit the units the first one compiled. The settings go into the
# launcher's command line, so that a build started by hand hashes the same.
# The cache is ccache's own, in the user's home (~/.cache/ccache), which
# outlives any clone; a chroot's runs get the chroot's home, and their own.
# Without ccache, a tree that named it before goes back to no launcher.
_launcher_args() { # DIR
  local lang ccache
  if ccache=$(command -v ccache); then
    for lang in C CXX; do
      echo "-DCMAKE_${lang}_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=/;CCACHE_NOHASHDIR=1;$ccache"
    done
  elif grep -qs '^CMAKE_C_COMPILER_LAUNCHER:.*ccache' "$1/CMakeCache.txt"; then
    printf '%s\n' -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=
  fi
}

# Configures (once with Ninja) and builds DIR. Quiet when it works, apart
# from compiler warnings; the whole output when it does not.
build_tree() {
  local dir=$1
  shift
  local gen=(-G Ninja) launcher
  [ -f "$dir/CMakeCache.txt" ] && gen=()
  mapfile -t launcher < <(_launcher_args "$dir")
  mkdir -p "$SPINDREL_LOG_DIR"
  local log
  log=$SPINDREL_LOG_DIR/build-$(basename "$dir").log
  if ! { cmake -S "$ROOT" -B "$dir" "${gen[@]}" "${launcher[@]}" "$@" && cmake --build "$dir"; } \
       >"$log" 2>&1; then
    cat "$log" >&2
    echo "build of $dir failed (log: $log)" >&2
    return 1
  fi
  grep -A3 -E 'warning:' "$log" >&2 || true
}

# stage NAME COMMAND...: runs one stage of a longer job with a heading and
# its time; the times are summed up by stage_summary.
_stage_times=()
# A stage is one command: a shell function run as a stage must check its own
# steps, since errexit does not reach into it here.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  _stage_times+=("$(printf '%-52s %5ds  %s' "$name" $(( SECONDS - start )) \
                    "$([ $rc -eq 0 ] && echo passed || echo FAILED)")")
  if [ $rc -ne 0 ]; then
    stage_summary
    return $rc
  fi
}

stage_summary() {
  echo "== summary"
  printf '%s\n' "${_stage_times[@]}"
}

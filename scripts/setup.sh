# Sourced by run.sh and test.sh: installs what a fresh Debian 12 machine
# lacks (one apt-get update, only when something is missing) and configures
# and builds the given build tree incrementally.
#
#   need_packages PKG...            install the Debian packages not yet present
#   build_tree DIR [CMAKE ARGS...]  configure with these settings, build incrementally

need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: ${missing[*]}"
  if [ -z "${SPINDREL_APT_UPDATED:-}" ]; then
    "${sudo[@]}" apt-get update -qq
    export SPINDREL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config
                libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg)

build_tree() {
  local dir=$1
  shift
  local gen=(-G Ninja)
  [ -f "$dir/CMakeCache.txt" ] && gen=()
  cmake -S "$ROOT" -B "$dir" "${gen[@]}" "$@" >/dev/null
  cmake --build "$dir"
}

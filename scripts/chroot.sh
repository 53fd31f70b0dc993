# Sourced by distro-test.sh and the package test: fresh minimal chroots of a
# Debian release, made from a cached bare debootstrap, with the kernel file
# systems the tests need mounted inside, and everything mounted undone by
# chroot_cleanup (which the caller puts in its EXIT trap).
#
#   chroot_new SUITE          unpack a fresh chroot of SUITE into $CHROOT
#   chroot_run COMMAND...     run COMMAND inside as root, with a clean
#                             environment (CI and SPINDREL_* are passed on)
#   chroot_cleanup            unmount what chroot_new mounted, delete $CHROOT
#
# A chroot is a release as users install it: the release suite with its
# updates and security suites (unstable has neither), brought up to date
# when it is made. The bare result of each suite is kept, outside any clone,
# at $SPINDREL_CHROOT_CACHE/SUITE-updated.tar.gz (default /var/cache/spindrel-chroots);
# delete it to start over from the mirror. Needs root, debootstrap and tar.

SPINDREL_CHROOT_CACHE=${SPINDREL_CHROOT_CACHE:-/var/cache/spindrel-chroots}
SPINDREL_MIRROR=${SPINDREL_MIRROR:-http://deb.debian.org/debian}
SPINDREL_SECURITY_MIRROR=${SPINDREL_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# The apt sources of a fresh install of SUITE.
chroot_sources() {
  echo "deb $SPINDREL_MIRROR $1 main"
  case $1 in
  sid|unstable|experimental) ;;
  *) echo "deb $SPINDREL_MIRROR $1-updates main"
     echo "deb $SPINDREL_SECURITY_MIRROR $1-security main" ;;
  esac
}
CHROOT=
_chroot_suite=
_chroot_mounts=()

# The bare tarball of SUITE, made once per machine: debootstrap, the
# release's own apt sources, and an upgrade from them (a tarball made before
# a security update gets it from apt when a test installs what needs it). A
# lock keeps two runs from debootstrapping the same suite at once; the
# tarball appears whole or not at all.
chroot_bare() {
  local suite=$1 tarball=$SPINDREL_CHROOT_CACHE/$1-updated.tar.gz
  mkdir -p "$SPINDREL_CHROOT_CACHE"
  (
    flock 9
    [ -s "$tarball" ] && exit 0
    local tmp
    tmp=$(mktemp -d "$SPINDREL_CHROOT_CACHE/.$suite.XXXXXX")
    echo "debootstrap $suite (once per machine, cached in $tarball)"
    if ! { debootstrap --variant=minbase "$suite" "$tmp/root" "$SPINDREL_MIRROR" &&
           chroot_sources "$suite" > "$tmp/root/etc/apt/sources.list" &&
           _chroot_snapshot "$suite" "$tmp/root" &&
           cp /etc/resolv.conf "$tmp/root/etc/resolv.conf" &&
           chroot "$tmp/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
             DEBIAN_FRONTEND=noninteractive sh -c \
             'apt-get update && apt-get -y -o Dpkg::Use-Pty=0 dist-upgrade && apt-get clean'
         } > "$tmp.log" 2>&1; then
      tail -n 30 "$tmp.log" >&2
      rm -rf --one-file-system "$tmp" "$tmp.log"
      exit 1
    fi
    tar -C "$tmp/root" -czf "$tmp/bare.tar.gz" .
    mv "$tmp/bare.tar.gz" "$tarball"
    rm -rf --one-file-system "$tmp" "$tmp.log"
  ) 9> "$SPINDREL_CHROOT_CACHE/$suite.lock"
}

# Suites frozen in an archive snapshot outlive their Release file's
# Valid-Until; only unstable's does here.
_chroot_snapshot() { # SUITE ROOT
  case $1 in
  sid|unstable)
    echo 'Acquire::Check-Valid-Until "false";' > "$2/etc/apt/apt.conf.d/99spindrel-snapshot" ;;
  esac
}

_chroot_mount() { # WHAT WHERE [MOUNT ARGS...]
  local what=$1 where=$CHROOT$2
  shift 2
  mkdir -p "$where"
  mount "$@" "$what" "$where"
  _chroot_mounts+=("$where")
  # Where / is a shared mount (systemd), a mount made inside a bind would
  # also appear on the host's own directory.
  [ "$1" != --bind ] || mount --make-private "$where"
}

chroot_new() {
  local suite=$1
  chroot_bare "$suite"
  CHROOT=$(mktemp -d "${TMPDIR:-/var/tmp}/spindrel-$suite.XXXXXX")
  tar -C "$CHROOT" -xzf "$SPINDREL_CHROOT_CACHE/$suite-updated.tar.gz"
  cp /etc/resolv.conf "$CHROOT/etc/resolv.conf"
  # The package downloads are kept between runs on this machine: linked in
  # (not mounted, so that runs side by side do not share apt's lock).
  _chroot_debs "$SPINDREL_CHROOT_CACHE/$suite.debs" "$CHROOT/var/cache/apt/archives"
  _chroot_suite=$suite
  # ASan, valgrind and ctest read /proc; Python's multiprocessing wants
  # /dev/shm.
  _chroot_mount proc /proc -t proc
  _chroot_mount sysfs /sys -t sysfs
  _chroot_mount /dev /dev --bind
  _chroot_mount devpts /dev/pts -t devpts -o newinstance,ptmxmode=0666
  _chroot_mount shm /dev/shm -t tmpfs -o mode=1777
}

_chroot_debs() { # FROM TO: hard links where it can, copies where it cannot
  mkdir -p "$2"
  local f name
  for f in "$1"/*.deb; do
    name=${f##*/}
    [ -f "$f" ] && [ ! -e "$2/$name" ] || continue
    ln "$f" "$2/" 2>/dev/null && continue
    # Runs side by side share the cache: a copy appears whole under its name
    # or not at all, and never rewrites a file another run is reading.
    [ -e "$2/$name" ] || { cp "$f" "$2/.$name.$$" && mv -f "$2/.$name.$$" "$2/$name"; }
  done
}

chroot_run() {
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             LANG=C.UTF-8 TERM=dumb)
  local v
  for v in $(compgen -e); do
    case $v in
    SPINDREL_APT_UPDATED|SPINDREL_LOG_DIR) ;; # facts about this machine, not that one
    CI|SPINDREL_*) env+=("$v=${!v}") ;;
    esac
  done
  # The chroot reaches the network through this machine: where this machine
  # trusts a certificate authority of its own (a proxy's, say), Node and npm
  # in the chroot trust it too. Node reads its own bundle, not the system's,
  # unless told; apt and the rest keep the chroot's store.
  local ca=${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}
  if [ -r "$ca" ] && cp "$ca" "$CHROOT/etc/host-ca.crt" 2>/dev/null; then
    env+=(NODE_EXTRA_CA_CERTS=/etc/host-ca.crt)
  fi
  chroot "$CHROOT" /usr/bin/env -i "${env[@]}" "$@"
}

chroot_cleanup() {
  [ -n "$CHROOT" ] || return 0
  local i ok=1
  _chroot_debs "$CHROOT/var/cache/apt/archives" "$SPINDREL_CHROOT_CACHE/$_chroot_suite.debs" \
    2>/dev/null || true
  for (( i = ${#_chroot_mounts[@]} - 1; i >= 0; i-- )); do
    umount "${_chroot_mounts[i]}" 2>/dev/null || umount -l "${_chroot_mounts[i]}" || ok=0
  done
  _chroot_mounts=()
  # Never delete through a mount that is still there (the host's /dev).
  if [ $ok = 1 ] && ! grep -q " ${CHROOT}/" /proc/self/mountinfo; then
    rm -rf --one-file-system "$CHROOT"
  else
    echo "left $CHROOT in place: something is still mounted inside" >&2
  fi
  CHROOT=
}

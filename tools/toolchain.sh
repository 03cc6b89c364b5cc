#!/usr/bin/env bash
# Gives a Python 3.14 toolchain (interpreter, headers, debug interpreter, pytest,
# scikit-build-core, cmake, a C++ compiler, valgrind) and runs a command with it.
#
#   tools/toolchain.sh CMD [ARGS...]
#
# CMD runs with the project tree as its working directory and KAVRIL_PY (the
# release interpreter) and KAVRIL_PYD (the debug one, if any) in its environment.
# The host's own python3.14 is used when it has headers, pytest and
# scikit-build-core; otherwise a Debian "forky" root is made once with
# debootstrap, cached outside the work tree (KAVRIL_ROOT), and CMD runs in it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
root=${KAVRIL_ROOT:-/var/cache/kavril/forky}
packages=(python3.14 python3.14-dev python3.14-dbg python3.14-venv libpython3.14-testsuite
          python3-pytest python3-hypothesis python3-pip python3-scikit-build-core python3-mypy
          python3-build python3-auditwheel patchelf twine
          cmake ninja-build g++ clang libclang-rt-dev make valgrind ca-certificates
          openssh-server openssh-client inetutils-inetd inetutils-telnetd inetutils-telnet
          login passwd python3-pexpect)

die() { echo "toolchain: $*" >&2; exit 1; }
[ $# -ge 1 ] || die "usage: tools/toolchain.sh CMD [ARGS...]"

host_ok() {
    command -v python3.14 >/dev/null && command -v cmake >/dev/null && command -v c++ >/dev/null &&
    python3.14 - <<'PY' 2>/dev/null
import os, sysconfig, ensurepip, pytest, scikit_build_core
assert os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))
PY
}

if [ -z "${KAVRIL_FORCE_ROOT:-}" ] && host_ok; then
    export KAVRIL_PY=$(command -v python3.14)
    export KAVRIL_PYD=$(command -v python3.14d || true)
    cd "$here"
    exec "$@"
fi

[ "$(id -u)" = 0 ] || die "no usable python3.14 on this host, and making a Debian root needs root (or install python3.14-dev, python3-pytest, python3-scikit-build-core, cmake and g++)"

# The mirror is whatever this machine's own apt sources name.
mirror() {
    local m
    m=$(sed -n 's,^URIs:[[:space:]]*\([^ ]*/debian\)/*$,\1,p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    [ -n "$m" ] || m=$(sed -n 's,^deb[[:space:]]\+\([^ ]*/debian\)/*[[:space:]].*,\1,p' /etc/apt/sources.list 2>/dev/null | head -n 1)
    [ -n "$m" ] || die "no Debian mirror found in /etc/apt/sources.list*"
    echo "$m"
}

provision() {
    local want have
    want=$(printf '%s\n' "${packages[@]}")
    have=$(cat "$root/.kavril-packages" 2>/dev/null || true)
    [ "$want" = "$have" ] && return 0
    if [ ! -x "$root/usr/bin/apt-get" ]; then
        echo "toolchain: making a Debian forky root in $root (several minutes, once)" >&2
        command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null; } ||
            die "cannot install debootstrap"
        local script=/usr/share/debootstrap/scripts/sid   # bookworm's debootstrap has no forky script
        [ -e "$script" ] || die "debootstrap has no sid script"
        rm -rf "$root.partial"
        mkdir -p "$(dirname "$root")"
        debootstrap --variant=minbase forky "$root.partial" "$(mirror)" "$script" >&2 ||
            die "debootstrap failed (log: $root.partial/debootstrap/debootstrap.log)"
        mv "$root.partial" "$root"
    fi
    # The archive's Release files are past their Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99kavril-no-valid-until"
    echo "toolchain: installing packages into $root" >&2
    chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c \
        "apt-get update -qq && apt-get install -y -qq --no-install-recommends $*" >&2 ||
        die "apt-get in $root failed"
    printf '%s\n' "${packages[@]}" > "$root/.kavril-packages"
}

provision "${packages[*]}"

# Each run gets its own mount point, so that runs from different clones do not collide.
mnt=$(mktemp -d "$root/mnt/kavril.XXXXXX" 2>/dev/null || { mkdir -p "$root/mnt"; mktemp -d "$root/mnt/kavril.XXXXXX"; })
proc_mounted=
cleanup() {
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
    # /proc and the ptys stay while another run still uses the root.
    if [ -n "$proc_mounted" ] && [ -z "$(ls -A "$root/mnt" 2>/dev/null)" ]; then
        umount "$root/dev/pts" 2>/dev/null || umount -l "$root/dev/pts" 2>/dev/null || true
        umount "$root/proc" 2>/dev/null || umount -l "$root/proc" 2>/dev/null || true
    fi
}
trap cleanup EXIT
mount --bind "$here" "$mnt"
if ! mountpoint -q "$root/proc"; then
    mount -t proc proc "$root/proc"
fi
# ssh, telnet and login(1) in the tests need pseudo-terminals: a devpts
# instance of the root's own, with /dev/ptmx pointing into it.
if ! mountpoint -q "$root/dev/pts"; then
    mkdir -p "$root/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
fi
[ -L "$root/dev/ptmx" ] || { rm -f "$root/dev/ptmx"; ln -s pts/ptmx "$root/dev/ptmx"; }
proc_mounted=1
# /dev/shm and /tmp inside the root are plain directories; that is enough here.
chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    KAVRIL_PY=/usr/bin/python3.14 KAVRIL_PYD=/usr/bin/python3.14d \
    KAVRIL_CACHE=/var/cache/kavril ${CXX:+CXX="$CXX"} \
    sh -c 'cd "$1" && shift && exec "$@"' sh "${mnt#$root}" "$@"

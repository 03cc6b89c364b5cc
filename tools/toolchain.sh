#!/usr/bin/env bash
# Gives a Python 3.14 toolchain (interpreter, headers, debug interpreter, pytest,
# scikit-build-core, cmake, a C++ compiler, valgrind) and runs a command with it.
#
#   tools/toolchain.sh [--cross aarch64 | --emulate aarch64] CMD [ARGS...]
#
# CMD runs with the project tree as its working directory and KAVRIL_PY (the
# release interpreter), KAVRIL_PYD (the debug one, if any), KAVRIL_CACHE (this
# checkout's venvs) and KAVRIL_SOURCE_DATE_EPOCH (the last commit's time) in
# its environment. The host's own python3.14 is used when it has headers,
# pytest and scikit-build-core; otherwise a Debian "forky" root is made once
# with debootstrap, cached outside the work tree (KAVRIL_ROOT), and CMD runs in
# it.
#
# --cross aarch64 runs CMD in that same root with a cross compiler and the
# arm64 Python headers added, and KAVRIL_CROSS=aarch64 set. --emulate aarch64
# runs CMD in an arm64 root of its own ($KAVRIL_ROOT-arm64) under qemu's user
# emulation, which is registered with binfmt_misc if it is not already; that
# root has no compiler. Both do nothing special on an aarch64 host.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
root=${KAVRIL_ROOT:-/var/cache/kavril/forky}
# libclang-rt-dev gives clang's sanitizer runtimes and libFuzzer (./dev fuzz):
# it pulls in the libclang-rt-N-dev of the default clang, which holds
# libclang_rt.fuzzer*.a; Debian's libfuzzer-N-dev holds no more than docs.
packages=(python3.14 python3.14-dev python3.14-dbg python3.14-venv libpython3.14-testsuite
          python3-pytest python3-hypothesis python3-pip python3-scikit-build-core python3-mypy
          python3-build python3-auditwheel patchelf twine
          cmake ninja-build g++ clang libclang-rt-dev make valgrind ca-certificates
          openssh-server openssh-client inetutils-inetd inetutils-telnetd inetutils-telnet
          login passwd python3-pexpect python3-asyncssh python3-paramiko python3-scrapli
          python3-netmiko ripgrep sudo less man-db busybox inetutils-ftp inetutils-ftpd
          python3-yaml python3-rich python3-distributed tmux
          python3-sphinx furo python3-myst-parser graphviz)
# Added to the root only for a cross build, so that other runs do not pay for them.
cross_packages=(g++-aarch64-linux-gnu libpython3.14-dev:arm64)
# The emulated root installs and tests a wheel: no compilers. No debug build,
# clang or testsuite either: the testsuite alone byte-compiles for more than
# ten minutes under emulation, and _testcapi comes with the standard library.
emulated_packages=(python3.14 python3.14-venv python3-pytest python3-hypothesis python3-pip python3-mypy
                   binutils valgrind ca-certificates
                   openssh-server openssh-client inetutils-inetd inetutils-telnetd inetutils-telnet
                   login passwd python3-pexpect python3-yaml python3-rich)
# Debian's arm64 binaries use pointer authentication, which qemu 7.2 emulates
# several times slower than the rest; qemu reads this from every process's
# environment, so each env -i below passes it on.
qemu_cpu=${QEMU_CPU:-max,pauth=off}

die() { echo "toolchain: $*" >&2; exit 1; }
say() { echo "toolchain: $*" >&2; }

usage="usage: tools/toolchain.sh [--cross aarch64 | --emulate aarch64] CMD [ARGS...]"
cross= emulate=
case "${1:-}" in
    --cross|--emulate)
        [ "${2:-}" = aarch64 ] || die "only aarch64 can be cross-built or emulated, not '${2:-}'"
        if [ "$1" = --cross ]; then cross=$2; else emulate=$2; fi
        shift 2
        ;;
esac
[ $# -ge 1 ] || die "$usage"
# On an aarch64 host both are the native build.
[ "$(uname -m)" = aarch64 ] && cross= emulate=

# Venvs of their own for each checkout: its directory's name, and a hash of its
# path to tell apart clones of the same name.
checkout=$(basename "$here")-$(printf '%s' "$here" | sha256sum | cut -c1-8)
# The same commit gives the same artefacts: their timestamps are its time.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || true)}

host_ok() {
    command -v python3.14 >/dev/null && command -v cmake >/dev/null && command -v c++ >/dev/null &&
    python3.14 - <<'PY' 2>/dev/null
import os, sysconfig, ensurepip, pytest, scikit_build_core
assert os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))
PY
}

if [ -z "${KAVRIL_FORCE_ROOT:-}$cross$emulate" ] && host_ok; then
    export KAVRIL_PY=$(command -v python3.14)
    export KAVRIL_PYD=$(command -v python3.14d || true)
    export KAVRIL_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/kavril/$checkout
    export KAVRIL_SOURCE_DATE_EPOCH=$epoch
    cd "$here"
    exec "$@"
fi

[ "$(id -u)" = 0 ] || die "no usable python3.14 on this host, and making a Debian root needs root (or install python3.14-dev, python3-pytest, python3-scikit-build-core, cmake and g++)"

foreign_arch=
if [ -n "$emulate" ]; then
    root=$root-arm64
    foreign_arch=arm64
    packages=("${emulated_packages[@]}")
elif [ -n "$cross" ]; then
    packages+=("${cross_packages[@]}")
fi

# The mirror is whatever this machine's own apt sources name.
mirror() {
    local m
    m=$(sed -n 's,^URIs:[[:space:]]*\([^ ]*/debian\)/*$,\1,p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    [ -n "$m" ] || m=$(sed -n 's,^deb[[:space:]]\+\([^ ]*/debian\)/*[[:space:]].*,\1,p' /etc/apt/sources.list 2>/dev/null | head -n 1)
    [ -n "$m" ] || die "no Debian mirror found in /etc/apt/sources.list*"
    echo "$m"
}

host_install() {  # command, package: the host's apt installs what provides the command
    command -v "$1" >/dev/null && return 0
    say "installing $2 on this host"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null; } ||
        die "cannot install $2"
}

# Runs in the root with a clean environment (apt and dpkg need sbin on PATH, the jobs do not).
in_root() {
    chroot "$root" env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        ${foreign_arch:+QEMU_CPU="$qemu_cpu"} "$@"
}

# Making the root, installing into it and the mounts it shares between runs
# happen under a lock beside it; the jobs themselves run without it.
locked=
lock() {
    mkdir -p "$(dirname "$root")"
    exec {lock_fd}>>"$root.lock"
    if ! flock -n "$lock_fd"; then
        say "waiting for another run that holds $root.lock"
        flock "$lock_fd"
    fi
    locked=1
}
unlock() {
    flock -u "$lock_fd"
    exec {lock_fd}>&-
    locked=
}

# qemu-aarch64 through binfmt_misc, with the flags the tests need: P keeps
# argv[0]; F opens the emulator at registration, so that it works inside the
# root. Debian registers O too, which hands qemu the executable on the lowest
# free descriptor: with standard input closed, that is fd 0, and the program
# reads its own binary as input.
binfmt=/proc/sys/fs/binfmt_misc
emulation() {
    local entry=$binfmt/qemu-aarch64 conf=/usr/lib/binfmt.d/qemu-aarch64.conf flags
    mountpoint -q "$binfmt" || { mount -t binfmt_misc binfmt_misc "$binfmt" && say "mounted $binfmt"; }
    flags=$(sed -n 's/^flags: //p' "$entry" 2>/dev/null || true)
    if grep -qx enabled "$entry" 2>/dev/null && [ "$flags" = PF ]; then
        return 0
    fi
    host_install qemu-aarch64-static qemu-user-static
    [ -e "$conf" ] || die "qemu-user-static gives no $conf"
    if [ -e "$entry" ]; then
        say "registering qemu-aarch64 again, with flags PF instead of ${flags:-none}"
        echo -1 > "$entry" 2>/dev/null || true
    else
        say "registering qemu-aarch64 with binfmt_misc (flags PF)"
    fi
    head -n 1 "$conf" | sed 's/:[A-Z]*$/:PF/' > "$binfmt/register" 2>/dev/null || true
    # Another run may have registered it in the meantime; what counts is the result.
    [ "$(sed -n 's/^flags: //p' "$entry" 2>/dev/null)" = PF ] || die "could not register qemu-aarch64 with flags PF"
}

make_root() {
    say "making a Debian forky ${foreign_arch:+$foreign_arch }root in $root (several minutes, once)"
    command -v debootstrap >/dev/null || host_install debootstrap debootstrap
    local script=/usr/share/debootstrap/scripts/sid   # bookworm's debootstrap has no forky script
    [ -e "$script" ] || die "debootstrap has no sid script"
    rm -rf "$root.partial"
    if [ -n "$foreign_arch" ]; then
        debootstrap --arch="$foreign_arch" --foreign --variant=minbase forky "$root.partial" "$(mirror)" "$script" >&2 ||
            die "debootstrap failed (log: $root.partial/debootstrap/debootstrap.log)"
        chroot "$root.partial" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QEMU_CPU="$qemu_cpu" \
            /debootstrap/debootstrap --second-stage >&2 ||
            die "debootstrap's second stage failed (log: $root.partial/debootstrap/debootstrap.log)"
    else
        debootstrap --variant=minbase forky "$root.partial" "$(mirror)" "$script" >&2 ||
            die "debootstrap failed (log: $root.partial/debootstrap/debootstrap.log)"
    fi
    mv "$root.partial" "$root"
}

# The packages wanted that the root does not have yet, by the list it keeps.
missing_packages() {
    printf '%s\n' "${packages[@]}" | sort -u | comm -23 - <(sort -u "$root/.kavril-packages" 2>/dev/null)
}

install_packages() {
    local missing
    missing=$(missing_packages)
    [ -n "$missing" ] || return 0
    # The archive's Release files are past their Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99kavril-no-valid-until"
    if grep -q ':arm64$' <<<"$missing" && ! in_root dpkg --print-foreign-architectures | grep -qx arm64; then
        in_root dpkg --add-architecture arm64
    fi
    say "installing into $root: $(echo $missing)"
    in_root DEBIAN_FRONTEND=noninteractive sh -c \
        'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' sh $missing >&2 ||
        die "apt-get in $root failed"
    { cat "$root/.kavril-packages" 2>/dev/null || true; echo "$missing"; } | sort -u > "$root/.kavril-packages.new"
    mv "$root/.kavril-packages.new" "$root/.kavril-packages"
}

# Each run mounts the tree on a mount point of its own under $root/mnt; /proc
# and the ptys are shared, and the last run out unmounts them, unless they are
# still in use.
mnt=
# A process whose root or working directory is in the root (a shell chrooted
# into it by hand, a server left running) may open a pty or read /proc at any
# time; a lazy unmount would take them from under it ("out of pty devices").
root_in_use() {
    [ -n "$(find /proc -mindepth 2 -maxdepth 2 \( -name root -o -name cwd \) \
            \( -lname "$root" -o -lname "$root/*" \) -print -quit 2>/dev/null)" ]
}
cleanup() {
    [ -n "$mnt" ] || return 0
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
    # Another run that holds the lock is setting up and needs the mounts: leave them.
    if [ -z "$locked" ]; then
        exec {lock_fd}>>"$root.lock"
        flock -n "$lock_fd" || return 0
    fi
    # Never lazily: a mount that is busy (a pty open, a file of /proc) stays.
    if [ -z "$(ls -A "$root/mnt" 2>/dev/null)" ] && ! root_in_use; then
        umount "$root/dev/pts" 2>/dev/null || true
        umount "$root/proc" 2>/dev/null || true
    fi
    flock -u "$lock_fd"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

lock
[ -z "$foreign_arch" ] || emulation
[ -x "$root/usr/bin/apt-get" ] || make_root
mkdir -p "$root/mnt"
mnt=$(mktemp -d "$root/mnt/kavril.XXXXXX")
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
# ssh, telnet and login(1) in the tests need pseudo-terminals: a devpts
# instance of the root's own, with /dev/ptmx pointing into it.
if ! mountpoint -q "$root/dev/pts"; then
    mkdir -p "$root/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
fi
[ -L "$root/dev/ptmx" ] || { rm -f "$root/dev/ptmx"; ln -s pts/ptmx "$root/dev/ptmx"; }
install_packages
mount --bind "$here" "$mnt"
unlock

# /dev/shm and /tmp inside the root are plain directories; that is enough here.
in_root PATH=/usr/local/bin:/usr/bin:/bin TERM="${TERM:-dumb}" \
    KAVRIL_PY=/usr/bin/python3.14 KAVRIL_PYD=/usr/bin/python3.14d \
    KAVRIL_CACHE="/var/cache/kavril/$checkout" KAVRIL_SOURCE_DATE_EPOCH="$epoch" \
    ${cross:+KAVRIL_CROSS="$cross"} ${CXX:+CXX="$CXX"} ${KAVRIL_TESTS:+KAVRIL_TESTS="$KAVRIL_TESTS"} \
    ${KAVRIL_FUZZ_JOBS:+KAVRIL_FUZZ_JOBS="$KAVRIL_FUZZ_JOBS"} \
    sh -c 'cd "$1" && shift && exec "$@"' sh "${mnt#$root}" "$@"

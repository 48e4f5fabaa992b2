#!/usr/bin/env bash
# Makes a minimal Debian root with the packages named, for building or
# trying wheels on an older or newer system than this one:
#     tools/debian_root.sh SUITE ROOT [PACKAGE...]
# The bare root of each suite is made once with debootstrap, in
# $VELMORA_ROOTS (.roots/ by default), and copied for each use, so that a
# build root and a test root cost one download. ARCH (amd64 by default)
# picks another architecture: where this machine cannot run its programs
# (no binfmt_misc entry for qemu-user), debootstrap only downloads and
# unpacks, the packages named are unpacked too, and no package's scripts
# run, which is enough for an interpreter run through qemu-user. Needs root
# and the Debian mirror ($DEBIAN_MIRROR).
set -euo pipefail
suite=$1
root=$2
shift 2
arch=${ARCH:-amd64}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
roots=${VELMORA_ROOTS:-$(dirname "$0")/../.roots}
base=$roots/$suite-$arch-base

# Whether a root of that architecture can run its own programs here.
chroot_runs() {
    case $1 in
        arm64) [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ;;
        *) false ;;
    esac
}

# debootstrap removes its own folder from the root as its last step.
complete() { [ -x "$1/usr/bin/apt-get" ] && [ ! -e "$1/debootstrap" ]; }

mkdir -p "$roots"
if [ "$arch" != "$(dpkg --print-architecture)" ] && ! chroot_runs "$arch"; then
    if [ ! -e "$root/.unpacked" ]; then
        rm -rf "$root"
        included=$(IFS=,; echo "$*")
        debootstrap --foreign --variant=minbase --arch="$arch" ${included:+--include="$included"} \
            "$suite" "$root" "$mirror" >"$root.log" 2>&1 \
            || { echo "debian_root: debootstrap $suite $arch failed, see $root.log" >&2; exit 1; }
        for package in "$root"/var/cache/apt/archives/*.deb; do
            dpkg-deb -x "$package" "$root"
        done
        touch "$root/.unpacked"
    fi
    exit 0
fi
if ! complete "$base"; then
    rm -rf "$base"
    debootstrap --variant=minbase --arch="$arch" "$suite" "$base" "$mirror" >"$base.log" 2>&1 \
        || { echo "debian_root: debootstrap $suite failed, see $base.log" >&2; exit 1; }
    # Unstable's Release file is valid for a week; a mirror that serves a
    # snapshot of it keeps serving it after that, which apt refuses.
    case $suite in
        sid | unstable)
            echo 'Acquire::Check-Valid-Until "false";' >"$base/etc/apt/apt.conf.d/99valid-until"
            ;;
    esac
fi
if ! complete "$root"; then
    rm -rf "$root"
    cp -a "$base" "$root"
fi
if [ "$#" -gt 0 ] && ! chroot "$root" dpkg-query -W "$@" >/dev/null 2>&1; then
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # A package of another architecture (libpython3.9-dev:arm64) brings that
    # architecture in.
    chroot "$root" /bin/sh -ec '
        for package; do
            case $package in *:*) dpkg --add-architecture "${package#*:}" ;; esac
        done
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
        apt-get clean' sh "$@" >"$root.log" 2>&1 \
        || { echo "debian_root: installing $* in $root failed, see $root.log" >&2; exit 1; }
fi

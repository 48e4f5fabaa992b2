#!/usr/bin/env bash
# Runs a command in a Debian root as its own root user would on a fresh
# system: /proc, /dev and /dev/shm mounted, the host's name server, an empty
# environment but for what a login shell sets, no terminal, in folder /:
#     tools/in_root.sh [--bind FOLDER]... [--keep VARIABLE]... ROOT COMMAND...
# --bind shows a folder of this machine (a path without spaces) inside at its
# own path; --keep passes a variable of the caller's environment on, where
# it is set. The mounts are made in a mount namespace of the command's own,
# so that no other process sees them, two commands in one root do not undo
# each other's, and they are gone when the command ends, however it ends.
# Needs root.
set -euo pipefail
binds=()
environment=(HOME=/root LANG=C.UTF-8 TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while [ "$#" -gt 0 ]; do
    case $1 in
        --bind) binds+=("$2") ;;
        --keep) [ -z "${!2+set}" ] || environment+=("$2=${!2}") ;;
        *) break ;;
    esac
    shift 2
done
root=$(cd "$1" && pwd)
shift
cp /etc/resolv.conf "$root/etc/resolv.conf"
exec unshare --mount --propagation private /bin/sh -ec '
    root=$1 binds=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null || true
    mount -t tmpfs tmpfs "$root/dev/shm"
    for folder in $binds; do
        mkdir -p "$root$folder"
        mount --bind "$folder" "$root$folder"
    done
    exec chroot "$root" /usr/bin/env -i "$@"' sh "$root" "${binds[*]}" "${environment[@]}" "$@" </dev/null

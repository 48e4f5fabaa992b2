#!/usr/bin/env bash
# Runs a shell command in a Debian root as its own root user would on a
# fresh system: /proc, /dev and /dev/shm mounted, the host's name server,
# an empty environment but for what a login shell sets, no terminal:
#     tools/in_root.sh ROOT 'cd /velmora && make test'
# The mounts are made in a mount namespace of the command's own, so that no
# other process sees them, two commands in one root do not undo each
# other's, and they are gone when the command ends, however it ends. Needs
# root.
set -euo pipefail
root=$(cd "$1" && pwd)
shift
cp /etc/resolv.conf "$root/etc/resolv.conf"
exec unshare --mount --propagation private /bin/sh -ec '
    root=$1
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" 2>/dev/null || true
    mount -t tmpfs tmpfs "$root/dev/shm"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/sh -c "cd /root && $2"' sh "$root" "$*" </dev/null

#!/usr/bin/env bash
# Runs a shell command in a Debian root as its own root user would on a
# fresh system: /proc, /dev and /dev/shm mounted, the host's name server,
# an empty environment but for what a login shell sets, no terminal:
#     tools/in_root.sh ROOT 'cd /velmora && make test'
# The mounts are undone when the command ends, however it ends. Needs root.
set -euo pipefail
root=$(cd "$1" && pwd)
shift

unmount() {
    umount -l "$root/dev/shm" "$root/dev/pts" "$root/dev" "$root/proc" 2>/dev/null || true
}
trap unmount EXIT
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t devpts -o newinstance devpts "$root/dev/pts" 2>/dev/null || true
mount -t tmpfs tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf"
status=0
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/sh -c "cd /root && $*" </dev/null || status=$?
exit "$status"

#!/usr/bin/env bash
# Runs the README's start commands as a new user would, in a fresh clone on
# a fresh minimal root of a Debian release, then any further commands given:
#     tools/fresh_root.sh SUITE [COMMAND...]
# The root is made anew from the release's bare root (made once with
# debootstrap and cached in $VELMORA_ROOTS, see tools/debian_root.sh); the
# clone is of this checkout's committed state. Each command's output goes to
# .roots/SUITE-start.log; this prints a line for each command with its time
# and pytest's summary line when it printed one, the log's end when a
# command fails, and exits with the failing command's status. Needs root
# and the Debian mirror.
set -euo pipefail
tools=$(cd "$(dirname "$0")" && pwd)
project=$(dirname "$tools")
suite=$1
shift
roots=${VELMORA_ROOTS:-$project/.roots}
root=$roots/$suite-start
log=$root.log
# The summary line pytest ends a run with.
SUMMARY='^=+ .*( passed| failed| error).* in [0-9.]+s'

mkdir -p "$roots"
rm -rf --one-file-system "$root"
"$tools/debian_root.sh" "$suite" "$root"
git clone -q "$project" "$root/root/velmora"
mapfile -t commands < <("$tools/start_commands.sh")
: >"$log"
for command in "${commands[@]}" "$@"; do
    started=$SECONDS
    echo "\$ $command" >>"$log"
    before=$(wc -l <"$log")
    status=0
    "$tools/in_root.sh" "$root" /bin/sh -c "cd /root/velmora && $command" >>"$log" 2>&1 || status=$?
    summary=$(tail -n +"$((before + 1))" "$log" | grep -E "$SUMMARY" | tail -n 1 || true)
    echo "$suite: $command: exit $status in $((SECONDS - started)) s${summary:+: $summary}"
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" | sed "s/^/$suite: /" >&2
        exit "$status"
    fi
done

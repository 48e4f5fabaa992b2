#!/bin/sh
# The first command on a fresh Debian or Ubuntu system, where even make may be
# missing: installs make, then runs it (the Debian packages, the build into
# .venv and the demonstration).
set -e
cd "$(dirname "$0")/.."
if ! command -v make >/dev/null 2>&1; then
    sudo=$([ "$(id -u)" -eq 0 ] || echo sudo)
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends make
fi
exec make

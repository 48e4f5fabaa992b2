#!/usr/bin/env bash
# Makes an sdist, builds a wheel from it in an empty folder, installs that
# wheel into a fresh virtual environment and runs the sdist's own tests
# against it:
#     tools/sdist_roundtrip.sh [PYTHON]
set -euo pipefail
python=${1:-/usr/bin/python3}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" setup.py -q sdist -d "$work/sdist" 2>/dev/null
archive=$(ls "$work"/sdist/velmora-*.tar.gz)
echo "$(basename "$archive"): $(tar tzf "$archive" | grep -vc '/$') files"
mkdir "$work/empty"
tar xzf "$archive" -C "$work/empty"
source=$(ls -d "$work"/empty/velmora-*)
# Offline, with Debian's setuptools, NumPy and Pillow, as `make` builds.
"$python" -m pip wheel -q --no-build-isolation --no-deps --no-index -w "$work/wheel" "$source"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-deps --no-index "$work"/wheel/velmora-*.whl
cd "$source"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider

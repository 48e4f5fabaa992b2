#!/usr/bin/env bash
# Installs a wheel made by tools/wheel.py on a system where no Boost library
# exists, a minimal Debian 12 root with only the interpreter and the test
# runner, and runs the core tests there. Needs root, debootstrap and access
# to a Debian mirror (about three minutes):
#     tools/wheel_check.sh WHEEL [ROOT]
set -euo pipefail
wheel=$(realpath "$1")
root=${2:-$(mktemp -d)}
cd "$(dirname "$0")/.."
if [ ! -x "$root/usr/bin/python3" ]; then
    debootstrap --variant=minbase --include=python3,python3-venv,python3-pytest,python3-hypothesis \
        bookworm "$root" http://deb.debian.org/debian >/dev/null
fi
rm -rf "$root/check"
mkdir -p "$root/check"
cp "$wheel" "$root/check/"
cp -r tests pyproject.toml "$root/check/"
chroot "$root" /bin/sh -ec '
    cd /check
    echo "Boost libraries on this system: $(find / -xdev -name "libboost*" | wc -l)"
    python3 -m venv --system-site-packages venv
    venv/bin/python -m pip install -q --no-index --no-deps ./*.whl
    ldd venv/lib/python3*/site-packages/velmora*.so
    venv/bin/python -c "import velmora; print(velmora.convert([-1.0, 0.0, 0.5, 1.0], 1.0, 100.0))"
    venv/bin/python -m pytest -q -p no:cacheprovider tests/test_module.py tests/test_convert.py tests/test_differential.py tests/test_stubs.py
'

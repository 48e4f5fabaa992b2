#!/usr/bin/env bash
# Static analysis: clang-tidy and cppcheck over the C++, mypy over the
# command's package, and the mutation driver's check that every equivalent
# mutant's entry and every unreachable marker still matches a mutant (a line
# reworded under them would otherwise drop them unseen). Quiet when clean;
# any finding fails the run.
#     tools/lint.sh PYTHON
set -euo pipefail
python=$1
cd "$(dirname "$0")/.."
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

# clang-tidy counts the warnings it suppressed in system headers on stderr,
# one "N warnings generated." line per file; only that count is dropped.
clang-tidy --quiet module/*.cpp module/levels/*.cpp -- -std=c++17 -DNDEBUG -I"$include" -Imodule \
    2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
cppcheck --enable=warning,style,performance,portability --std=c++17 \
    --language=c++ --inline-suppr --suppress=missingIncludeSystem \
    --error-exitcode=1 --quiet -I module module levels
"$python" -m mypy --no-error-summary --ignore-missing-imports --cache-dir=/dev/null python/velmora_png
"$python" tools/mutants.py --check
# A child of a threaded process that runs Python code before its exec may
# wait for ever on a lock another thread held at the fork (AddressSanitizer's
# allocator lock has been seen to hang the suite so). Instead of a preexec_fn,
# children inherit their signals' dispositions, and get their limits and
# privileges from prlimit or setpriv.
if grep -rnE --include='*.py' 'preexec_fn *=' python tests tools >&2; then
    echo "lint: a preexec_fn runs Python code between fork and exec" >&2
    exit 1
fi

#!/usr/bin/env bash
# The tree's formatters: clang-format over the C++, isort and black over the
# Python, then flake8. With --check nothing is written and any file the
# formatters would change fails the run.
#     tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
python_files=(python bench tests tools setup.py)
mapfile -t cxx_files < <(git ls-files 'module/*.cpp' 'module/*.hpp' 'tools/*.c')
if [ "${1:-}" = --check ]; then
    clang-format --dry-run -Werror "${cxx_files[@]}"
    isort --check-only --diff --quiet "${python_files[@]}"
    black --check "${python_files[@]}"
else
    clang-format -i "${cxx_files[@]}"
    isort --quiet "${python_files[@]}"
    black --quiet "${python_files[@]}"
fi
flake8 "${python_files[@]}"

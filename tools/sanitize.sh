#!/usr/bin/env bash
# Runs the test suite against a build of the module instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer:
#     tools/sanitize.sh VENV [pytest arguments]
# where VENV holds that build. Fails on any sanitizer report, and on a leak of
# memory that the module's own code allocated.
set -euo pipefail
venv=$1
shift
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The interpreter is not instrumented, so the ASan runtime has to be loaded
# ahead of everything else; libstdc++ comes with it, or ASan cannot find the
# __cxa_throw it intercepts (python3 does not link libstdc++, and Boost.Python
# raises through C++ exceptions).
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# pymalloc carves objects out of its own arenas, where ASan sees no
# use-after-free; plain malloc lets it see every object.
export PYTHONMALLOC=malloc
# The interpreter leaves some of its own memory unfreed at exit on purpose.
# Leaks are written to the logs instead of failing the run, with the two
# innermost frames of their allocation, so that only those the module's own
# code allocated count (the suite's own process: the processes its tests
# start check none, see tests/conftest.py). Leaks of objects the module
# asks the interpreter for are the concern of tests/test_robustness.py and
# tools/memcheck.py.
# An error ends the run with SIGABRT (abort_on_error): Python's faulthandler,
# which pytest turns on, then prints the traceback that names the test, and
# the run cannot end in status 0, the exitcode that LSAN_OPTIONS gives every
# sanitizer's error.
export ASAN_OPTIONS="detect_leaks=1:malloc_context_size=2:log_path=$logs/asan:abort_on_error=1"
export LSAN_OPTIONS="exitcode=0"
# Every undefined-behaviour report ends the run (the module is also built with
# -fno-sanitize-recover).
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:abort_on_error=1"

# UBSan writes its reports to standard error whatever log_path says (the
# module's libubsan beside the preloaded libasan does not take it), and
# pytest's default capture of the file descriptors loses what a test wrote
# there when the process ends in the middle of it. So pytest captures only
# what Python code writes, and a report reaches the output as it is made.
status=0
"$venv/bin/python" -m pytest -p no:cacheprovider --capture=sys "$@" || status=$?
unset LD_PRELOAD

# LeakSanitizer's own failure to scan a process at its exit, under load,
# ends that process with SIGABRT: shown, so that a test failed by it is
# understood, but no error of the module's.
untraced=$(grep -l "LeakSanitizer has encountered a fatal error" "$logs"/asan.* 2>/dev/null || true)
if [ -n "$untraced" ]; then
    printf 'LeakSanitizer could not scan a process at its exit:\n'
    printf '%s\n' "$untraced" | xargs grep -h -B1 "fatal error"
fi
# The logs of the processes an error ended, not the leaks of every other.
reports=$(grep -l "ERROR: AddressSanitizer" "$logs"/asan.* 2>/dev/null || true)
if [ -n "$reports" ]; then
    printf '%s\n' "$reports" | xargs cat
    status=1
fi
# A leak report is a header line and its frames, up to the next blank line.
module_leaks=$(awk '/^(Direct|Indirect) leak/ { record = $0; next }
    record != "" && NF == 0 { if (record ~ /velmora/) print record; record = ""; next }
    record != "" { record = record "\n" $0 }
    END { if (record ~ /velmora/) print record }' "$logs"/asan.* 2>/dev/null || true)
records=$(cat "$logs"/asan.* 2>/dev/null | grep -c '^\(Direct\|Indirect\) leak' || true)
if [ -n "$module_leaks" ]; then
    printf 'Leaks allocated by the module:\n%s\n' "$module_leaks"
    status=1
fi
echo "sanitizers: $records leak records in the logs, $(printf '%s' "$module_leaks" | grep -c '^\(Direct\|Indirect\) leak' || true) of them the module's"
exit $status

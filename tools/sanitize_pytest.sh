#!/usr/bin/env bash
# The Python suite against an extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter is not instrumented, so the
# sanitizer runtimes are preloaded and Python's allocator is switched to
# malloc so that ASan sees every object. Leak detection is off: the
# interpreter itself leaks at exit. Any report, in pytest or in a process it
# starts, fails the run.
#
#   tools/sanitize_pytest.sh [pytest arguments]      e.g. -k execute
#   VARNEL_ASAN_EXT_BUILD=dir tools/sanitize_pytest.sh
#   VARNEL_STEP=install|build|run tools/sanitize_pytest.sh   one step only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh
build=${VARNEL_ASAN_EXT_BUILD:-build/asan-ext}
[[ $build == /* ]] || build=$root/$build
jobs=${VARNEL_BUILD_JOBS:-2}
python=${PYTHON:-python3}

if wanted install; then
    tools/install_missing.sh "$python" -r tools/test-requirements.txt
fi
if wanted build; then
    use_ccache
    cmake -S "$root" -B "$build" -G Ninja -DVARNEL_WERROR=ON -DVARNEL_SANITIZE=address,undefined \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$python")" -DCMAKE_CXX_COMPILER="$cxx" \
        "${launcher[@]}" >/dev/null
    cmake --build "$build" -j "$jobs" --target _lowlevel
fi
wanted run || exit 0

reports=$build/reports
rm -rf "$reports"
mkdir -p "$reports"
preload=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
[[ -f $ubsan ]] && preload="$preload:$ubsan"

run=(env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
     ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan:${ASAN_OPTIONS:-}"
     UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}")
"${run[@]}" "$python" -c '
import os, sys, _lowlevel
if os.path.dirname(os.path.abspath(_lowlevel.__file__)) != os.path.abspath(sys.argv[1]):
    sys.exit("sanitize_pytest: imported " + _lowlevel.__file__ + " instead of the sanitized build")
' "$build"

status=0
"${run[@]}" "$python" -m pytest -q -p no:cacheprovider "$@" || status=$?
found=$(find "$reports" -type f | wc -l)
if ((found)); then
    for f in "$reports"/*; do echo "== $f"; head -n 60 "$f"; done
fi
if ((status != 0 || found != 0)); then
    echo "sanitize_pytest: FAILED (pytest exit status $status, $found sanitizer reports in $reports)"
    exit 1
fi
echo "sanitize_pytest: Python suite passed under AddressSanitizer and UndefinedBehaviorSanitizer, 0 reports"

#!/usr/bin/env bash
# The Python suite on every CPython from 3.10 to the newest one installed,
# besides the one python3 runs (tools/test.sh tests that one first), so that
# the code for each interpreter version is compiled and run. Each version
# gets a Release build of the extension in build/py3.N and the test
# requirements when it lacks them; the suites then run side by side, their
# output in build/py3.N/pytest.log (shown whole when one fails). A version
# that is not installed, or installed without its C headers, is skipped with
# a line saying so.
#
#   tools/test_pythons.sh [pytest arguments]
#   VARNEL_STEP=install|build|run tools/test_pythons.sh   one step only
# Interpreters are looked for as python3.N on PATH and under pyenv
# ($PYENV_ROOT, default ~/.pyenv). The builds share the compiler cache, so
# the engine is compiled once for all of them (and for build/core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh
jobs=${VARNEL_BUILD_JOBS:-2}
oldest=10
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

# A usable CPython 3.N with its headers, as an absolute path; empty if none.
interpreter() {
    local minor=$1 candidate
    for candidate in "$pyenv_root"/versions/3."$minor".*/bin/python3."$minor" "$(command -v "python3.$minor" || true)"; do
        [[ -n $candidate && -x $candidate ]] || continue
        "$candidate" - <<'PY' 2>/dev/null && { "$candidate" -c 'import sys; print(sys.executable)'; return; }
import os, sys, sysconfig
sys.exit(sys.implementation.name != "cpython" or not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
PY
    done
    return 0
}

# The build's output only when it fails.
build_quietly() {
    local log=$root/$1/build.log
    cmake --build "$1" -j "$jobs" --target _lowlevel >"$log" 2>&1 || { cat "$log"; return 1; }
}

default_minor=$(python3 -c 'import sys; print(sys.version_info[1])')
newest=$default_minor
for candidate in "$pyenv_root"/versions/3.*/bin/python3.* $(compgen -c python3. | sort -u); do
    [[ $candidate =~ python3\.([0-9]+)$ ]] && ((BASH_REMATCH[1] > newest)) && newest=${BASH_REMATCH[1]}
done

# Requirements first, then the builds one after another (each uses every
# job), then the suites side by side, as many at once as there are jobs: a
# suite runs mostly on one core. Each build leaves its status in
# build/py3.N/build.status for the run step.
declare -A outcome
found=()
for ((minor = oldest; minor <= newest; minor++)); do
    version=3.$minor
    if ((minor == default_minor)); then
        outcome[$version]="tested by the main run (python3)"
        continue
    fi
    python=$(interpreter "$minor")
    if [[ -z $python ]]; then
        wanted run && echo "== Python $version: skipped, no CPython $version with its headers on this machine"
        outcome[$version]="skipped (not installed)"
        continue
    fi
    found+=("$version:$python")
done

wanted build && use_ccache
ready=()
for entry in "${found[@]}"; do
    version=${entry%%:*}
    python=${entry#*:}
    build=build/py$version
    if wanted install && ! tools/install_missing.sh "$python" -r tools/test-requirements.txt; then
        outcome[$version]="FAILED (installing the test requirements)"
        continue
    fi
    wanted build || wanted run || continue
    if wanted build; then
        echo "== Python $version ($python): building"
        mkdir -p "$build"
        status=0
        cmake -S "$root" -B "$build" -G Ninja -DVARNEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
            -DPython_EXECUTABLE="$python" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null && build_quietly "$build" || status=1
        echo "$status" >"$build/build.status"
    fi
    if [[ $(cat "$build/build.status" 2>/dev/null) != 0 ]]; then
        outcome[$version]="FAILED (set-up or build)"
        wanted run || echo "pythons: $version: ${outcome[$version]}"
        continue
    fi
    ready+=("$version:$python")
done
if ! wanted run; then
    for entry in "${found[@]}"; do [[ -z ${outcome[${entry%%:*}]:-} ]] || exit 1; done
    exit 0
fi

for entry in "${ready[@]}"; do
    version=${entry%%:*}
    python=${entry#*:}
    build=$root/build/py$version
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    echo "== Python $version: running the suite"
    rm -f "$build/pytest.status"
    (
        status=0
        PYTHONPATH="$build" "$python" -m pytest -q -p no:cacheprovider "$@" tests/python >"$build/pytest.log" 2>&1 ||
            status=$?
        echo "$status" >"$build/pytest.status"
    ) &
done
wait

failed=0 passed=() failing=()
for ((minor = oldest; minor <= newest; minor++)); do
    version=3.$minor
    build=build/py$version
    if [[ -z ${outcome[$version]:-} ]]; then
        if [[ $(cat "$build/pytest.status") == 0 ]]; then
            outcome[$version]="passed: $(tail -n 1 "$build/pytest.log")"
        else
            echo "== Python $version: the suite failed"
            cat "$build/pytest.log"
            outcome[$version]="FAILED (see $build/pytest.log)"
        fi
    fi
    [[ ${outcome[$version]} == FAILED* ]] && failed=1
    echo "pythons: $version: ${outcome[$version]}"
    case ${outcome[$version]} in
        passed*) passed+=("$version") ;;
        FAILED*) failing+=("$version") ;;
    esac
done
echo "pythons: the suite passed on ${#passed[@]} (${passed[*]:-none}), failed on ${#failing[@]} (${failing[*]:-none})"
exit $failed

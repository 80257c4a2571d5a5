#!/usr/bin/env bash
# The Python suite on every CPython from 3.10 to the newest one installed,
# besides the one python3 runs (tools/test.sh tests that one first), so that
# the code for each interpreter version is compiled and run. Each version
# gets a Release build of the extension in build/py3.N and the test
# requirements when it lacks them. A version that is not installed, or
# installed without its C headers, is skipped with a line saying so.
#
#   tools/test_pythons.sh [pytest arguments]
# Interpreters are looked for as python3.N on PATH and under pyenv
# ($PYENV_ROOT, default ~/.pyenv).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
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

summary=()
failed=0
for ((minor = oldest; minor <= newest; minor++)); do
    version=3.$minor
    if ((minor == default_minor)); then
        summary+=("$version: tested by the main run (python3)")
        continue
    fi
    python=$(interpreter "$minor")
    if [[ -z $python ]]; then
        echo "== Python $version: skipped, no CPython $version with its headers on this machine"
        summary+=("$version: skipped (not installed)")
        continue
    fi
    echo "== Python $version ($python)"
    build=build/py$version
    status=0
    {
        tools/install_missing.sh "$python" -r tools/test-requirements.txt &&
            cmake -S "$root" -B "$build" -G Ninja -DVARNEL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
                -DPython_EXECUTABLE="$python" >/dev/null &&
            build_quietly "$build" &&
            PYTHONPATH="$root/$build" "$python" -m pytest -q -p no:cacheprovider "$@" tests/python
    } || status=$?
    if ((status == 0)); then
        summary+=("$version: passed")
    else
        failed=1
        summary+=("$version: FAILED (exit status $status)")
    fi
done
for line in "${summary[@]}"; do echo "pythons: $line"; done
exit $failed

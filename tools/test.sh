#!/usr/bin/env bash
# Runs every test on a fresh Debian machine: checks first that the generated
# files match their generators, installs what is missing, builds with
# warnings as errors, runs the engine tests and the Python suite (the suite
# again on every other installed CPython from 3.10 up, and both under
# AddressSanitizer and UndefinedBehaviorSanitizer), ThreadSanitizer over the
# engine's concurrency, the fuzzers for a bounded time, the distributed
# examples run small on Dask and Spark, and the package check (a wheel
# installed into a fresh virtual environment).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VARNEL_BUILD_JOBS:-2}

# A section heading with the time spent so far, to see where a run goes.
section() { echo "== $1 (at ${SECONDS}s)"; }

# Seconds, and the commonest slip: a grammar or table edited without
# running its generator. A Python with another Unicode version cannot check
# the Unicode tables (status 3); that is said, and is no failure.
section "generated files"
python3 tools/gen_parser.py --check
status=0
python3 tools/gen_unicode_tables.py --check || status=$?
((status == 0 || status == 3))

need_debs=()
dpkg -s libgtest-dev >/dev/null 2>&1 || need_debs+=(libgtest-dev)
if ((${#need_debs[@]})); then
    section "installing ${need_debs[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_debs[@]}" >/dev/null
fi

tools/install_missing.sh python3 "scikit-build-core>=0.9" -r tools/test-requirements.txt

# One build serves the engine tests and the Python suite, one sanitized build
# serves both again; the installed wheel is tested by the package check.
section "engine tests"
cmake -S "$root" -B build/core -G Ninja -DVARNEL_BUILD_TESTS=ON -DVARNEL_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/core -j "$jobs"
ctest --test-dir build/core -j "$jobs" --output-on-failure | tail -n 4

section "Python tests"
PYTHONPATH="$root/build/core" python3 -m pytest -q tests/python -p no:cacheprovider

section "distributed examples (Dask, Spark)"
tools/test_distributed.sh

section "Python tests on the other installed CPythons"
tools/test_pythons.sh

section "engine tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B build/asan -G Ninja -DVARNEL_BUILD_TESTS=ON -DVARNEL_WERROR=ON \
    -DVARNEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --output-on-failure | tail -n 4

# --- Reliability: sanitizers over the Python suite, ThreadSanitizer, fuzzing.
# Each tool prints one summary line and fails on any report; docs/reliability.md
# says what they cover and how to run them longer. VARNEL_FUZZ_SECONDS (time
# per fuzz target, default 20) is the knob for the length of the whole run.

section "Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
VARNEL_ASAN_EXT_BUILD=build/asan tools/sanitize_pytest.sh

section "engine concurrency under ThreadSanitizer"
tools/tsan.sh

section "fuzzing"
tools/fuzz.sh "${VARNEL_FUZZ_SECONDS:-20}"

# --- Packaging: sdist, a wheel built from it, installed into a fresh virtual
# environment under build/package/; type stubs checked against the module
# (stubtest, argument matching) and the typed examples under mypy --strict.

section "package"
tools/check_package.sh
section "done"

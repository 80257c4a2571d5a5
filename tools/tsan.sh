#!/usr/bin/env bash
# ThreadSanitizer over the engine's concurrency: builds the engine tests with
# -fsanitize=thread (no extension) and runs the Concurrency and Pool suites.
# Only the files of tests/core that define those suites are compiled. Any
# report fails the run.
#
#   tools/tsan.sh                 build into build/tsan and run
#   VARNEL_TSAN_BUILD=dir tools/tsan.sh
#   VARNEL_TSAN_REPEAT=20 tools/tsan.sh   run the suites 20 times (longer soak)
#   VARNEL_STEP=build|run tools/tsan.sh   only build, or only run what is built
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh
build=${VARNEL_TSAN_BUILD:-build/tsan}
jobs=${VARNEL_BUILD_JOBS:-2}
repeat=${VARNEL_TSAN_REPEAT:-1}
filter='Concurrency*:Pool*'

if wanted install; then
    tools/install_debs.sh libgtest-dev
fi

if wanted build; then
    # The files that define a suite the filter selects (TEST, TEST_F or
    # TEST_P with a suite name starting so).
    suites=${filter//\*/}
    mapfile -t sources < <(grep -l -E "^[[:space:]]*TEST(_F|_P)?[[:space:]]*\([[:space:]]*(${suites//:/|})" tests/core/*.cpp |
        xargs -n 1 basename)
    ((${#sources[@]})) || { echo "tsan: no file of tests/core defines a suite matching $filter"; exit 1; }
    use_ccache
    cmake -S "$root" -B "$build" -G Ninja -DVARNEL_BUILD_TESTS=ON -DVARNEL_WERROR=ON -DVARNEL_BUILD_EXTENSION=OFF \
        -DVARNEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
        -DVARNEL_TEST_SOURCES="$(IFS=';'; echo "${sources[*]}")" >/dev/null
    cmake --build "$build" -j "$jobs" --target core_tests
fi
wanted run || exit 0

# A kernel with many bits of mmap randomisation puts mappings where this
# ThreadSanitizer runtime does not expect them; run without randomisation
# when the tool to ask for that exists.
run=("$build/core_tests")
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R "${run[@]}")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    "${run[@]}" --gtest_filter="$filter" --gtest_repeat="$repeat" --gtest_brief=1 >"$log" 2>&1 || status=$?
reports=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
passed=$(grep -o '\[  PASSED  \] [0-9]* test' "$log" | tail -n 1 | grep -o '[0-9]*' || echo 0)
if ((status != 0 || reports != 0 || passed == 0)); then
    cat "$log"
    echo "tsan: FAILED (exit status $status, $reports ThreadSanitizer reports, $passed tests passed)"
    exit 1
fi
skipped=$(grep -o '\[  SKIPPED \] [0-9]* test' "$log" | tail -n 1 | grep -o '[0-9]*' || echo 0)
echo "tsan: Concurrency and Pool suites x$repeat: $passed passed, $skipped skipped (fork cases), 0 ThreadSanitizer reports"

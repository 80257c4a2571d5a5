#!/usr/bin/env bash
# Fuzzing with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer:
# builds the fuzz targets of tests/fuzz with clang into build/fuzz (the CMake
# option VARNEL_FUZZERS) and runs each for a bounded time, starting from the committed seed corpora
# (which are replayed first, so they also serve as regression inputs). Any
# crash, failed check, sanitizer report, leak or timeout fails the run; the
# input that caused it is left in build/fuzz/artifacts/.
#
#   tools/fuzz.sh [seconds per target, default 45] [target ...]
#   e.g. tools/fuzz.sh 3600 program     an hour on the program fuzzer
#   VARNEL_STEP=install|build|run tools/fuzz.sh ...   one step only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh
seconds=${1:-45}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(formula rounding program arrow program_format)
build=${VARNEL_FUZZ_BUILD:-build/fuzz}
jobs=${VARNEL_BUILD_JOBS:-2}
cxx=${VARNEL_FUZZ_CXX:-clang++}
sanitizers=address,undefined

# clang and its libFuzzer runtime (Debian: clang, libclang-rt-14-dev).
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if wanted install && ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then
    tools/install_debs.sh clang libclang-rt-14-dev
fi

# The engine instrumented for coverage and the sanitizers, and the targets.
if wanted build; then
    use_ccache
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVARNEL_BUILD_EXTENSION=OFF \
        -DVARNEL_FUZZERS=ON -DVARNEL_SANITIZE=fuzzer-no-link,$sanitizers -DVARNEL_WERROR=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
    cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}"
fi
wanted run || exit 0

declare -A max_len=([formula]=4096 [rounding]=200 [program]=2048 [arrow]=4096 [program_format]=8192)
# The program target covers much of the engine; libFuzzer's entropic
# scheduling then costs more time than the target itself.
declare -A extra=([program]=-entropic=0)
mkdir -p "$build/artifacts"
summary=()
findings=()
failed=0
for target in "${targets[@]}"; do
    bin=$build/${target}_fuzzer
    corpus=$build/corpus/$target
    mkdir -p "$corpus"
    options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20 -rss_limit_mb=2560
             -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
    [[ -f tests/fuzz/$target.dict ]] && options+=(-dict="tests/fuzz/$target.dict")
    [[ -n ${extra[$target]:-} ]] && options+=(${extra[$target]})
    log=$build/$target.log
    status=0
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:${ASAN_OPTIONS:-}" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
        "$bin" "${options[@]}" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    if ((status != 0)); then
        failed=1
        grep -E -A40 '==ERROR|check failed|runtime error|Test unit written|^SUMMARY' "$log" | head -n 80 || tail -n 40 "$log"
        finding=$(grep -m1 -E '^SUMMARY|==ERROR|check failed|runtime error|ALARM|out-of-memory' "$log" || true)
        findings+=("$target: FAILED (exit status $status${finding:+: $finding}; see $log and $build/artifacts)")
    else
        summary+=("$target: ${runs} inputs in ${seconds}s, no finding")
    fi
done
# Findings last: the last line is the one a summary of the run shows.
for line in "${summary[@]}" "${findings[@]}"; do echo "fuzz: $line"; done
exit $failed

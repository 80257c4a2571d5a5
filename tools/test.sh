#!/usr/bin/env bash
# Runs every test on a fresh Debian machine, in named stages:
#
#   tools/test.sh               every stage (what CI runs)
#   tools/test.sh STAGE...      only these, e.g. tools/test.sh python asan
#   tools/test.sh --list        the stages, one a line, and what each runs
#
# Every stage installs what the machine lacks (Debian packages through
# tools/install_debs.sh, Python packages through tools/install_missing.sh)
# and builds what it needs, so one stage alone works on a fresh machine too.
# Stages are cut into steps that go side by side: installs one at a time;
# builds one at a time, each with VARNEL_BUILD_JOBS jobs (default 2); and
# beside the build one test step, since most tests run on one core (two test
# steps, or one that uses more cores, when nothing is building). The builds
# share a compiler cache in build/ccache (tools/common.sh).
#
# Each step writes its output to build/logs/STEP.log; a line says when a step
# starts and ends. At the end come each stage's time and status and the log of
# every step that failed; the exit status is non-zero if any stage failed.
# VARNEL_SERIAL=1 runs one step at a time, in the same order.
# VARNEL_FUZZ_SECONDS (time per fuzz target, default 20) is the knob for the
# length of the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh
jobs=${VARNEL_BUILD_JOBS:-2}
export VARNEL_BUILD_JOBS=$jobs
serial=${VARNEL_SERIAL:-0}
python=$(command -v python3)
logs=$root/build/logs

# --- Stages: a name, what it runs, and its steps (shared steps run once).
stages=()
declare -A about stage_steps
stage() {
    stages+=("$1")
    about[$1]=$2
    stage_steps[$1]=${*:3}
}
stage generated "the generated files match their generators (parser tables, Unicode tables)" \
    generated
stage core "Release build in build/core with warnings as errors, the engine tests (GoogleTest)" \
    build-core test-core
stage python "the Python suite (tests/python) against build/core" \
    build-core test-python
stage distributed "the distributed examples run small on Dask and Spark (installs dask, pyspark, a Java runtime)" \
    build-core test-distributed
stage pythons "the Python suite on every other installed CPython from 3.10 up, built in build/py3.N (tools/test_pythons.sh)" \
    build-pythons test-pythons
stage asan "the engine tests under AddressSanitizer and UndefinedBehaviorSanitizer, built in build/asan" \
    build-asan test-asan
stage asan-python "the Python suite under AddressSanitizer and UndefinedBehaviorSanitizer, built in build/asan (tools/sanitize_pytest.sh)" \
    build-asan test-asan-python
stage tsan "the Concurrency and Pool suites under ThreadSanitizer, built in build/tsan (tools/tsan.sh)" \
    build-tsan test-tsan
stage fuzz "each fuzz target for VARNEL_FUZZ_SECONDS (default 20), built with clang in build/fuzz (tools/fuzz.sh)" \
    build-fuzz fuzz
stage package "sdist, wheel, fresh virtual environment, stubs, mypy --strict, examples (tools/check_package.sh)" \
    package

# --- Steps: a lane, the steps they need first (need=), the steps they follow
# when those run too (after=), and for a test step the cores it keeps busy
# (cores=). Listed in order of priority: where several could start, the
# first listed does. The builds come in the order that lets the long test
# steps start early, and a test step that keeps one core busy for long goes
# before one that can fill both cores once the builds are done.
steps=()
declare -A lane needs follows cores
step() {
    local name=$1
    steps+=("$name")
    lane[$name]=$2
    needs[$name]=""
    follows[$name]=""
    cores[$name]=1
    shift 2
    for setting; do
        case $setting in
            need=*) needs[$name]+=" ${setting#need=}" ;;
            after=*) follows[$name]+=" ${setting#after=}" ;;
            cores=*) cores[$name]=${setting#cores=} ;;
        esac
    done
}
step install-toolchain install
step install-python3 install
step install-pythons install
step install-clang install
step install-distributed install
step build-core build need=install-toolchain
step build-asan build need=install-toolchain
step build-fuzz build need=install-toolchain need=install-clang
step build-pythons build need=install-toolchain after=build-core
step build-tsan build need=install-toolchain
step generated test
step test-core test need=build-core cores=2
step test-python test need=build-core need=install-python3
step test-asan test need=build-asan cores=2
step test-asan-python test need=build-asan need=install-python3
step fuzz test need=build-fuzz
step test-pythons test need=build-pythons need=install-pythons cores=2
step test-tsan test need=build-tsan cores=2
step test-distributed test need=build-core need=install-distributed cores=2
step package test need=install-toolchain after=build-core

# What each step runs; the build steps build only the targets the chosen
# stages use.
chosen() { [[ " ${selected[*]} " == *" $1 "* ]]; }
run_step() {
    case $1 in
        install-toolchain) tools/install_debs.sh libgtest-dev ccache ;;
        install-python3) tools/install_missing.sh python3 "scikit-build-core>=0.9" -r tools/test-requirements.txt ;;
        install-clang) VARNEL_STEP=install tools/fuzz.sh ;;
        install-distributed) VARNEL_STEP=install tools/test_distributed.sh ;;
        install-pythons) VARNEL_STEP=install tools/test_pythons.sh ;;
        generated)
            python3 tools/gen_parser.py --check
            # A Python with another Unicode version cannot check the Unicode
            # tables (status 3); that is said, and is no failure.
            local status=0
            python3 tools/gen_unicode_tables.py --check || status=$?
            ((status == 0 || status == 3))
            ;;
        build-core | build-asan)
            local build=build/${1#build-} kind=(-DCMAKE_BUILD_TYPE=Release) targets=()
            [[ $1 == build-asan ]] && kind=(-DVARNEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo)
            # Only the module when the engine tests are not among the stages.
            chosen "${1#build-}" || targets=(--target _lowlevel)
            use_ccache
            cmake -S "$root" -B "$build" -G Ninja -DVARNEL_BUILD_TESTS=ON -DVARNEL_WERROR=ON \
                "${kind[@]}" -DPython_EXECUTABLE="$python" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
            cmake --build "$build" -j "$jobs" "${targets[@]}"
            ;;
        build-fuzz) VARNEL_STEP=build tools/fuzz.sh "${VARNEL_FUZZ_SECONDS:-20}" ;;
        build-tsan) VARNEL_STEP=build tools/tsan.sh ;;
        build-pythons) VARNEL_STEP=build tools/test_pythons.sh ;;
        test-core) ctest_summary build/core ;;
        test-asan) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest_summary build/asan ;;
        test-python) PYTHONPATH="$root/build/core" python3 -m pytest -q tests/python -p no:cacheprovider ;;
        test-distributed) VARNEL_STEP=run tools/test_distributed.sh ;;
        test-asan-python) VARNEL_STEP=run VARNEL_ASAN_EXT_BUILD=build/asan tools/sanitize_pytest.sh ;;
        fuzz) VARNEL_STEP=run tools/fuzz.sh "${VARNEL_FUZZ_SECONDS:-20}" ;;
        test-tsan) VARNEL_STEP=run tools/tsan.sh ;;
        test-pythons) VARNEL_STEP=run tools/test_pythons.sh ;;
        package) tools/check_package.sh ;;
        *) echo "no such step: $1"; return 1 ;;
    esac
}

# ctest's whole output, then its count as the last line.
ctest_summary() {
    local out status=0
    out=$(ctest --test-dir "$1" -j "$jobs" --output-on-failure 2>&1) || status=$?
    echo "$out"
    echo "$(grep -o '[0-9]*% tests passed.*' <<<"$out" || echo "ctest failed (status $status)")"
    return $status
}

usage() {
    echo "usage: tools/test.sh [--list] [STAGE...]   (no stage: all of them)"
}

# --- The command line.
selected=()
for arg; do
    case $arg in
        --list)
            for name in "${stages[@]}"; do printf '%-12s %s\n' "$name" "${about[$name]}"; done
            exit 0
            ;;
        -h | --help) usage; exit 0 ;;
        -*) echo "tools/test.sh: unknown option '$arg'" >&2; usage >&2; exit 2 ;;
        *)
            if [[ -z ${about[$arg]:-} ]]; then
                echo "tools/test.sh: no stage named '$arg'; the stages are: ${stages[*]} (tools/test.sh --list)" >&2
                exit 2
            fi
            chosen "$arg" || selected+=("$arg")
            ;;
    esac
done
((${#selected[@]})) || selected=("${stages[@]}")

# The steps of the chosen stages and every step they need.
declare -A planned
plan() {
    local s
    [[ -n ${planned[$1]:-} ]] && return
    planned[$1]=1
    for s in ${needs[$1]}; do plan "$s"; done
}
for name in "${selected[@]}"; do
    for s in ${stage_steps[$name]}; do plan "$s"; done
done

# --- Running the steps.
declare -A state=() started=() took=() pid_step=()
mkdir -p "$logs"
for s in "${steps[@]}"; do
    [[ -n ${planned[$s]:-} ]] && state[$s]=waiting && rm -f "$logs/$s.log"
done
echo "== stages: ${selected[*]} ($jobs build jobs; logs in build/logs; load $(cut -d' ' -f1-3 /proc/loadavg))"

# Whether a waiting step can start now: "yes", "no" or "never" (a step it
# needs did not pass).
ready() {
    local s=$1 d
    for d in ${needs[$s]}; do
        case ${state[$d]} in
            passed) ;;
            failed | "not run") echo never; return ;;
            *) echo no; return ;;
        esac
    done
    for d in ${follows[$s]}; do
        [[ -z ${state[$d]:-} || ${state[$d]} == passed || ${state[$d]} == failed || ${state[$d]} == "not run" ]] ||
            { echo no; return; }
    done
    echo yes
}

# Cores the running steps of a lane take, and how many that lane may take.
busy() {
    local s n=0
    for s in "${steps[@]}"; do
        [[ ${state[$s]:-} == running && ${lane[$s]} == "$1" ]] && n=$((n + cores[$s]))
    done
    echo $n
}
room() {
    case $1 in
        install | build) echo 1 ;;
        test) (($(busy build) > 0)) && echo 1 || echo "$jobs" ;;
    esac
}

stamp() { printf '[%4ds] %s\n' "$SECONDS" "$*"; }

# Each step in a process group of its own, so that an interrupted run stops
# every step with all it started.
set -m
stop_steps() {
    local pid
    for pid in "${!pid_step[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap 'stop_steps; exit 130' INT
trap 'stop_steps; exit 143' TERM

start() {
    local s=$1
    state[$s]=running
    started[$s]=$SECONDS
    stamp "$s: started"
    (
        cd "$root"
        run_step "$s"
    ) >"$logs/$s.log" 2>&1 </dev/null &
    pid_step[$!]=$s
}

while :; do
    # Start what can start, in order of priority, until nothing changes.
    changed=1
    while ((changed)); do
        changed=0
        for s in "${steps[@]}"; do
            [[ ${state[$s]:-} == waiting ]] || continue
            case $(ready "$s") in
                never)
                    state[$s]="not run"
                    stamp "$s: not run (a step it needs failed)"
                    changed=1
                    ;;
                yes)
                    l=${lane[$s]}
                    used=$(busy "$l")
                    # A step starts when a core of its lane is free, even if
                    # it would use more.
                    if ((used < $(room "$l"))) && ! { ((serial)) && ((${#pid_step[@]})); }; then
                        start "$s"
                        changed=1
                    fi
                    ;;
            esac
        done
    done
    ((${#pid_step[@]})) || break
    status=0
    wait -n -p done_pid "${!pid_step[@]}" || status=$?
    s=${pid_step[$done_pid]}
    unset "pid_step[$done_pid]"
    took[$s]=$((SECONDS - started[$s]))
    if ((status == 0)); then
        state[$s]=passed
    else
        state[$s]=failed
    fi
    stamp "$s: ${state[$s]} in ${took[$s]}s"
done

# --- The end of each failed step's log first, so that the summary below is
# the last thing printed whatever else a reader of the output cuts off.
for s in "${steps[@]}"; do
    [[ ${state[$s]:-} == failed ]] || continue
    echo
    echo "== $s failed; the end of its log (all of it in build/logs/$s.log):"
    tail -n 60 "$logs/$s.log"
done

# --- The summary: each stage's status and the time of its steps (a step
# shared by stages counts in each), with the last line of the last of its
# steps that ran.
echo
echo "== summary: ${SECONDS}s in all, $jobs build jobs, load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
failed=()
for name in "${selected[@]}"; do
    status=passed total=0 parts="" last=""
    for s in ${stage_steps[$name]}; do
        case ${state[$s]} in
            passed | failed)
                total=$((total + took[$s]))
                parts+="${parts:+, }$s ${took[$s]}s"
                last=$(grep -v '^[[:space:]]*$' "$logs/$s.log" | tail -n 1 || true)
                ;;
            *) parts+="${parts:+, }$s not run" ;;
        esac
        case ${state[$s]} in
            passed) ;;
            failed) status=FAILED ;;
            *) [[ $status == FAILED ]] || status="NOT RUN" ;;
        esac
    done
    [[ $status == passed ]] || failed+=("$name")
    printf '%-12s %-8s %5ds  (%s)  %s\n' "$name" "$status" "$total" "$parts" "$last"
done
if ((${#failed[@]})); then
    echo "== FAILED: ${failed[*]}"
    exit 1
fi
echo "== all ${#selected[@]} stages passed"

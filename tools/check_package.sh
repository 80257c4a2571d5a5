#!/usr/bin/env bash
# Checks the package as a user receives it: builds the sdist, builds the wheel
# from that sdist (so a file missing from the sdist fails here, and the module
# is compiled once), installs the wheel into a fresh virtual environment under
# build/package/, imports the module there, checks the type stubs against the
# module (stubtest, and a probe of how each call matches its arguments),
# type-checks examples/typed_usage.py with mypy --strict, runs and
# type-checks the README's example, and runs the examples of docs/api.md.
# Ends with one summary line. The wheel is compiled through the compiler
# cache that the other builds share (tools/common.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh
work=$root/build/package
export CMAKE_BUILD_PARALLEL_LEVEL=${VARNEL_BUILD_JOBS:-2}

passed=0
current=""
check() { current=$1; echo "== $1"; }
pass() { passed=$((passed + 1)); }
trap 'echo "check_package: $passed passed, 1 failed (${current})"' ERR

check "fresh virtual environment with build and mypy"
rm -rf "$work"
python3 -m venv "$work/venv"
py=$work/venv/bin/python
"$py" -m pip install -q --disable-pip-version-check build mypy
pass

check "sdist"
"$py" -m build --sdist --outdir "$work/dist" "$root" >"$work/sdist.log" 2>&1 || { cat "$work/sdist.log"; false; }
sdist=$(ls "$work"/dist/*.tar.gz)
"$py" - "$sdist" <<'EOF'
import sys, tarfile
names = tarfile.open(sys.argv[1]).getnames()
top = names[0].split("/")[0]
have = {n.split("/", 1)[1] for n in names if "/" in n}
needed = ["pyproject.toml", "CMakeLists.txt", "README.md", "_lowlevel-stubs/__init__.pyi", "src/ext/module.cpp"]
missing = [n for n in needed if n not in have]
stray = sorted({n.split("/")[0] for n in have if n.startswith(("build", ".git/", ".ci/", ".hypothesis/", "dist/"))})
if missing or stray:
    sys.exit(f"sdist {top}: missing {missing}, should not hold {stray}")
print(f"{top}.tar.gz: {len(have)} files")
EOF
pass

check "wheel built from the sdist"
# pip unpacks the sdist under TMPDIR: under build/package, paths in the
# unpacked tree hash as those of the checkout do (CCACHE_BASEDIR), so the
# compiler cache serves what build/core compiled with the same flags. The
# cache's counts for this build alone are printed.
use_ccache
mkdir -p "$work/tmp"
if [[ ${VARNEL_CCACHE:-1} != 0 ]]; then
    export CCACHE_STATSLOG=$work/ccache-stats.log
    rm -f "$CCACHE_STATSLOG"
fi
TMPDIR=$work/tmp "$py" -m pip wheel -q --disable-pip-version-check --no-deps -w "$work/dist" \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER="$cxx" \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER="${launcher[0]#*=}" "$sdist"
if [[ -n ${CCACHE_STATSLOG:-} ]]; then
    { ccache --show-log-stats | grep -E 'Hits:|Misses:' | head -n 2 | sed 's/^ */compiler cache: /'; } || true
    unset CCACHE_STATSLOG
fi
wheel=$(ls "$work"/dist/*.whl)
"$py" - "$wheel" <<'EOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert any(n.startswith("_lowlevel.") and n.endswith(".so") for n in names), names
assert "_lowlevel-stubs/__init__.pyi" in names, names
print(sys.argv[1].rsplit("/", 1)[1])
EOF
pass

check "install into the fresh environment and import"
"$py" -m pip install -q --disable-pip-version-check --no-deps "$wheel"
# Run outside the source tree, so that only the installed module can be found.
cd "$work"
"$py" -c '
import sys, _lowlevel as ll
assert ll.__file__.startswith(sys.prefix), ll.__file__
assert ll.Program().execute(ll.UnitaryDemand.default(), "U") == "U"
print("imported", ll.__file__)'
pass

check "stubtest"
"$py" -m mypy.stubtest _lowlevel --allowlist "$root/_lowlevel-stubs/stubtest-allowlist.txt"
pass

# stubtest cannot read the text signatures that carry annotations (most of
# Program's methods), and some text signatures differ from what the methods
# accept. So every call of the stub is also made for real, with placeholder
# arguments that stop it at the first conversion: the interpreter-style
# matching errors ("f() got/takes/missing ...") tell whether the stub's
# parameter names, defaults and positional-only marks are the module's.
check "stub signatures against argument matching"
"$py" - <<'EOF'
import ast, re, sys
import _lowlevel as ll

stub = ast.parse(open(sys.modules["_lowlevel"].__file__.rsplit("/", 1)[0] + "/_lowlevel-stubs/__init__.pyi").read())
instances = {
    "Program": ll.Program(), "NullDemand": ll.NullDemand(), "ExternalObject": ll.ExternalObject("a", 1),
    "UnitaryDemand": ll.UnitaryDemand.default(), "MatrixProcedure": ll.MatrixProcedure(), "MatrixRow": ll.MatrixRow(),
}
MATCHING = re.compile(r"\(\) (got|takes|missing) ")
X = object()  # converts to nothing: the call stops at its first conversion
faults = []

def matching_error(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e) if MATCHING.search(str(e)) else None
    except Exception:
        pass
    return None

def probe(where, fn, node):
    a = node.args
    params = a.posonlyargs + a.args
    if params and params[0].arg in ("self", "cls"):
        params = params[1:]
    posonly = {p.arg for p in a.posonlyargs if p in params}
    n_default = len(a.defaults)
    required = params[: len(params) - n_default]
    optional = params[len(params) - n_default:]

    def call(names, by_keyword=True):
        args = [X for p in names if p.arg in posonly or not by_keyword]
        kwargs = {p.arg: X for p in names if p.arg not in posonly and by_keyword}
        return matching_error(fn, args, kwargs)

    if err := call(required):
        faults.append(f"{where}: the stub's required parameters are refused: {err}")
    if err := call(required + optional):
        faults.append(f"{where}: every parameter of the stub given: {err}")
    for p in required:
        if not call([q for q in required if q is not p]):
            faults.append(f"{where}: accepted without '{p.arg}', which the stub requires")
    if posonly:
        err = matching_error(fn, [], {p.arg: X for p in required}) or ""
        for name in sorted(posonly):
            if "positional-only" not in err or name not in err:
                faults.append(f"{where}: '{name}' is positional-only in the stub but accepted by keyword")
    if not matching_error(fn, [], {"no_such_parameter": X}):
        faults.append(f"{where}: accepts an unknown keyword")
    return 1

checked = 0
for node in stub.body:
    if isinstance(node, ast.FunctionDef):
        checked += probe(node.name, getattr(ll, node.name), node)
    elif isinstance(node, ast.ClassDef):
        if node.name.startswith("_"):
            continue  # typing aids and execute_arrow's result, which have no name in the module
        cls = getattr(ll, node.name)
        seen = set()
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or item.name in seen:
                continue
            if item.name.startswith("__") and item.name != "__new__":
                continue
            if any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                continue
            seen.add(item.name)  # overloads differ in types only
            if item.name == "__new__":
                fn = cls
            elif any(isinstance(d, ast.Name) and d.id == "classmethod" for d in item.decorator_list):
                fn = getattr(cls, item.name)
            else:
                fn = getattr(instances[node.name], item.name)
            checked += probe(f"{node.name}.{item.name}", fn, item)
for fault in faults:
    print(fault)
print(f"{checked} calls probed, {len(faults)} disagreements")
sys.exit(1 if faults else 0)
EOF
pass

check "mypy --strict examples/typed_usage.py"
"$py" -m mypy --strict --cache-dir "$work/mypy-cache" "$root/examples/typed_usage.py"
"$py" "$root/examples/typed_usage.py" >/dev/null
pass

check "examples/explain_price.py runs"
"$py" "$root/examples/explain_price.py" >/dev/null
pass

check "the README's example, run and mypy --strict"
"$py" - "$root/README.md" >"$work/readme_example.py" <<'EOF'
import re, sys
blocks = re.findall(r"^```python\n(.*?)^```", open(sys.argv[1]).read(), re.S | re.M)
if not blocks:
    sys.exit("README.md has no ```python block")
print(blocks[0], end="")
EOF
"$py" "$work/readme_example.py"
"$py" -m mypy --strict --cache-dir "$work/mypy-cache" "$work/readme_example.py"
pass

check "docs/api.md examples (doctest)"
"$py" -m doctest "$root/docs/api.md"
pass

trap - ERR
echo "check_package: $passed passed, 0 failed"

#!/usr/bin/env bash
# Installs with pip the requirements a Python lacks or has in a version below
# the minimum, and nothing else: a machine that has them all is not asked to
# reach the package index.
#
#   tools/install_missing.sh PYTHON REQUIREMENT... [-r FILE]...
#   e.g. tools/install_missing.sh python3 "pytest>=7.0" -r tools/test-requirements.txt
# A requirement is NAME or NAME>=VERSION; a FILE holds one a line. Calls for
# the same Python take turns (tools/test.sh runs stages side by side).
set -euo pipefail
python=$1
shift
requirements=()
while (($#)); do
    if [[ $1 == -r ]]; then
        mapfile -t -O "${#requirements[@]}" requirements < <(grep -v '^[[:space:]]*\(#\|$\)' "$2")
        shift 2
    else
        requirements+=("$1")
        shift
    fi
done
exec 9>"${TMPDIR:-/tmp}/varnel-pip-$(id -u)-$("$python" -c 'import sys; print(sys.prefix)' | cksum | cut -d' ' -f1).lock"
flock 9
missing=$("$python" - "${requirements[@]}" <<'PY'
import re
import sys
from importlib import metadata

def release(version):
    return [int(n) for n in re.findall(r"\d+", version.split("+")[0])[:3]]

for requirement in sys.argv[1:]:
    name, _, minimum = requirement.partition(">=")
    try:
        have = metadata.version(name.strip())
    except metadata.PackageNotFoundError:
        print(requirement)
        continue
    if minimum and release(have) < release(minimum):
        print(requirement)
PY
)
if [[ -n $missing ]]; then
    mapfile -t missing <<<"$missing"
    echo "== installing for $("$python" -c 'import sys; print(sys.executable)'): ${missing[*]}"
    "$python" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi

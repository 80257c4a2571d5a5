#!/usr/bin/env bash
# The distributed examples run small on their engines (tests/distributed):
# Dask on a two-worker LocalCluster, Spark in local[2] mode. Installs what is
# missing first: the Python packages of tools/distributed-requirements.txt and
# a Java runtime for Spark (Debian's default JRE, 17 on bookworm). Expects
# the extension built in build/core (tools/test.sh builds it first).
#
#   tools/test_distributed.sh [pytest arguments]
#   VARNEL_STEP=install|run tools/test_distributed.sh   one step only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/common.sh

if wanted install; then
    java -version >/dev/null 2>&1 || tools/install_debs.sh default-jre-headless
    tools/install_missing.sh python3 -r tools/distributed-requirements.txt
fi
wanted run || exit 0

PYTHONPATH="$root/build/core${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q -p no:cacheprovider tests/distributed "$@"

#!/usr/bin/env bash
# Installs with apt the Debian packages that are not installed yet, and
# nothing else: a machine that has them all is not asked to reach the
# archive. Several scripts may call this at once (tools/test.sh runs stages
# side by side): they take turns on a lock, and apt itself waits for a dpkg
# lock held by anyone else.
#
#   tools/install_debs.sh PACKAGE...     e.g. tools/install_debs.sh libgtest-dev clang
set -euo pipefail
missing=()
for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
((${#missing[@]})) || exit 0

exec 9>"${TMPDIR:-/tmp}/varnel-install-debs.lock"
flock 9
# Another caller may have installed them while this one waited.
still=()
for package in "${missing[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || still+=("$package")
done
((${#still[@]})) || exit 0
echo "== installing ${still[*]}"
wait_lock=(-o DPkg::Lock::Timeout=600)
apt-get "${wait_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y -qq "${still[@]}" >/dev/null

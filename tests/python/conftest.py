"""Shared helpers of the Python suite."""

import datetime as dt
import gc
import os
import subprocess
import sys

import pytest
from hypothesis import settings

import _lowlevel

# Examples are judged by their results, never by their time: the suite also
# runs under sanitizers and on loaded machines.
settings.register_profile("varnel", deadline=None)
settings.load_profile("varnel")

# The sanitizers' allocator (preloaded by tools/sanitize_pytest.sh) is not
# fork-safe: a child forked while another thread is inside malloc can wait
# forever on the lock that thread held. Tests that fork while other threads
# work run only without it.
forks_beside_busy_threads = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer allocator is not fork-safe while other threads allocate")

DATE = dt.datetime(2024, 1, 1)
START = dt.datetime(2023, 12, 1)


def demand(attrs=None, quantity=1.0, date=DATE, start_date=START):
    return _lowlevel.UnitaryDemand(date, quantity, start_date, attrs or {})


def run_python(code, env=None, timeout=300):
    """Runs `code` in a fresh interpreter that imports the same _lowlevel."""
    full_env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_lowlevel.__file__))
    full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, full_env.get("PYTHONPATH")]))
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def allocated_blocks_growth(fn, minus=None, below=20, rounds=10, repeat=300):
    """Growth of the interpreter's allocated blocks over `repeat` calls of
    `fn`, less that of `minus` over as many calls measured beside it: the
    first of up to `rounds` rounds to grow by less than `below`, else the
    smallest. A leak of a block per call grows every round by `repeat`;
    caches and free lists that fill as the process warms up grow only some
    rounds, by a few dozen blocks, and settle.

    Objects alive before are frozen out of the collections, which would
    otherwise walk the whole heap of the suite every round."""
    def growth(f):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(repeat):
            f()
        gc.collect()
        return sys.getallocatedblocks() - before

    gc.collect()
    gc.freeze()
    try:
        for f in filter(None, (fn, minus)):
            for _ in range(repeat):
                f()
        smallest = None
        for _ in range(rounds):
            grown = growth(fn) - (growth(minus) if minus else 0)
            smallest = grown if smallest is None else min(smallest, grown)
            if smallest < below:
                break
        return smallest
    finally:
        gc.unfreeze()


@pytest.fixture
def program():
    return _lowlevel.Program()

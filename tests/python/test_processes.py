"""Processes and threads: execute_many in children that multiprocessing
starts by fork, forkserver and spawn after the parent used the worker pool,
and a bounded stress of Python threads sharing programs."""

import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _lowlevel
from _lowlevel import Program
from conftest import demand, forks_beside_busy_threads

MARK = object()

CHILD_SCRIPT = textwrap.dedent('''
    import datetime as dt
    import multiprocessing
    import sys
    import threading

    import _lowlevel

    def program():
        p = _lowlevel.Program()
        p.add_getattr_procedure(1, "price")
        p.add_setenv_procedure(2, {"x": 1.5}, 1)
        p.add_varname_procedure(3, "x", 0)
        p.add_setenv_procedure(4, {"x": 2}, 3)
        p.add_identity_procedure(5, 2)
        return p

    def demands(n):
        day = dt.datetime(2024, 1, 1)
        return [_lowlevel.UnitaryDemand(day, 1.0, day, {"price": i * 0.25} if i % 7 else {})
                for i in range(n)]

    PROGRAM = None

    def price(n):
        # In a forked child PROGRAM is the parent's object; elsewhere it is None.
        p = PROGRAM if PROGRAM is not None else program()
        return p.execute_many(demands(n), None)

    def main(method):
        global PROGRAM
        PROGRAM = program()
        expected = [None if i % 7 == 0 else i * 0.25 for i in range(3000)]
        assert PROGRAM.execute_many(demands(3000), None) == expected  # the pool is running now
        busy = threading.Event()
        stop = threading.Event()

        def keep_the_pool_busy():
            while not stop.is_set():
                PROGRAM.execute_many(demands(2000), None)
                busy.set()

        worker = threading.Thread(target=keep_the_pool_busy)
        worker.start()
        busy.wait()
        try:
            ctx = multiprocessing.get_context(method)
            with ctx.Pool(2) as pool:
                results = pool.map(price, [3000, 1, 0, 2500])
            child = ctx.Process(target=price, args=(100,))
            child.start()
            child.join(120)
            assert child.exitcode == 0, child.exitcode
        finally:
            stop.set()
            worker.join()
        assert results == [expected, expected[:1], [], expected[:2500]]
        print("ok", method)

    if __name__ == "__main__":
        main(sys.argv[1])
''')


def run_script(directory, text, *args):
    """Runs `text` as a script file (multiprocessing's spawn needs one) in a
    fresh interpreter that imports the same _lowlevel; returns its output."""
    script = directory / "script.py"
    script.write_text(text)
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_lowlevel.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, str(script), *args], env=env, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.parametrize("method", [pytest.param("fork", marks=forks_beside_busy_threads), "forkserver", "spawn"])
def test_execute_many_in_children_after_the_parent_used_the_pool(method, tmp_path):
    assert run_script(tmp_path, CHILD_SCRIPT, method) == f"ok {method}"


# --- threads ---------------------------------------------------------------

STRESS_SECONDS = 3.0
DEMANDS = [demand({"price": i * 0.5, "size": i % 5}, quantity=i % 13) for i in range(400)]
EXPECTED = [i * 0.5 for i in range(400)]


def neutral_builders(p):
    """Builders that register a procedure with the same result as procedure 1,
    so the entry point may move while every result stays checkable."""
    return [
        lambda i: p.add_identity_procedure(i, 1),
        lambda i: p.add_setenv_procedure(i, {"unused": 1}, 1),
        lambda i: p.add_setfallback_procedure(i, {"price": 3}, 1),
        lambda i: p.add_round_procedure(i, 6, "HALF-UP", 1),
        lambda i: p.add_branching_procedure_with_quantity_pred(i, [(None, 5, 1)], 1, True),
        lambda i: p.add_formula_procedure(i, "#1 * 1", [1]),
    ]


def test_threads_sharing_programs():
    programs = []
    for _ in range(2):
        p = Program()
        p.add_getattr_procedure(1, "price")
        programs.append(p)
    deadline = time.monotonic() + STRESS_SECONDS
    errors = []
    added = {id(p): [] for p in programs}
    refused = {id(p): [] for p in programs}

    def check(results, lo, hi):
        if results != EXPECTED[lo:hi]:
            errors.append(("wrong results", lo, hi))

    def guarded(work):
        def run(seed):
            rng = random.Random(seed)
            while time.monotonic() < deadline:
                try:
                    work(rng)
                except Exception as e:  # noqa: BLE001 - every exception is a finding here
                    errors.append(repr(e))
        return run

    @guarded
    def executor(rng):
        p = rng.choice(programs)
        lo = rng.randrange(len(DEMANDS))
        hi = rng.choice([lo, lo + 1, len(DEMANDS)])
        if rng.random() < 0.3:
            check([p.execute(d, MARK) for d in DEMANDS[lo:hi]], lo, hi)
        else:
            repeat = rng.choice([1, 1, 20])
            results = p.execute_many(DEMANDS[lo:hi] * repeat, MARK)
            check(results[:hi - lo], lo, hi)
            if results != results[:hi - lo] * repeat:
                errors.append(("repeated demands differ", lo, hi))

    @guarded
    def copier(rng):
        c = rng.choice(programs).copy()
        c.add_identity_procedure(999_999, c.procedure_index)
        check(c.execute_many(DEMANDS, MARK), 0, len(DEMANDS))

    def adder(seed, first_index):
        rng = random.Random(seed)
        index = first_index
        while time.monotonic() < deadline:
            p = rng.choice(programs)
            try:
                rng.choice(neutral_builders(p))(index)
                added[id(p)].append(index)
            except RuntimeError as e:
                if str(e) != "Already borrowed":
                    errors.append(repr(e))
                refused[id(p)].append(index)
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
            index += 1
            time.sleep(0.0005)

    threads = [threading.Thread(target=executor, args=(s,)) for s in range(3)]
    threads.append(threading.Thread(target=copier, args=(10,)))
    threads += [threading.Thread(target=adder, args=(20 + s, 10_000 * (s + 1))) for s in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert any(added.values())

    for p in programs:
        assert p.execute_many(DEMANDS, MARK) == EXPECTED
        if added[id(p)]:
            assert p.procedure_index in added[id(p)]
        for i in added[id(p)]:
            with pytest.raises(ValueError, match="Duplicated procedure index"):
                p.add_constant_procedure(i, 0)
        for i in refused[id(p)]:
            p.add_constant_procedure(i, 0)  # a refused call registered nothing


SMALL_STACK_SCRIPT = textwrap.dedent('''
    import datetime as dt
    import threading

    import _lowlevel

    p = _lowlevel.Program()
    p.add_constant_procedure(0, 1.5)
    p.add_identity_procedure(1, 0)
    shallow = p.copy()
    for i in range(2, 12_000):
        p.add_identity_procedure(i, i - 1)
    day = dt.datetime(2024, 1, 1)
    d = _lowlevel.UnitaryDemand(day, 1.0, day, {})
    marker = object()
    results = []

    def run():
        results.append(shallow.execute(d, marker))
        results.append(p.execute(d, marker) is marker)
        results.append(p.execute_many([d] * 50, marker) == [marker] * 50)

    for size in (8 << 20, 1 << 20, 256 << 10):
        threading.stack_size(size)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    print(results)
''')


def test_deep_programs_on_threads_with_small_stacks(tmp_path):
    """Execution measures the stack of the thread it runs on: a chain of
    12,000 procedures ends in the marker, not in a stack overflow, on a
    thread made after threading.stack_size(256 KiB)."""
    assert run_script(tmp_path, SMALL_STACK_SCRIPT) == str([1.5, True, True] * 3)


SMALL_STACK_BULK_SCRIPT = textwrap.dedent('''
    import datetime as dt
    import os
    import threading

    os.environ["VARNEL_NUM_THREADS"] = "2"
    import _lowlevel

    p = _lowlevel.Program()
    p.add_constant_procedure(0, 1.5)
    for i in range(1, 9_000):  # each level a step of its own (identities cost no stack)
        p.add_ceil_procedure(i, i - 1)
    day = dt.datetime(2024, 1, 1)
    d = _lowlevel.UnitaryDemand(day, 1.0, day, {})
    marker = object()
    on_main = p.execute(d, marker)
    seen = {}

    def run():
        seen["execute"] = p.execute(d, marker)
        seen["execute_many"] = p.execute_many([d] * 400, marker)

    threading.stack_size(256 << 10)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    print(seen["execute"] is marker, seen["execute_many"] == [on_main] * 400, on_main is marker)
''')


def test_bulk_prices_from_a_small_stack_thread_match_the_main_thread(tmp_path):
    """A thread whose stack cannot hold a 9,000-deep chain gets the marker
    from execute, but execute_many leaves its demands to the workers: every
    price is the one the main thread computes, whichever thread priced it."""
    small_execute_is_marker, bulk_matches_main, _ = run_script(tmp_path, SMALL_STACK_BULK_SCRIPT).split()
    assert small_execute_is_marker == "True"
    assert bulk_matches_main == "True"


FORK_DURING_USE_SCRIPT = textwrap.dedent('''
    import datetime as dt
    import os
    import signal
    import threading
    import time

    import _lowlevel

    day = dt.datetime(2024, 1, 1)
    d = _lowlevel.UnitaryDemand(day, 1.0, day, {})

    def in_child(check):
        """Runs check() in a forked child and returns what it printed."""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.alarm(60)  # a child that hangs dies instead of hanging the test
            try:
                text = repr(check())
            except BaseException as e:
                text = "child failed: " + repr(e)
            os.write(w, text.encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            out = f.read()
        os.waitpid(pid, 0)
        return out

    def outcome(call):
        try:
            call()
            return "ok"
        except RuntimeError as e:
            return str(e)

    # Another thread is inside execute_many when the process forks: in the
    # child that use has ended with the thread, so the program takes additions.
    busy = _lowlevel.Program()
    busy.add_constant_procedure(0, 1.5)
    for i in range(1, 100):
        busy.add_identity_procedure(i, i - 1)
    batch = [d] * 300_000
    busy.execute_many(batch[:100], None)  # the pool's workers are up before the fork
    t = threading.Thread(target=busy.execute_many, args=(batch, None))
    t.start()
    time.sleep(0.05)  # the thread releases the interpreter lock only to evaluate
    during = in_child(lambda: (busy.execute(d, None), outcome(lambda: busy.add_constant_procedure(500, 1))))
    t.join()

    # The forking thread itself is inside an addition: in the child that use
    # still holds until the addition returns.
    class Forks:
        def __init__(self, program):
            self.program = program
        def __float__(self):
            self.seen = in_child(self.in_child)
            return 2.0
        def in_child(self):
            inside = outcome(lambda: self.program.add_constant_procedure(7, 1))
            return inside, outcome(lambda: self.program.procedure_index)

    own = _lowlevel.Program()
    forks = Forks(own)
    own.add_constant_procedure(1, forks)
    print(during, forks.seen, own.execute(d, None), sep="|")
''')


@forks_beside_busy_threads
def test_fork_ends_the_uses_of_threads_that_do_not_exist_in_the_child(tmp_path):
    """A child forked while another thread ran execute_many can still add to
    that program; a use held by the forking thread itself still holds."""
    during, seen, price = run_script(tmp_path, FORK_DURING_USE_SCRIPT).split("|")
    assert during == "(1.5, 'ok')"
    assert seen == "('Already borrowed', 'Already mutably borrowed')"
    assert price == "2.0"


FORK_WHILE_PRICING_SCRIPT = textwrap.dedent('''
    import datetime as dt, os, signal, sys, threading, time
    import _lowlevel

    program = _lowlevel.Program()
    program.add_getattr_procedure(1, "price")
    program.add_identity_procedure(2, 1)
    day = dt.datetime(2024, 1, 1)
    one = [_lowlevel.UnitaryDemand(day, 1.0, day, {"price": 1.0})]
    program.execute_many(one, None)
    stop = threading.Event()

    def price_small_batches():
        # Short calls, so that forks often land while this thread is inside one.
        while not stop.is_set():
            program.execute_many(one, None)

    thread = threading.Thread(target=price_small_batches)
    thread.start()
    stuck = 0
    try:
        for _ in range(int(sys.argv[1])):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if program.execute_many(one * 3, None) == [1.0] * 3 else 1)
            deadline = time.monotonic() + 20
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.001)
            if done[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                stuck += 1
            elif done[1] != 0:
                print("child failed", done[1])
    finally:
        stop.set()
        thread.join()
    print("stuck", stuck)
''')


@forks_beside_busy_threads
def test_children_forked_while_another_thread_prices_can_price(tmp_path):
    """Many forks, each while another thread is likely inside execute_many:
    no child may wait on a lock that the other thread held at the fork."""
    assert run_script(tmp_path, FORK_WHILE_PRICING_SCRIPT, "300") == "stuck 0"

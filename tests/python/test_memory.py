"""Running out of memory: every call that allocates in native code ends in
MemoryError when the allocation fails, and leaves the objects it used as they
were, so the process goes on pricing correctly.

The calls run in a child process under an address-space limit set just above
what the child has mapped, raised a mebibyte at a time until the call
succeeds: each call fails at several points before that, in the
interpreter's allocations and in the native ones."""

import os
import textwrap

import pytest

from conftest import run_python

CHILD = textwrap.dedent('''
    import datetime as dt
    import mmap
    import resource

    import _lowlevel as ll

    DAY = dt.datetime(2024, 1, 1)
    BIG = "x" * (4 << 20)              # a native copy of it needs 4 MiB
    NEW_NAME = "z" * (4 << 20)         # interned by the first call that succeeds with it
    FORMULA = "+".join(["1"] * (1 << 15))
    ENTRY = 4

    def build_program():
        p = ll.Program()
        p.add_getattr_procedure(1, "price")
        row = ll.MatrixRow()
        row.add_condition_attr_is("brand", "a")
        row.add_variable("rate", 0.5)
        matrix = ll.MatrixProcedure()
        matrix.add_row(row, "rate * 2")
        matrix.add_row(ll.MatrixRow(), 1.0)
        p.add_matrix_procedure(2, matrix)
        p.add_formula_procedure(3, "#1 * #2 + 1", [1, 2])
        p.add_round_procedure(ENTRY, 2, "HALF-UP", 3)
        return p, matrix

    PROGRAM, MATRIX = build_program()
    DEMANDS = [ll.UnitaryDemand(DAY, i % 7, DAY, {"price": i * 0.25, "brand": "ab"[i % 2]}) for i in range(200)]
    EXPECTED = PROGRAM.execute_many(DEMANDS, None)  # starts the worker pool before any limit
    assert EXPECTED == [PROGRAM.execute(d, None) for d in DEMANDS] and None not in EXPECTED
    MANY = DEMANDS * 500

    # a + (a + (a + ...)): pricing holds 200,000 values at once, on a value
    # stack each thread grows when it first needs it (and keeps).
    DEEP = ll.Program()
    DEEP.add_formula_procedure(1, "a+(" * 200_000 + "a" + ")" * 200_000, [])
    NO_ATTRIBUTES = [ll.UnitaryDemand(DAY, 1, DAY, {}) for _ in range(16)]

    indices = iter(range(100, 10**9))
    row = ll.MatrixRow()

    CALLS = {
        "demand": lambda: ll.UnitaryDemand(DAY, 1, DAY, {"s": BIG, "price": 1}),
        "replace_attr": lambda: DEMANDS[0].replace_attr("s", BIG),
        "external object": lambda: ll.ExternalObject(BIG, 1),
        "reference string": lambda: ll.ExternalObject.from_reference_string(BIG + ", 1"),
        "program with capacity": lambda: ll.Program(1 << 16),
        "matrix row": lambda: row.add_condition_attr_is("s", BIG),
        "matrix add_row": lambda: MATRIX.add_row(row, FORMULA),
        "getattr procedure": lambda: PROGRAM.add_getattr_procedure(next(indices), BIG),
        "formula procedure": lambda: PROGRAM.add_formula_procedure(next(indices), FORMULA, [1]),
        "setenv procedure": lambda: PROGRAM.add_setenv_procedure(next(indices), {NEW_NAME: 1}, ENTRY),
        "matrix procedure": lambda: PROGRAM.add_matrix_procedure(next(indices), MATRIX),
        "copy": PROGRAM.copy,  # of a program that holds the calls above
        "execute_many": lambda: PROGRAM.execute_many(MANY, None),
        # The calling thread's stack first, so that then only workers grow theirs.
        "execute": lambda: DEEP.execute(NO_ATTRIBUTES[0], None),
        "execute_many in workers": lambda: DEEP.execute_many(NO_ATTRIBUTES, None),
    }

    STEP = 256 << 10
    STEPS = 1024
    _, HARD = resource.getrlimit(resource.RLIMIT_AS)
    UNLIMITED = (HARD, HARD)
    PAGE = mmap.PAGESIZE

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * PAGE

    def attempt(call, headroom):
        """Whether `call` succeeds with `headroom` bytes of address space to spare."""
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom, HARD))
        try:
            call()
            return True
        except MemoryError:
            return False
        finally:
            resource.setrlimit(resource.RLIMIT_AS, UNLIMITED)

    def still_prices():
        assert PROGRAM.execute_many(DEMANDS, None) == EXPECTED
        assert [PROGRAM.execute(d, None) for d in DEMANDS[:20]] == EXPECTED[:20]

    for name, call in CALLS.items():
        failures = 0
        for step in range(STEPS):
            entry = PROGRAM.procedure_index
            succeeded = attempt(call, step * STEP)
            if not succeeded:
                assert PROGRAM.procedure_index == entry, name  # a failed call changes nothing
            elif PROGRAM.procedure_index != entry:
                PROGRAM.add_identity_procedure(next(indices), ENTRY)  # back to the same prices
            still_prices()
            if succeeded:
                break
            failures += 1
        else:
            raise AssertionError(f"{name}: still failing with {STEPS * STEP >> 20} MiB to spare")
        assert failures > 0, f"{name}: never ran out of memory"
        print(name, failures)

    # The objects the calls used still build and price.
    row.add_variable("rate", 3)
    MATRIX.add_row(row, "rate")
    PROGRAM.add_matrix_procedure(next(indices), MATRIX)
    assert PROGRAM.execute(DEMANDS[0], None) == 1.0
    assert DEEP.execute_many(NO_ATTRIBUTES, "none") == ["none"] * len(NO_ATTRIBUTES)
    print("ok")
''')


# The sanitizers' allocator ends the process when operator new fails instead
# of throwing std::bad_alloc.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer allocator aborts on a failed allocation")
def test_every_call_survives_running_out_of_memory():
    # Three threads price, so that workers run out of memory too. glibc's
    # malloc is told to serve every large block from address space of its
    # own (a fixed mmap threshold: no reuse of large blocks freed earlier)
    # and from one arena (no arena made when one runs out, with room reserved
    # for later blocks), so that a call's headroom is what it can allocate.
    env = {"VARNEL_NUM_THREADS": "3", "MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_ARENA_MAX": "1"}
    out = run_python(CHILD, env=env).splitlines()
    assert out[-1] == "ok", out

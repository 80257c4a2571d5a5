"""Program.execute and Program.execute_many."""

import datetime as dt
import math
import threading

import pytest

from _lowlevel import NullDemand, Program, UnitaryDemand
from conftest import demand, forks_beside_busy_threads, run_python

MARK = object()


def constant_program(value):
    p = Program()
    p.add_constant_procedure(1, value)
    return p


def test_documentation():
    assert Program.execute.__text_signature__ == "($self, demand, undefined)"
    assert Program.execute.__doc__ == (
        "Execute the program on a given unitary demand.  The value of `undefined`\n"
        "is any Python object which is passed back when the program returns\n"
        "Undefined.")
    assert Program.execute_many.__text_signature__ == "($self, demands, undefined)"


def test_execute_results():
    assert constant_program(3).execute(demand(), MARK) == 3.0
    assert type(constant_program(3).execute(demand(), MARK)) is float
    assert math.isnan(constant_program(math.nan).execute(demand(), MARK))
    p = Program()
    p.add_undefined_procedure(1, "why")
    assert p.execute(demand(), MARK) is MARK
    assert p.execute(demand=demand(), undefined=None) is None
    p.add_getattr_procedure(2, "missing")
    assert p.execute(demand(), MARK) is MARK


def test_empty_program_gives_the_marker():
    assert Program().execute(demand(), MARK) is MARK
    assert Program().execute_many([demand()], MARK) == [MARK]


@pytest.mark.parametrize("bad", [NullDemand(), None, {"date": 1}])
def test_execute_refuses_other_objects(bad):
    with pytest.raises(TypeError, match="^argument 'demand': "):
        constant_program(1).execute(bad, MARK)


def test_argument_errors():
    p = constant_program(1)
    with pytest.raises(TypeError, match=r"^Program\.execute\(\) missing 1 required positional argument: "
                                        r"'undefined'$"):
        p.execute(demand())
    with pytest.raises(TypeError, match=r"^Program\.execute_many\(\) got an unexpected keyword argument 'x'$"):
        p.execute_many([], None, x=1)


def test_execute_many_matches_execute():
    p = Program()
    p.add_getattr_procedure(1, "x")
    demands = [demand({"x": 1.5}), demand({}), demand({"x": -2})]
    results = p.execute_many(demands, MARK)
    assert results == [1.5, MARK, -2.0] and results[1] is MARK
    assert results == [p.execute(d, MARK) for d in demands]
    same = demand({"x": 4})
    assert p.execute_many([same] * 3, None) == [4.0] * 3
    assert p.execute_many(demands=tuple(demands), undefined=MARK) == results


def test_execute_many_empty_gives_a_new_list():
    p = constant_program(1)
    a, b = p.execute_many([], MARK), p.execute_many([], MARK)
    assert a == [] and a is not b


def test_execute_many_accepts_any_sequence():
    class Demands:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    p = constant_program(2)
    assert p.execute_many(Demands([demand(), demand()]), MARK) == [2.0, 2.0]


@pytest.mark.parametrize("bad", [
    (demand() for _ in range(2)),
    {demand()},
    {"a": demand()},
    "demands",
    None,
    [demand(), NullDemand()],
    [demand(), None],
])
def test_execute_many_refusals(bad):
    with pytest.raises(TypeError, match="^argument 'demands': "):
        constant_program(1).execute_many(bad, MARK)


def test_exceptions_raised_by_the_sequence():
    class Failing:
        def __init__(self, error):
            self.error = error

        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise self.error

    p = constant_program(1)
    with pytest.raises(TypeError, match="^argument 'demands': boom$"):
        p.execute_many(Failing(TypeError("boom")), MARK)
    with pytest.raises(KeyError):
        p.execute_many(Failing(KeyError("boom")), MARK)


def varied_demands(n):
    colours = ["red", "green", "blue", None]
    out = []
    for i in range(n):
        attrs = {"x": (i * 37 % 101) / 7 - 5, "n": i}
        if colours[i % 4]:
            attrs["colour"] = colours[i % 4]
        if i % 5 == 0:
            del attrs["x"]
        out.append(UnitaryDemand(dt.datetime(2024, 1, 1) + dt.timedelta(hours=i), i % 13,
                                 dt.datetime(2023, 1, 1), attrs))
    return out


def varied_program():
    p = Program()
    p.add_getattr_procedure(1, "x")
    p.add_ceil_procedure(2, 1)
    p.add_setenv_procedure(3, {"v": 2}, 2)
    p.add_getattr_procedure(4, "colour")  # a string: not a number, so undefined
    p.add_floor_procedure(5, 3)
    return p


BULK_SCRIPT = """
import datetime as dt, hashlib
from _lowlevel import Program, UnitaryDemand
{helpers}
p = varied_program()
results = p.execute_many(varied_demands(10_000), "U")
print(hashlib.sha256(repr(results).encode()).hexdigest(), results.count("U"))
"""


def test_execute_many_on_10000_demands_equals_a_loop_whatever_the_threads():
    import inspect
    p = varied_program()
    demands = varied_demands(10_000)
    expected = [p.execute(d, "U") for d in demands]
    assert p.execute_many(demands, "U") == expected
    assert 0 < expected.count("U") < len(expected)
    helpers = inspect.getsource(varied_demands) + inspect.getsource(varied_program)
    outputs = {threads: run_python(BULK_SCRIPT.format(helpers=helpers), env={"VARNEL_NUM_THREADS": threads})
               for threads in ("1", "2")}
    import hashlib
    local = hashlib.sha256(repr(expected).encode()).hexdigest()
    assert outputs["1"] == outputs["2"] == f"{local} {expected.count('U')}\n"


def test_demands_outlive_their_list_while_workers_run():
    # Another thread replaces the list's demands while execute_many runs
    # without the interpreter lock. The replaced demands must stay alive:
    # if they were freed, their memory would be reused by the new demands
    # and the results would mix values of two generations.
    p = Program()
    p.add_getattr_procedure(0, "x")
    for i in range(1, 400):
        p.add_identity_procedure(i, i - 1)  # a long chain makes each demand slow

    def generation(k):
        return [UnitaryDemand(dt.datetime(2024, 1, 1), 1, dt.datetime(2024, 1, 1), {"x": float(k)})
                for _ in range(2000)]

    shared = generation(0)
    stop = threading.Event()

    def churn():
        k = 1
        while not stop.is_set():
            shared[:] = generation(k)
            k += 1

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(10):
            results = p.execute_many(shared, None)
            assert len(results) == 2000 and len(set(results)) == 1
    finally:
        stop.set()
        worker.join()


def test_add_is_refused_while_execute_many_runs():
    p = None
    started = threading.Event()
    seen = {}

    class Announcing:
        """A sequence that tells when execute_many is done reading it."""

        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            if i == len(self.items) - 1:
                started.set()
            return self.items[i]

    def during():
        started.wait()
        try:
            p.add_constant_procedure(1000, 1)
            seen["add"] = "accepted"
        except RuntimeError as e:
            seen["add"] = str(e)
        seen["index"] = p.procedure_index
        seen["copy"] = p.copy().procedure_index

    demands = varied_demands(2_000) * 100
    for attempt in range(5):
        p = varied_program()  # fresh: an attempt whose add was accepted changed its program
        started.clear()
        seen.clear()
        other = threading.Thread(target=during)
        other.start()
        p.execute_many(Announcing(demands), None)
        other.join()
        if seen["add"] != "accepted":
            break
        demands = demands * 2  # the pricing ended before the other thread ran: try a longer list
    assert seen == {"add": "Already borrowed", "index": 5, "copy": 5}
    p.add_constant_procedure(1000, 1)
    assert p.procedure_index == 1000


@forks_beside_busy_threads
def test_execute_many_in_a_forked_child():
    out = run_python(
        "import datetime as dt, os\n"
        "from _lowlevel import Program, UnitaryDemand\n"
        "p = Program(); p.add_getattr_procedure(1, 'x')\n"
        "ds = [UnitaryDemand(dt.datetime(2024, 1, 1), 1, dt.datetime(2024, 1, 1), {'x': i}) for i in range(5000)]\n"
        "expected = [float(i) for i in range(5000)]\n"
        "assert p.execute_many(ds, None) == expected\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    ok = p.execute_many(ds, None) == expected and p.execute_many(ds[::-1], None) == expected[::-1]\n"
        "    os._exit(0 if ok else 1)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(os.waitstatus_to_exitcode(status))\n"
        "assert p.execute_many(ds, None) == expected\n"
    )
    assert out == "0\n"

"""Pickling, copying and the saved form (Program.to_bytes / from_bytes):
loaded objects behave as the originals, and the loader refuses bad data with
exact messages."""

import concurrent.futures
import copy
import datetime as dt
import multiprocessing
import pickle
import re
import struct
import threading
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import _lowlevel
from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, NullDemand, Program, UnitaryDemand
from conftest import demand, run_python

MARK = object()

# Every way an object travels or is duplicated.
ROUND_TRIPS = {
    **{f"pickle protocol {n}": (lambda o, n=n: pickle.loads(pickle.dumps(o, n)))
       for n in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "_reconstruct": lambda o: _lowlevel._reconstruct(o.__reduce__()[1][0]),
}
PROGRAM_ROUND_TRIPS = {**ROUND_TRIPS, "from_bytes": lambda p: Program.from_bytes(p.to_bytes())}


def saved(o):
    """The saved bytes of any object of the module."""
    return o.__reduce__()[1][0]


def same(a, b):
    """Results are the same float bit for bit, or both the marker."""
    if a is MARK or b is MARK:
        return a is b
    return struct.pack("<d", a) == struct.pack("<d", b)


# --- random programs -------------------------------------------------------

NAMES = ["a", "b", "size", "colour", "net price", "é", ""]
names = st.sampled_from(NAMES)
numbers = st.floats() | st.integers(-5, 5)
datetimes = st.datetimes().map(lambda d: d.replace(fold=0))
timedeltas = st.timedeltas(min_value=dt.timedelta(days=-24855), max_value=dt.timedelta(days=24855))
references = st.builds(ExternalObject, names, st.integers(0, 2**64 - 1)) | st.tuples(names, st.integers(0, 3))
typed_values = numbers | st.text(max_size=4) | names | timedeltas | datetimes | references


def formulas(substeps):
    atoms = st.integers(0, 100).map(str) | st.sampled_from(["2.5", "x", "a", "'net price'", "size"])
    if substeps:
        atoms |= st.integers(1, 3).map(lambda n: f"#{n}")
    return st.recursive(atoms, lambda inner: st.tuples(inner, st.sampled_from("+-*/"), inner).map(
        lambda t: f"({t[0]} {t[1]} {t[2]})") | inner.map(lambda x: f"-{x}"), max_leaves=5)


ROW_CALLS = {
    "add_condition_demand_date_in_range": (datetimes, datetimes),
    "add_condition_demand_date_is": (datetimes,),
    "add_condition_start_date_in_range": (datetimes, datetimes),
    "add_condition_start_date_is": (datetimes,),
    "add_condition_quantity_in_range": (numbers, numbers),
    "add_condition_quantity_is": (numbers,),
    "add_condition_attr_in_range": (names, typed_values, typed_values),
    "add_condition_attr_is": (names, typed_values),
    "add_variable": (names, numbers),
    "add_default": (names, numbers),
}
row_calls = st.lists(st.sampled_from(sorted(ROW_CALLS)).flatmap(
    lambda m: st.tuples(st.just(m), st.tuples(*ROW_CALLS[m]))), max_size=5)


def make_row(calls):
    row = MatrixRow()
    for method, args in calls:
        getattr(row, method)(*args)
    return row


matrices = st.lists(st.tuples(row_calls, numbers | formulas(substeps=False)), max_size=4)


def make_matrix(rows):
    matrix = MatrixProcedure()
    for calls, code in rows:
        matrix.add_row(make_row(calls), code)
    return matrix


def optional(s):
    return st.none() | s


def branch_shapes(ref):
    return {
        "validity": st.tuples(optional(datetimes), optional(datetimes), ref),
        "execution": st.tuples(optional(datetimes), optional(datetimes), ref),
        "quantity": st.tuples(optional(numbers), optional(numbers), ref),
        "match_attr": st.tuples(names, typed_values, ref),
        "attr_in_range": st.tuples(names, optional(typed_values), optional(typed_values), ref),
    }


def step_arguments(new, ref):
    """The arguments of each builder, given strategies for the index of the
    new procedure and for the indices it refers to."""
    return {
        "add_constant_procedure": st.tuples(new, numbers),
        "add_undefined_procedure": st.tuples(new, optional(st.text(max_size=4))),
        "add_getattr_procedure": st.tuples(new, names),
        "add_varname_procedure": st.tuples(new, names, numbers),
        "add_identity_procedure": st.tuples(new, ref),
        "add_ceil_procedure": st.tuples(new, ref),
        "add_floor_procedure": st.tuples(new, ref),
        "add_round_procedure": st.tuples(new, st.integers(0, 255), st.sampled_from(["UP", "DOWN", "HALF-UP"]), ref),
        "add_setenv_procedure": st.tuples(new, st.dictionaries(names, numbers, max_size=3), ref),
        "add_setfallback_procedure": st.tuples(new, st.dictionaries(names, numbers, max_size=3), ref),
        "add_formula_procedure": st.tuples(new, formulas(substeps=True), st.lists(ref, max_size=3)),
        "add_matrix_procedure": st.tuples(new, matrices.map(make_matrix)),
        **{f"add_branching_procedure_with_{kind}_pred": st.tuples(new, st.lists(branch, max_size=3), optional(ref),
                                                                  st.booleans())
           for kind, branch in branch_shapes(ref).items()},
    }


# The indices of the program being drawn, which a step mostly refers to
# (Built.draw_step sets them). The step strategies read them when drawing,
# so that they are built once: building them anew for every step took most
# of the time of the tests that draw programs.
REFERABLE = []
NEW_INDEX = st.integers(0, 40) | st.just(2**64 - 1)


@st.composite
def ref_indices(draw):
    """An index already added, or one in ten times a new (missing) one."""
    if REFERABLE and draw(st.integers(0, 9)):
        return REFERABLE[draw(st.integers(0, len(REFERABLE) - 1))]
    return draw(NEW_INDEX)


STEP_ARGUMENTS = step_arguments(NEW_INDEX, ref_indices())
METHODS = sorted(STEP_ARGUMENTS)


class Built:
    """A program and the most steps one execution of each index may take,
    so that formulas that name a sub-procedure many times cannot make an
    execution exponential."""

    BUDGET = 5000

    def __init__(self):
        self.program = Program()
        self.cost = {}

    def step_cost(self, method, args):
        of = lambda i: self.cost.get(i, 1)  # noqa: E731
        if method == "add_formula_procedure":
            subs = args[2]
            return 1 + sum(of(subs[int(n) - 1]) for n in re.findall(r"#(\d)", args[1]) if int(n) <= len(subs))
        if method.startswith("add_branching"):
            return 1 + sum(of(b[-1]) for b in args[1]) + (of(args[2]) if args[2] is not None else 0)
        if method in ("add_identity_procedure", "add_ceil_procedure", "add_floor_procedure"):
            return 1 + of(args[1])
        if method in ("add_round_procedure", "add_setenv_procedure", "add_setfallback_procedure"):
            return 1 + of(args[-1])
        return 1 + 10  # a leaf, or a matrix of a few rows

    def apply(self, program, method, args):
        """What the call did: None, or the exception's type and message."""
        try:
            getattr(program, method)(*args)
        except (ValueError, TypeError, OverflowError) as e:
            return type(e), str(e)
        return None

    def add(self, method, args):
        cost = self.step_cost(method, args)
        if cost > self.BUDGET:
            return
        if self.apply(self.program, method, args) is None:
            self.cost[args[0]] = cost


    def draw_step(self, draws):
        """A builder call that mostly refers to procedures already added, and
        sometimes reuses an index or refers to a missing one."""
        REFERABLE[:] = sorted(self.cost)
        method = draws.draw(st.sampled_from(METHODS))
        return method, draws.draw(STEP_ARGUMENTS[method])


demands = st.builds(demand, st.dictionaries(names, typed_values, max_size=4), numbers, datetimes, datetimes)


@settings(max_examples=150)
@given(draws=st.data(), size=st.integers(3, 16), ds=st.lists(demands, min_size=1, max_size=4),
       trip=st.sampled_from(sorted(PROGRAM_ROUND_TRIPS)))
def test_loaded_programs_behave_as_the_originals(draws, size, ds, trip):
    built = Built()
    for _ in range(size):
        built.add(*built.draw_step(draws))
    original = built.program
    loaded = PROGRAM_ROUND_TRIPS[trip](original)
    assert type(loaded) is Program and loaded is not original
    assert loaded.procedure_index == original.procedure_index
    assert loaded.to_bytes() == original.to_bytes()
    loaded_ds = [ROUND_TRIPS[trip](d) if trip in ROUND_TRIPS else d for d in ds]
    assert [saved(d) for d in loaded_ds] == [saved(d) for d in ds]
    for d, e in zip(ds, loaded_ds):
        assert same(loaded.execute(e, MARK), original.execute(d, MARK))
    # Later additions meet the same registry: the same refusals, the same results.
    for _ in range(draws.draw(st.integers(0, 4))):
        method, args = built.draw_step(draws)
        if built.step_cost(method, args) > Built.BUDGET:
            continue
        assert built.apply(loaded, method, args) == built.apply(original, method, args)
    assert loaded.procedure_index == original.procedure_index
    for x, y in zip(original.execute_many(ds, MARK), loaded.execute_many(loaded_ds, MARK)):
        assert same(x, y)


@given(d=demands, trip=st.sampled_from(sorted(ROUND_TRIPS)))
def test_loaded_demands_are_equal(d, trip):
    loaded = ROUND_TRIPS[trip](d)
    assert type(loaded) is UnitaryDemand
    assert saved(loaded) == saved(d)
    assert loaded.date == d.date
    for name in NAMES:
        a, b = loaded.attr(name), d.attr(name)
        assert type(a) is type(b)
        assert repr(a) == repr(b) if isinstance(a, float) else a == b


@given(calls=row_calls, rows=matrices, trip=st.sampled_from(sorted(ROUND_TRIPS)))
def test_loaded_matrix_builders_are_equal_and_independent(calls, rows, trip):
    row, matrix = make_row(calls), make_matrix(rows)
    loaded_row, loaded_matrix = ROUND_TRIPS[trip](row), ROUND_TRIPS[trip](matrix)
    assert saved(loaded_row) == saved(row) and saved(loaded_matrix) == saved(matrix)
    # What the copies become does not reach the originals.
    loaded_row.add_variable("extra", 1)
    loaded_matrix.add_row(loaded_row, 1)
    assert saved(row) == saved(make_row(calls))
    assert saved(matrix) == saved(make_matrix(rows))
    p, q = Program(), Program()
    p.add_matrix_procedure(1, matrix)
    q.add_matrix_procedure(1, ROUND_TRIPS[trip](matrix))
    assert p.to_bytes() == q.to_bytes()


@pytest.mark.parametrize("trip", sorted(ROUND_TRIPS))
def test_simple_objects_round_trip(trip):
    assert type(ROUND_TRIPS[trip](NullDemand())) is NullDemand
    ref = ExternalObject("model.name é", 2**64 - 1)
    assert ROUND_TRIPS[trip](ref) == ref


def test_pickles_name_the_loader_of_the_module():
    assert _lowlevel._reconstruct.__module__ == "_lowlevel"
    assert _lowlevel._reconstruct.__qualname__ == "_reconstruct"
    assert "_reconstruct" not in _lowlevel.__all__
    p = Program()
    p.add_constant_procedure(3, 1.5)
    assert p.__reduce__() == (_lowlevel._reconstruct, (p.to_bytes(),))
    assert b"_lowlevel" in pickle.dumps(p) and b"varnel" not in pickle.dumps(p, 0)


# Saved by format version 1 (the fuzz target's seeds): such data must load in
# every later version, and saves to the same bytes while version 1 is written.
SEEDS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "program_format"
SAVED_BY_VERSION_1 = ["every_kind", "leaks_every_kind", "empty_program", "price_list", "demand", "null_demand",
                      "external_object", "matrix_procedure", "matrix_row"]


@pytest.mark.parametrize("name", SAVED_BY_VERSION_1)
def test_data_saved_by_version_1_loads(name):
    data = (SEEDS / name).read_bytes()
    assert saved(_lowlevel._reconstruct(data)) == data


def test_saved_form_is_compact_and_deterministic():
    p = Program()
    p.add_constant_procedure(1, 2.5)
    p.add_setenv_procedure(2, {"b": 1, "a": 2, "é": 3}, 1)
    q = Program()
    q.add_constant_procedure(1, 2.5)
    q.add_setenv_procedure(2, {"é": 3, "a": 2, "b": 1}, 1)
    assert p.to_bytes() == q.to_bytes()
    assert p.to_bytes() == (b"VRNL\x01\x00\x01" + b"\x02\x02" + b"\x01\x00" + struct.pack("<d", 2.5)
                            + b"\x02\x07\x03" + b"\x01a" + struct.pack("<d", 2) + b"\x01b" + struct.pack("<d", 1)
                            + "\x02é".encode() + struct.pack("<d", 3) + b"\x01")
    assert Program().to_bytes() == b"VRNL\x01\x00\x01\x00\x00"
    assert Program.from_bytes(bytearray(p.to_bytes())).procedure_index == 2
    assert Program.from_bytes(memoryview(p.to_bytes())).procedure_index == 2


def test_an_empty_program_loads_with_entry_zero():
    loaded = Program.from_bytes(Program().to_bytes())
    assert loaded.procedure_index == 0
    assert loaded.execute(demand(), MARK) is MARK
    loaded.add_constant_procedure(0, 1)
    assert loaded.execute(demand(), MARK) == 1.0


# --- the loader's errors ---------------------------------------------------

def uint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def f64(x):
    return struct.pack("<d", x)


def i64(n):
    return struct.pack("<q", n)


def text(b):
    return uint(len(b)) + b


def data(kind, body, version=1):
    return b"VRNL" + struct.pack("<H", version) + bytes([kind]) + body


def program(*procedures, entry=1):
    """Procedures are (index, kind, fields); the count is at byte 7, the entry
    point at byte 8 and the first procedure at byte 9."""
    body = b"".join(uint(i) + bytes([k]) + fields for i, k, fields in procedures)
    return data(1, uint(len(procedures)) + uint(entry) + body)


def formula_error(code):
    with pytest.raises(ValueError) as error:
        Program().add_formula_procedure(1, code, [])
    return str(error.value)


CONSTANT = (1, 0, f64(1))  # 10 bytes
EMPTY_ROW = uint(0) * 3
LOADER_ERRORS = [
    (b"", "truncated data: the magic at byte 0 runs past the end"),
    (b"VRN", "truncated data: the magic at byte 0 runs past the end"),
    (b"VRNX\x01\x00\x01\x00\x00", "not saved varnel data: wrong magic at byte 0"),
    (data(1, b"\x00\x00", version=2), "format version 2 is newer than this module reads (1)"),
    (data(1, b"\x00\x00", version=256), "format version 256 is newer than this module reads (1)"),
    (data(1, b"\x00\x00", version=0), "unknown format version 0"),
    (data(9, b""), "unknown object kind 9 at byte 6"),
    (data(2, i64(0) + f64(1) + i64(0) + uint(0)), "the data at byte 6 holds a UnitaryDemand, not a Program"),
    (data(1, b""), "truncated data: a count at byte 7 runs past the end"),
    (program((1, 0, b"\x00\x00\x00")), "truncated data: a number at byte 11 runs past the end"),
    (program((1, 2, uint(1000) + b"ab")), "length 1000 of a name at byte 11 is larger than the 2 bytes left"),
    (data(1, uint(2**40) + uint(0)), "count 1099511627776 of procedures at byte 7 is more than the 1 bytes left can hold"),
    (program((1, 9, uint(10**6) + b"\x05\x01"), entry=1),
     "count 1000000 of branches at byte 11 is more than the 2 bytes left can hold"),
    (data(1, b"\x80\x00" + uint(0)), "malformed number at byte 7"),
    (data(1, b"\xff" * 10 + b"\x01"), "malformed number at byte 7"),
    (program((1, 99, b"")), "unknown procedure kind 99 at byte 10"),
    (program((1, 9, uint(1) + b"\x07" + uint(1))), "unknown predicate kind 7 at byte 12"),
    (program((1, 9, uint(1) + b"\x04" + text(b"a") + b"\x07" + uint(1))), "unknown value kind 7 at byte 15"),
    (program((1, 13, uint(1) + uint(1) + b"\x09" + b"\x00" * 8)), "unknown condition kind 9 at byte 13"),
    (program((1, 13, uint(1) + EMPTY_ROW + b"\x02" + f64(1))), "unknown matrix result kind 2 at byte 15"),
    (program(CONSTANT, (2, 4, b"\x02\x03" + uint(1)), entry=2), "unknown rounding method 3 at byte 22"),
    (program((1, 1, b"\x02")), "invalid flag 2 at byte 11"),
    (program((1, 12, uint(5))), "Missing procedure index 5 at byte 9"),
    (program(CONSTANT, (1, 0, f64(2))), "Duplicated procedure index 1 at byte 19"),
    (program((1, 12, uint(1))), "Missing procedure index 1 at byte 9"),  # no procedure refers to itself
    (program((1, 11, text(b"1 +") + uint(0))), "formula at byte 11 does not parse: " + formula_error("1 +")),
    (program((1, 13, uint(1) + EMPTY_ROW + b"\x01" + text(b"#2"))),
     "matrix row formula at byte 16 refers to sub-procedure 2"),
    (program((1, 2, text(b"\xff"))), "invalid UTF-8 in a name at byte 11"),
    (program((1, 3, text(b"\xed\xa0\x80") + f64(0))), "invalid UTF-8 in a name at byte 11"),  # a surrogate
    (program((1, 11, text(b"'\xc0\xaf'") + uint(0))), "invalid UTF-8 in a formula at byte 11"),  # overlong
    (program((1, 9, uint(1) + b"\x00\x01" + i64(2**62) + b"\x00" + uint(1))), "datetime out of range at byte 14"),
    (program(CONSTANT, entry=7), "entry point 7 at byte 8 is not the last procedure's index 1"),
    (data(1, uint(0) + uint(5)), "entry point 5 at byte 8 is not the last procedure's index 0"),
    (program(CONSTANT) + b"\x00", "unexpected data after the end at byte 19"),
]


@pytest.mark.parametrize("bad, message", LOADER_ERRORS)
def test_loader_errors(bad, message):
    with pytest.raises(ValueError) as error:
        Program.from_bytes(bad)
    assert str(error.value) == message
    if "holds a" not in message:
        with pytest.raises(ValueError) as error:
            _lowlevel._reconstruct(bad)
        assert str(error.value) == message


DEMAND_DATA = i64(0) + f64(1) + i64(0)  # date, quantity, start date: the attributes count is at byte 31


@pytest.mark.parametrize("bad, message", [
    (data(2, DEMAND_DATA + uint(1) + text(b"d") + b"\x02" + i64(2**62)), "duration out of range at byte 35"),
    (data(2, i64(-2**63) + f64(1) + i64(0) + uint(0)), "datetime out of range at byte 7"),
    (data(3, b"\x00"), "unexpected data after the end at byte 7"),
    (data(4, text(b"a")), "truncated data: an id at byte 9 runs past the end"),
    (data(6, uint(0) + uint(1) + text(b"x")),
     "count 1 of environment entries at byte 8 is more than the 2 bytes left can hold"),
    (data(6, uint(0) + uint(1) + text(b"x") + b"\x00" * 7), "truncated data: a number at byte 11 runs past the end"),
])
def test_loader_errors_of_other_objects(bad, message):
    with pytest.raises(ValueError) as error:
        _lowlevel._reconstruct(bad)
    assert str(error.value) == message


def test_loader_argument_errors():
    with pytest.raises(TypeError, match="^argument 'data': a bytes-like object is required, not 'str'$"):
        Program.from_bytes("VRNL")
    with pytest.raises(TypeError, match="^argument 'data': "):
        _lowlevel._reconstruct(None)
    with pytest.raises(TypeError):
        Program.from_bytes()


def every_kind_program():
    p = Program()
    for method, args in [
        ("add_constant_procedure", (1, 2.5)), ("add_undefined_procedure", (2, "why")),
        ("add_getattr_procedure", (3, "size")), ("add_varname_procedure", (4, "x", 1)),
        ("add_round_procedure", (5, 2, "HALF-UP", 1)), ("add_ceil_procedure", (6, 3)), ("add_floor_procedure", (7, 3)),
        ("add_setenv_procedure", (8, {"x": 2}, 4)), ("add_setfallback_procedure", (9, {"x": 3}, 8)),
        ("add_branching_procedure_with_validity_pred", (10, [(dt.datetime(2024, 1, 1), None, 1)], 2, False)),
        ("add_branching_procedure_with_attr_in_range_pred", (11, [("size", 1, ("a", 1), 6)], None, True)),
        ("add_formula_procedure", (12, "#1 + #2 * #3", [10, 11, 9])), ("add_identity_procedure", (13, 12)),
    ]:
        getattr(p, method)(*args)
    row = MatrixRow()
    row.add_condition_attr_is("colour", "red")
    row.add_condition_quantity_in_range(1, 10)
    row.add_default("x", 4)
    m = MatrixProcedure()
    m.add_row(row, "x * 2")
    m.add_row(MatrixRow(), 7)
    p.add_matrix_procedure(14, m)
    p.add_formula_procedure(15, "#1 + #2", [13, 14])
    return p


@settings(max_examples=300)
@given(st.data())
def test_damaged_data_is_refused_or_loads_consistently(draws):
    damaged = bytearray(every_kind_program().to_bytes())
    for _ in range(draws.draw(st.integers(1, 4))):
        at = draws.draw(st.integers(0, len(damaged) - 1))
        damaged[at] = draws.draw(st.integers(0, 255))
    cut = draws.draw(st.integers(0, len(damaged)))
    damaged = bytes(damaged[:cut]) + draws.draw(st.binary(max_size=3))
    try:
        loaded = Program.from_bytes(damaged)
    except ValueError as e:
        assert "at byte" in str(e) or "format version" in str(e)
        return
    assert Program.from_bytes(loaded.to_bytes()).to_bytes() == loaded.to_bytes()
    loaded.execute(demand({"colour": "red", "size": 2}), MARK)


# --- travel between processes ----------------------------------------------

def test_pickles_load_where_only_the_module_is_importable():
    p = every_kind_program()
    d = demand({"colour": "red", "size": 2, "t": ("tag", 3)}, quantity=2)
    expected = p.execute(d, None)
    assert expected == 14.5
    objects = [p, d, NullDemand(), ExternalObject("n", 1), MatrixProcedure(), MatrixRow()]
    blob = pickle.dumps(objects)
    out = run_python(
        "import pickle, sys\n"
        "try:\n"
        "    import varnel\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('varnel is importable here')\n"
        f"p, d, n, e, m, r = pickle.loads({blob!r})\n"
        "print(p.execute(d, None), p.procedure_index, type(n).__name__, e == type(e)('n', 1), type(m).__name__,"
        " type(r).__name__)\n"
        "print(sorted(sys.modules.keys() & {'_lowlevel', 'varnel'}))\n")
    assert out.splitlines() == [f"{expected} 15 NullDemand True MatrixProcedure MatrixRow", "['_lowlevel']"]


def price_chunk(program, chunk):
    return program.execute_many(chunk, None)


def test_a_process_pool_prices_with_a_pickled_program():
    p = every_kind_program()
    ds = [demand({"colour": "red" if i % 2 else "blue", "size": i % 5}, quantity=i % 12) for i in range(200)]
    chunks = [ds[i:i + 50] for i in range(0, len(ds), 50)]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        results = [x for chunk in pool.map(price_chunk, [p] * len(chunks), chunks) for x in chunk]
    assert results == p.execute_many(ds, None)


# --- use discipline --------------------------------------------------------

class Pickling:
    """A number whose conversion pickles the object being changed."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        pickle.dumps(self.target)
        return 1.0


def test_pickling_follows_the_use_discipline():
    p = Program()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.add_constant_procedure(1, Pickling(p))
    row = MatrixRow()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        row.add_variable("x", Pickling(row))
    matrix = MatrixProcedure()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        matrix.add_row(MatrixRow(), Pickling(matrix))
    # A row being read by add_row can be pickled: both uses are shared.
    matrix.add_row(row, Pickling(row))
    assert p.procedure_index == 0 and p.to_bytes() == Program().to_bytes()


def test_a_program_being_executed_can_be_pickled():
    p = every_kind_program()
    ds = [demand({"size": i % 5}) for i in range(20_000)]
    started = threading.Event()
    results = []

    def run():
        started.set()
        results.append(p.execute_many(ds, None))

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    loaded = pickle.loads(pickle.dumps(p))
    thread.join()
    assert loaded.execute_many(ds[:100], None) == results[0][:100]

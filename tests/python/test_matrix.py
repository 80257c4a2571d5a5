"""Price matrices from Python: MatrixRow, MatrixProcedure and
Program.add_matrix_procedure, observed through Program.execute."""

import datetime as dt
import math
import weakref

import pytest

import _lowlevel
from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, NullDemand, Program
from conftest import demand

MARK = object()
JAN = dt.datetime(2024, 1, 1)
FEB = dt.datetime(2024, 2, 1)
TICK = dt.timedelta(microseconds=1)


def row_with(**calls):
    """A MatrixRow filled by calling each named method with its argument tuple."""
    row = MatrixRow()
    for name, args in calls.items():
        getattr(row, name)(*args)
    return row


def matrix_of(*rows):
    """A MatrixProcedure from (row, code) pairs."""
    matrix = MatrixProcedure()
    for row, code in rows:
        matrix.add_row(row, code)
    return matrix


def program_of(matrix, index=1):
    program = Program()
    program.add_matrix_procedure(index, matrix)
    return program


def price(program, attrs=None, **kwargs):
    return program.execute(demand(attrs, **kwargs), MARK)


# -- module registration and documentation ----------------------------------

def test_classes_are_registered_fifth_and_sixth():
    assert _lowlevel.__all__[4:6] == ["MatrixProcedure", "MatrixRow"]
    for cls in (MatrixProcedure, MatrixRow):
        assert cls.__module__ == "varnel"
        assert cls.__text_signature__ == "()"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        obj = cls()
        with pytest.raises(AttributeError):
            obj.foo = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_class_documentation():
    assert MatrixProcedure.__qualname__ == "MatrixProcedure"
    assert MatrixProcedure.__doc__ == (
        "A procedure which computes prices based on a matrix.\n\n"
        "Each row has many conditions, variables, defaults and a result.  All the\n"
        "conditions must match in order to get the result.  The first row for which\n"
        "the demand matches all conditions returns.\n\n"
        "If no row matches, signal a backtrack or return Undefined.\n")
    assert MatrixRow.__doc__ == "The row of conditions, variables and defaults.\n"


METHOD_DOCS = {
    (MatrixRow, "add_condition_demand_date_in_range"): (
        "($self, start, end)",
        "Add a condition checking the demand's date is in the range `start`,\n`end` (excluding `end`)."),
    (MatrixRow, "add_condition_demand_date_is"): (
        "($self, date)",
        "Add a condition checking the demand's date is exactly a given value."),
    (MatrixRow, "add_condition_start_date_in_range"): (
        "($self, start, end)",
        "Add a condition checking the commodities's date are all in the range\n`start`, `end` (excluding `end`)."),
    (MatrixRow, "add_condition_start_date_is"): (
        "($self, date)",
        "Add a condition checking the commodities's date are all the given\nvalue."),
    (MatrixRow, "add_condition_quantity_in_range"): (
        "($self, min, max)",
        "Add a condition checking the requests' quantities are all in the range\n`start`, `end` (excluding `end`)."),
    (MatrixRow, "add_condition_quantity_is"): (
        "($self, quantity)",
        "Add a condition checking the requests' quantities are all the given\nvalue."),
    (MatrixRow, "add_condition_attr_in_range"): (
        "($self, attr, lower, upper)",
        "Add a condition checking that the attribute named `attr` has a value\n"
        "in the range `start`, `end` (excluded) for all the commodities in the\ndemand."),
    (MatrixRow, "add_condition_attr_is"): (
        "($self, attr, value)",
        "Add a condition checking that the attribute named `attr` has the given\n"
        "value for all the commodities in the demand."),
    (MatrixRow, "add_variable"): (
        "($self, variable, value)",
        "Set the value of the given variable.  This overrides the value of the\n"
        "variable.  The scope of this binding is just the row."),
    (MatrixRow, "add_default"): (
        "($self, variable, value)",
        "Set the default value of the given variable.  This doesn't overrides\n"
        "the value of the variable, only sets the default. The scope of this\n"
        "default is just the row."),
    (MatrixProcedure, "add_row"): (
        "(self, row, code)",
        "Add a row to the matrix.\n\n"
        ":param row: The conditions, variables and defaults in a row\n"
        ":type row: `MatrixRow`:class:\n\n"
        ":param code: The result or formula code.  If `code` is a string, it\n"
        "             will be regarded as a formula.  If it is a number, then\n"
        "             it's a direct result.\n"
        ":type code: int | float | str"),
    (Program, "add_matrix_procedure"): ("($self, index, matrix)", "Add a matrix procedure to the program."),
}


@pytest.mark.parametrize("cls, name", METHOD_DOCS, ids=lambda x: getattr(x, "__name__", x))
def test_method_documentation(cls, name):
    signature, body = METHOD_DOCS[cls, name]
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == body


def test_matrix_row_method_order():
    names = [n for n in MatrixRow.__dict__ if not n.startswith("__")]
    assert names == [name for cls, name in METHOD_DOCS if cls is MatrixRow]


# -- conditions -------------------------------------------------------------

# (method, arguments, demand keyword arguments, whether the row holds)
CONDITION_CASES = [
    ("add_condition_quantity_in_range", (1, 10), {"quantity": 1.0}, True),
    ("add_condition_quantity_in_range", (1, 10), {"quantity": 9.5}, True),
    ("add_condition_quantity_in_range", (1, 10), {"quantity": 10.0}, False),
    ("add_condition_quantity_in_range", (1, 10), {"quantity": math.nextafter(1.0, 0)}, False),
    ("add_condition_quantity_in_range", (1, 10), {"quantity": math.nan}, False),
    ("add_condition_quantity_in_range", (5, 5), {"quantity": 5.0}, False),
    ("add_condition_quantity_is", (3,), {"quantity": 3.0000000001}, True),
    ("add_condition_quantity_is", (3,), {"quantity": 3.00000001}, False),
    ("add_condition_quantity_is", (0,), {"quantity": 1e-09}, False),  # exactly the tolerance
    ("add_condition_quantity_is", (0,), {"quantity": -1e-09}, False),
    ("add_condition_quantity_is", (0,), {"quantity": 9.99e-10}, True),
    ("add_condition_quantity_is", (math.nan,), {"quantity": math.nan}, False),
    ("add_condition_demand_date_in_range", (JAN, FEB), {"date": JAN}, True),
    ("add_condition_demand_date_in_range", (JAN, FEB), {"date": dt.datetime(2024, 1, 31, 23, 59)}, True),
    ("add_condition_demand_date_in_range", (JAN, FEB), {"date": FEB - TICK}, True),
    ("add_condition_demand_date_in_range", (JAN, FEB), {"date": FEB}, False),
    ("add_condition_demand_date_in_range", (JAN, FEB), {"date": JAN - TICK}, False),
    ("add_condition_demand_date_in_range", (JAN, FEB), {"date": FEB, "start_date": JAN}, False),
    ("add_condition_demand_date_in_range", (FEB, JAN), {"date": JAN}, False),
    ("add_condition_demand_date_is", (JAN,), {"date": JAN}, True),
    ("add_condition_demand_date_is", (JAN,), {"date": JAN + TICK}, False),
    ("add_condition_demand_date_is", (JAN,), {"date": FEB, "start_date": JAN}, False),
    ("add_condition_start_date_in_range", (JAN, FEB), {"start_date": dt.datetime(2024, 1, 31, 23, 59)}, True),
    ("add_condition_start_date_in_range", (JAN, FEB), {"start_date": FEB}, False),
    ("add_condition_start_date_in_range", (JAN, FEB), {"start_date": FEB, "date": JAN}, False),
    ("add_condition_start_date_is", (JAN,), {"start_date": JAN, "date": FEB}, True),
    ("add_condition_start_date_is", (JAN,), {"start_date": JAN - TICK}, False),
    ("add_condition_attr_is", ("colour", "red"), {"colour": "red"}, True),
    ("add_condition_attr_is", ("colour", "red"), {"colour": "blue"}, False),
    ("add_condition_attr_is", ("colour", "red"), {"size": "red"}, False),
    ("add_condition_attr_is", ("colour", "red"), {}, False),
    ("add_condition_attr_is", ("n", 1), {"n": 1.0}, True),
    ("add_condition_attr_is", ("n", 1), {"n": "1"}, False),
    ("add_condition_attr_is", ("n", 0.0), {"n": -0.0}, True),
    ("add_condition_attr_is", ("n", math.nan), {"n": 5}, True),  # an unordered comparison counts as equal
    ("add_condition_attr_is", ("p", ("product", 7)), {"p": ExternalObject("product", 7)}, True),
    ("add_condition_attr_is", ("p", ExternalObject("product", 7)), {"p": ("product", 8)}, False),
    ("add_condition_attr_is", ("d", dt.timedelta(days=1)), {"d": dt.timedelta(hours=24)}, True),
    ("add_condition_attr_is", ("when", JAN), {"when": JAN}, True),
    ("add_condition_attr_in_range", ("size", 1, 10), {"size": 1}, True),
    ("add_condition_attr_in_range", ("size", 1, 10), {"size": 9.99}, True),
    ("add_condition_attr_in_range", ("size", 1, 10), {"size": 10}, False),
    ("add_condition_attr_in_range", ("size", 1, 10), {"size": 0.5}, False),
    ("add_condition_attr_in_range", ("size", 1, 10), {"size": "5"}, False),
    ("add_condition_attr_in_range", ("size", 1, 10), {}, False),
    ("add_condition_attr_in_range", ("size", 1, "a"), {"size": 1e300}, True),  # numbers order before strings
    ("add_condition_attr_in_range", ("size", 1, "a"), {"size": "A"}, True),
    ("add_condition_attr_in_range", ("size", 1, "a"), {"size": "a"}, False),
    ("add_condition_attr_in_range", ("size", "b", "d"), {"size": "c"}, True),
    ("add_condition_attr_in_range", ("when", JAN, FEB), {"when": FEB - TICK}, True),
    ("add_condition_attr_in_range", ("when", JAN, FEB), {"when": FEB}, False),
]


@pytest.mark.parametrize("method, args, demand_kwargs, holds", CONDITION_CASES)
def test_condition_boundaries(method, args, demand_kwargs, holds):
    program = program_of(matrix_of((row_with(**{method: args}), 1)))
    if method.startswith("add_condition_attr"):
        demand_kwargs = {"attrs": demand_kwargs}
    assert price(program, **demand_kwargs) == (1.0 if holds else MARK)


def test_all_conditions_of_a_row_must_hold():
    row = row_with(add_condition_quantity_in_range=(1, 10), add_condition_attr_is=("colour", "red"))
    program = program_of(matrix_of((row, 1)))
    assert price(program, {"colour": "red"}, quantity=2.0) == 1.0
    assert price(program, {"colour": "red"}, quantity=20.0) is MARK
    assert price(program, {"colour": "blue"}, quantity=2.0) is MARK


# -- row selection ----------------------------------------------------------

def test_first_holding_row_decides():
    matrix = matrix_of(
        (row_with(add_condition_attr_is=("colour", "red"), add_condition_quantity_in_range=(0, 5)), 1),
        (row_with(add_condition_quantity_in_range=(0, 100)), 2),
        (row_with(add_condition_attr_is=("colour", "red")), 3),
        (MatrixRow(), 4),
    )
    program = program_of(matrix)
    cases = [("red", 1.0, 1.0), ("red", 50.0, 2.0), ("red", 500.0, 3.0), ("blue", 50.0, 2.0), ("blue", 500.0, 4.0)]
    for colour, quantity, expected in cases:
        assert price(program, {"colour": colour}, quantity=quantity) == expected, (colour, quantity)
    assert price(program, {}, quantity=500.0) == 4.0


def test_matrix_without_rows_or_match_is_undefined():
    assert price(program_of(MatrixProcedure())) is MARK
    program = program_of(matrix_of((row_with(add_condition_quantity_is=(2,)), 1)))
    assert program.execute_many([demand(quantity=2.0), demand(quantity=3.0)], MARK) == [1.0, MARK]


def test_literal_results():
    class Index:
        def __index__(self):
            return 4

    class Float:
        def __float__(self):
            return 2.5

    for code, expected in [(7, 7.0), (True, 1.0), (-0.5, -0.5), (Index(), 4.0), (Float(), 2.5), (2**70, 2.0**70)]:
        assert price(program_of(matrix_of((MatrixRow(), code)))) == expected


def test_literal_result_ignores_variables_and_defaults():
    row = row_with(add_variable=("x", 2), add_default=("y", 3))
    assert price(program_of(matrix_of((row, 7)))) == 7.0


def test_formula_result_and_str_subclass():
    class Code(str):
        pass

    assert price(program_of(matrix_of((row_with(add_variable=("x", 2)), "x * 3 + 1")))) == 7.0
    assert price(program_of(matrix_of((row_with(add_variable=("x", 2)), Code("x - 5"))))) == -3.0


def test_undefined_formula_result_does_not_fall_through():
    program = program_of(matrix_of((MatrixRow(), "missing * 2"), (MatrixRow(), 5)))
    assert price(program) is MARK


# -- variables, defaults and the environment -------------------------------

def _under_env(matrix, env):
    program = program_of(matrix)
    program.add_setenv_procedure(2, env, 1)
    return program


@pytest.mark.parametrize("calls, env, expected", [
    ([("add_variable", "x", 2)], {}, 20.0),
    ([("add_variable", "x", 2)], {"x": 5}, 20.0),  # the row's variable overrides the environment
    ([("add_default", "x", 2)], {"x": 5}, 50.0),  # a default only fills a gap
    ([("add_default", "x", 2)], {}, 20.0),
    ([("add_default", "x", 2)], {"y": 5}, 20.0),
    ([("add_variable", "x", 1), ("add_variable", "x", 3)], {}, 30.0),
    ([("add_default", "x", 1), ("add_default", "x", 3)], {}, 30.0),
    ([("add_variable", "x", 4), ("add_default", "x", 1)], {"x": 5}, 40.0),
    ([], {"x": 5}, 50.0),
    ([], {}, MARK),
])
def test_variable_precedence(calls, env, expected):
    row = MatrixRow()
    for name, *args in calls:
        getattr(row, name)(*args)
    assert price(_under_env(matrix_of((row, "x * 10")), env)) == expected


def test_cell_interleaving_does_not_matter():
    first = MatrixRow()
    first.add_variable("x", 2)
    first.add_condition_quantity_in_range(1, 10)
    first.add_default("y", 3)
    second = MatrixRow()
    second.add_default("y", 3)
    second.add_condition_quantity_in_range(1, 10)
    second.add_variable("x", 2)
    for row in (first, second):
        program = program_of(matrix_of((row, "x * y")))
        assert price(program, quantity=5.0) == 6.0
        assert price(program, quantity=50.0) is MARK


def test_row_bindings_stay_in_their_row():
    matrix = matrix_of(
        (row_with(add_condition_quantity_is=(1,), add_variable=("x", 2)), "x"),
        (MatrixRow(), "x"),
    )
    program = _under_env(matrix, {"x": 9})
    assert price(program, quantity=1.0) == 2.0
    assert price(program, quantity=2.0) == 9.0


# -- copies -----------------------------------------------------------------

def test_add_row_copies_the_row():
    row = MatrixRow()
    matrix = MatrixProcedure()
    matrix.add_row(row, 1)
    row.add_condition_quantity_is(5)
    matrix.add_row(row, 2)
    row.add_variable("x", 1)  # after the last add_row: reaches nothing
    program = program_of(matrix)
    assert price(program, quantity=5.0) == 1.0  # the first row has no condition
    second_only = program_of(matrix_of((row, "x")))
    assert price(second_only, quantity=5.0) == 1.0


def test_add_matrix_procedure_captures_the_rows_of_the_moment():
    matrix = matrix_of((row_with(add_condition_quantity_is=(1,)), 1))
    program = Program()
    program.add_matrix_procedure(1, matrix)
    matrix.add_row(MatrixRow(), 2)
    program.add_matrix_procedure(2, matrix)
    other = Program()
    other.add_matrix_procedure(index=7, matrix=matrix)
    del matrix
    program.add_identity_procedure(3, 1)
    assert price(program, quantity=4.0) is MARK
    program.add_identity_procedure(4, 2)
    assert price(program, quantity=4.0) == 2.0
    assert price(other, quantity=4.0) == 2.0 and other.procedure_index == 7


# -- backtracking through branching builders --------------------------------

def _branching(program, index, branches, backtrack):
    program.add_branching_procedure_with_quantity_pred(index, [(None, None, b) for b in branches], None, backtrack)


def test_matrix_without_match_backtracks_to_the_next_branch():
    program = program_of(matrix_of((row_with(add_condition_quantity_is=(1,)), 1)))
    program.add_constant_procedure(2, 5)
    _branching(program, 3, [1, 2], True)
    assert price(program, quantity=1.0) == 1.0
    assert price(program, quantity=2.0) == 5.0
    _branching(program, 4, [1, 2], False)  # without backtracking the branch commits
    assert price(program, quantity=2.0) is MARK


def test_backtracking_signal_crosses_other_procedures():
    program = program_of(MatrixProcedure())
    program.add_setenv_procedure(2, {"x": 1}, 1)
    _branching(program, 3, [2], False)
    program.add_constant_procedure(4, 6)
    _branching(program, 5, [3, 4], True)
    assert price(program) == 6.0


def test_nested_backtracking_exhaustion_and_undefined_rows():
    program = program_of(MatrixProcedure())
    _branching(program, 2, [1], True)  # inner: exhausted, signals the outer one
    program.add_constant_procedure(3, 8)
    _branching(program, 4, [2, 3], True)
    assert price(program) == 8.0
    # an undefined row result is a result, not a reason to backtrack
    program.add_matrix_procedure(5, matrix_of((MatrixRow(), "missing")))
    _branching(program, 6, [5, 3], True)
    assert price(program) is MARK
    _branching(program, 7, [1], True)  # outermost and exhausted
    assert price(program) is MARK


# -- bad input --------------------------------------------------------------

AWARE = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
FOLDED = dt.datetime(2024, 3, 31, 2, 30, fold=1)


def prefix(name):
    return f"^argument '{name}': "


# (method, arguments, exception, message pattern)
ROW_FAILURES = [
    ("add_condition_demand_date_in_range", (dt.date(2024, 1, 1), FEB), TypeError, prefix("start")),
    ("add_condition_demand_date_in_range", (JAN, None), TypeError, prefix("end")),
    ("add_condition_demand_date_in_range", (AWARE, FEB), ValueError, "^Cannot pass a tz-aware datetime$"),
    ("add_condition_demand_date_is", (None,), TypeError, prefix("date")),
    ("add_condition_demand_date_is", (FOLDED,), ValueError, "^Cannot pass a folded datetime$"),
    ("add_condition_start_date_in_range", (None, FEB), TypeError, prefix("start")),
    ("add_condition_start_date_in_range", (JAN, "2024-02-01"), TypeError, prefix("end")),
    ("add_condition_start_date_is", (1,), TypeError, prefix("date")),
    ("add_condition_quantity_in_range", ("1", 2), TypeError, prefix("min")),
    ("add_condition_quantity_in_range", (1, None), TypeError, prefix("max")),
    ("add_condition_quantity_is", (None,), TypeError, prefix("quantity")),
    ("add_condition_attr_in_range", (5, 1, 2), TypeError, prefix("attr")),
    ("add_condition_attr_in_range", ("a", None, 2), TypeError,
     prefix("lower") + "Invalid type as typed value in programs 'NoneType'$"),
    ("add_condition_attr_in_range", ("a", 1, [2]), TypeError,
     prefix("upper") + "Invalid type as typed value in programs 'list'$"),
    ("add_condition_attr_in_range", ("a", ("x", 1, 2), 3), ValueError, "^Expected a tuple with exactly two items$"),
    ("add_condition_attr_is", (b"a", 1), TypeError, prefix("attr")),
    ("add_condition_attr_is", ("a", None), TypeError,
     prefix("value") + "Invalid type as typed value in programs 'NoneType'$"),
    ("add_condition_attr_is", ("a", dt.date(2024, 1, 1)), TypeError, prefix("value") + ".*'date'$"),
    ("add_condition_attr_is", ("a", AWARE), ValueError, "^Cannot pass a tz-aware datetime$"),
    ("add_variable", (None, 1), TypeError, prefix("variable")),
    ("add_variable", ("x", "1"), TypeError, prefix("value")),
    ("add_default", ("x", None), TypeError, prefix("value")),
    ("add_default", ("x",), TypeError, "missing"),
    ("add_variable", ("x", 1, 2), TypeError, "takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("method, args, exc, pattern", ROW_FAILURES)
def test_row_method_failures_append_nothing(method, args, exc, pattern):
    row = MatrixRow()
    with pytest.raises(exc, match=pattern):
        getattr(row, method)(*args)
    # the row stayed empty, so a matrix of it holds for every demand
    assert price(program_of(matrix_of((row, 1))), quantity=123.0) == 1.0


def test_row_methods_accept_keywords_and_refuse_unknown_ones():
    row = MatrixRow()
    row.add_condition_attr_in_range(attr="a", lower=1, upper=3)
    row.add_condition_quantity_in_range(min=0, max=9)
    row.add_variable(variable="x", value=2)
    with pytest.raises(TypeError):
        row.add_default(name="x", value=1)
    with pytest.raises(TypeError):
        MatrixRow(1)
    with pytest.raises(TypeError):
        MatrixProcedure(rows=[])
    assert price(program_of(matrix_of((row, "x"))), {"a": 2}, quantity=1.0) == 2.0


PARSE_ERROR = ('UnrecognizedEof { location: 3, expected: ["\\"(\\"", "\\"-\\"", "r#\\"\\\\\\"[^\\\\\\"]+\\\\\\"\\"#", '
               '"r#\\"#[1-9][0-9]*\\"#", "r#\\"\'[^\']+\'\\"#", "r#\\"[a-zA-Z][a-zA-Z_0-9]*\\"#", '
               '"r#\\"\\\\\\\\$[1-9][0-9]*\\"#", '
               '"r#\\"\\\\\\\\d+(\\\\\\\\.\\\\\\\\d+)?([eE][\\\\\\\\-\\\\\\\\+]?\\\\\\\\d+)?\\"#"] }')


@pytest.mark.parametrize("row, code, exc, message", [
    (MatrixRow(), None, TypeError, "argument 'code': "),
    (MatrixRow(), [1], TypeError, "argument 'code': "),
    (MatrixRow(), b"1", TypeError, "argument 'code': "),
    (MatrixRow(), dt.timedelta(1), TypeError, "argument 'code': "),
    (NullDemand(), 1, TypeError, "argument 'row': "),
    (MatrixProcedure(), 1, TypeError, "argument 'row': "),
    (None, 1, TypeError, "argument 'row': "),
    (MatrixRow(), "1 +", ValueError, PARSE_ERROR),
    (MatrixRow(), "$1 * 2", ValueError, "Unexpected sub-procedures in Matrix result specification, found 1"),
    (MatrixRow(), "#3 + x * $12", ValueError, "Unexpected sub-procedures in Matrix result specification, found 12"),
    (MatrixRow(), "'#1' + #2", ValueError, "Unexpected sub-procedures in Matrix result specification, found 2"),
    (MatrixRow(), "\ud800", UnicodeEncodeError, ""),
])
def test_add_row_failures_append_nothing(row, code, exc, message):
    matrix = matrix_of((row_with(add_condition_quantity_is=(1,)), 1))
    with pytest.raises(exc) as info:
        matrix.add_row(row, code)
    if exc is TypeError:
        assert str(info.value).startswith(message)
    elif message:
        assert str(info.value) == message
    program = program_of(matrix)
    assert price(program, quantity=1.0) == 1.0
    assert price(program, quantity=2.0) is MARK


def test_add_row_arguments():
    matrix = MatrixProcedure()
    matrix.add_row(code="'#1'", row=row_with(add_variable=("#1", 4)))  # a quoted name is not a substep
    assert price(program_of(matrix)) == 4.0
    with pytest.raises(TypeError):
        matrix.add_row(MatrixRow())
    with pytest.raises(TypeError):
        matrix.add_row(MatrixRow(), 1, 2)
    with pytest.raises(TypeError):
        matrix.add_row(row=MatrixRow(), result=1)


@pytest.mark.parametrize("args, exc, message", [
    ((2, {}), TypeError, "argument 'matrix': "),
    ((2, MatrixRow()), TypeError, "argument 'matrix': "),
    ((2, None), TypeError, "argument 'matrix': "),
    ((1.0, MatrixProcedure()), TypeError, "argument 'index': "),
    ((-1, MatrixProcedure()), OverflowError, ""),
    ((2**64, MatrixProcedure()), OverflowError, ""),
    ((1, MatrixProcedure()), ValueError, "Duplicated procedure index"),
    ((2,), TypeError, ""),
])
def test_add_matrix_procedure_failures_change_nothing(args, exc, message):
    program = program_of(matrix_of((MatrixRow(), 3)))
    with pytest.raises(exc) as info:
        program.add_matrix_procedure(*args)
    assert str(info.value).startswith(message)
    assert program.procedure_index == 1
    assert price(program) == 3.0
    with pytest.raises(ValueError, match="^Missing procedure index 2$"):
        program.add_identity_procedure(3, 2)


def test_largest_index_and_keywords():
    program = Program()
    program.add_matrix_procedure(matrix=matrix_of((MatrixRow(), 9)), index=2**64 - 1)
    assert program.procedure_index == 2**64 - 1
    assert price(program) == 9.0


# -- size -------------------------------------------------------------------

N = 100_000


def test_matrix_of_100000_rows():
    matrix = MatrixProcedure()
    for i in range(N):
        row = MatrixRow()
        row.add_condition_quantity_in_range(i, i + 1)
        matrix.add_row(row, "q + 0.5" if i == N - 1 else i)
    program = program_of(matrix)
    program.add_setenv_procedure(2, {"q": 0.25}, 1)
    assert price(program, quantity=0.5) == 0.0
    assert price(program, quantity=N - 1.5) == N - 2
    assert price(program, quantity=N - 0.5) == 0.75
    assert price(program, quantity=float(N)) is MARK
    quantities = [i + 0.5 for i in range(0, N - 1, 997)]
    assert program.execute_many([demand(quantity=q) for q in quantities], MARK) == [q - 0.5 for q in quantities]


def test_matrix_of_100000_keyed_rows():
    matrix = MatrixProcedure()
    for i in range(N):
        row = MatrixRow()
        row.add_condition_attr_is("id", i)
        matrix.add_row(row, i)
    fallback = MatrixRow()
    fallback.add_variable("q", -1)
    matrix.add_row(fallback, "q")
    program = program_of(matrix)
    assert [price(program, {"id": i}) for i in (0, 1, N // 2, N - 1)] == [0.0, 1.0, N // 2, N - 1]
    assert price(program, {"id": N}) == -1.0
    assert price(program, {"id": "0"}) == -1.0
    ids = range(0, N, 997)
    assert program.execute_many([demand({"id": i}) for i in ids], MARK) == [float(i) for i in ids]


# -- re-entrancy ------------------------------------------------------------

class Calls:
    """A number whose conversion first runs `action` and records its outcome."""

    def __init__(self, action):
        self.action = action
        self.error = None

    def __float__(self):
        try:
            self.action()
        except Exception as exc:  # noqa: BLE001 - recorded for the test to inspect
            self.error = exc
            raise
        return 1.0


def _error_text(exc):
    return (type(exc), str(exc))


def test_add_row_reentered_from_code_conversion():
    matrix = MatrixProcedure()
    code = Calls(lambda: matrix.add_row(MatrixRow(), 2))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        matrix.add_row(MatrixRow(), code)
    assert _error_text(code.error) == (RuntimeError, "Already borrowed")
    assert price(program_of(matrix)) is MARK  # neither row was appended
    matrix.add_row(MatrixRow(), 3)  # the use was released
    assert price(program_of(matrix)) == 3.0


def test_row_is_in_shared_use_during_add_row():
    matrix = MatrixProcedure()
    row = MatrixRow()
    code = Calls(lambda: row.add_variable("x", 1))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        matrix.add_row(row, code)
    # a second matrix may read the row meanwhile
    other = MatrixProcedure()
    code = Calls(lambda: other.add_row(row, 4))
    matrix.add_row(row, code)
    assert code.error is None
    assert price(program_of(other)) == 4.0
    assert price(program_of(matrix)) == 1.0


def test_matrix_in_exclusive_use_cannot_be_registered():
    matrix = MatrixProcedure()
    program = Program()
    code = Calls(lambda: program.add_matrix_procedure(1, matrix))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        matrix.add_row(MatrixRow(), code)
    assert program.procedure_index == 0
    program.add_matrix_procedure(1, matrix)
    assert price(program) is MARK


@pytest.mark.parametrize("method, make_args", [
    ("add_condition_quantity_in_range", lambda bad: (bad, 2)),
    ("add_condition_quantity_in_range", lambda bad: (0, bad)),
    ("add_condition_quantity_is", lambda bad: (bad,)),
    ("add_variable", lambda bad: ("x", bad)),
    ("add_default", lambda bad: ("x", bad)),
])
def test_row_methods_reentered_from_conversion(method, make_args):
    row = MatrixRow()
    bad = Calls(lambda: row.add_condition_quantity_is(7))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        getattr(row, method)(*make_args(bad))
    assert price(program_of(matrix_of((row, 1))), quantity=3.0) == 1.0  # nothing was added
    row.add_condition_quantity_is(7)
    assert price(program_of(matrix_of((row, 1))), quantity=3.0) is MARK

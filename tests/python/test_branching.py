"""Program's branching builders: predicates, both selection kinds,
backtracking, argument conversion and the order of failures."""

import datetime as dt
import math

import pytest

from _lowlevel import ExternalObject, MatrixProcedure, Program
from conftest import allocated_blocks_growth, demand

MARK = object()
D = dt.datetime

BACKTRACK_BODY = ("If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
                  "instead of the BranchingProcedure.")
CUSTOM_VALUE_BODY = ("In this implementation, the type AttrId is just a string (we assume\n"
                     "these attributes are always from the commodity).  The type CustomValue\n"
                     "can be numbers (float, and int), strings, datetime, timedelta and\n"
                     "`ExternalObject`:class:\n")
TAIL = "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)"

DOCS = {
    "add_branching_procedure_with_validity_pred": (
        "(index: ProcedureIndex, branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]], " + TAIL,
        "Add a branching procedure with branches using ValidityPredicate.\n\n" + BACKTRACK_BODY),
    "add_branching_procedure_with_execution_pred": (
        "(index: ProcedureIndex, branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]], " + TAIL,
        "Add a branching procedure with branches using ExecutionPredicate.\n\n" + BACKTRACK_BODY),
    "add_branching_procedure_with_quantity_pred": (
        "(index: ProcedureIndex, branches: Sequence[Tuple[float, float, ProcedureIndex]], " + TAIL,
        "Add a branching procedure with branches using QuantityPredicate.\n\n" + BACKTRACK_BODY),
    "add_branching_procedure_with_match_attr_pred": (
        "(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, CustomValue, ProcedureIndex]], " + TAIL,
        "Add a branching procedure with branches using MatchesAttributePredicate\n\n" + BACKTRACK_BODY
        + "\n\n" + CUSTOM_VALUE_BODY),
    "add_branching_procedure_with_attr_in_range_pred": (
        "(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, CustomValue, CustomValue, ProcedureIndex]], "
        + TAIL,
        "Add a branching procedure with branches using AttributeInRangePredicate\n\n" + BACKTRACK_BODY
        + "\n\n" + CUSTOM_VALUE_BODY),
}

# One well-formed branch to procedure 1 per method.
SAMPLE_BRANCH = {
    "add_branching_procedure_with_validity_pred": (None, None, 1),
    "add_branching_procedure_with_execution_pred": (None, None, 1),
    "add_branching_procedure_with_quantity_pred": (None, None, 1),
    "add_branching_procedure_with_match_attr_pred": ("colour", "red", 1),
    "add_branching_procedure_with_attr_in_range_pred": ("size", None, None, 1),
}


def constants(*values):
    """A program with constant procedures 1, 2, ... holding `values`."""
    p = Program()
    for i, v in enumerate(values, start=1):
        p.add_constant_procedure(i, v)
    return p


def empty_matrix(p, index):
    """A matrix without rows: it never has a matching row."""
    p.add_matrix_procedure(index, MatrixProcedure())


def quantity_branch(p, index, branches, otherwise=None, backtrack=False):
    p.add_branching_procedure_with_quantity_pred(index, branches, otherwise, backtrack)


def run(p, **kw):
    return p.execute(demand(**kw), MARK)


def same(result, expected):
    return result is MARK if expected is MARK else result == expected


def test_documentation():
    for name, (signature, body) in DOCS.items():
        method = getattr(Program, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == body, name


# --- predicates, observed through the branch they choose -------------------

@pytest.mark.parametrize("low, high, quantity, expected", [
    (None, 10, 9.99, 1.0),
    (None, 10, 10.0, MARK),
    (10, None, 10.0, 1.0),
    (10, None, 9.99, MARK),
    (1, 5, 1.0, 1.0),
    (1, 5, 5.0, MARK),
    (5, 1, 3.0, MARK),          # start not below end: holds for nothing
    (5, 5, 5.0, MARK),
    (None, None, math.nan, 1.0),
    (None, 10, math.nan, MARK),
    (10, None, math.nan, MARK),
    (-math.inf, math.inf, math.nan, MARK),
    (True, 2, 1.0, 1.0),        # bounds go through the float conversion
])
def test_quantity_bounds(low, high, quantity, expected):
    p = constants(1.0)
    quantity_branch(p, 10, [(low, high, 1)])
    assert same(run(p, quantity=quantity), expected)


@pytest.mark.parametrize("method, date, start_date, expected", [
    ("validity", D(2024, 1, 1), D(2000, 1, 1), 1.0),
    ("validity", D(2024, 2, 1), D(2024, 1, 15), MARK),
    ("validity", D(2023, 12, 31, 23, 59, 59, 999999), D(2024, 1, 15), MARK),
    ("execution", D(2000, 1, 1), D(2024, 1, 1), 1.0),
    ("execution", D(2024, 1, 15), D(2024, 2, 1), MARK),  # date in range, start date not
    ("execution", D(2024, 1, 15), D(2024, 1, 31, 23, 59, 59, 999999), 1.0),
])
def test_date_bounds_include_start_exclude_end(method, date, start_date, expected):
    p = constants(1.0)
    getattr(p, f"add_branching_procedure_with_{method}_pred")(
        10, [(D(2024, 1, 1), D(2024, 2, 1), 1)], None, False)
    assert same(p.execute(demand(date=date, start_date=start_date), MARK), expected)


def test_date_bounds_absent_and_one_sided():
    p = constants(1.0, 2.0, 3.0)
    p.add_branching_procedure_with_validity_pred(
        10, [(None, D(2024, 1, 1), 1), (D(2024, 6, 1), None, 2), (None, None, 3)], None, False)
    assert run(p, date=D(2023, 12, 31)) == 1.0
    assert run(p, date=D(2024, 1, 1)) == 3.0
    assert run(p, date=D(2024, 6, 1)) == 2.0


REF = ExternalObject("catalog.item", 7)


@pytest.mark.parametrize("lower, upper, attrs, expected", [
    (None, 10, {"size": 9.5}, 1.0),
    (None, 10, {"size": 10}, MARK),
    (None, 10, {}, MARK),                       # missing attribute
    (None, None, {}, MARK),                     # missing, even without bounds
    (None, None, {"size": "anything"}, 1.0),
    (None, 10, {"size": "3"}, MARK),            # a string is above every number
    (10, None, {"size": "3"}, 1.0),
    ("a", "n", {"size": "m"}, 1.0),
    ("a", "n", {"size": "n"}, MARK),
    (None, "", {"size": 1e300}, 1.0),           # a number is below every string
    (dt.timedelta(hours=1), dt.timedelta(hours=2), {"size": dt.timedelta(minutes=90)}, 1.0),
    (dt.timedelta(hours=1), None, {"size": D(2024, 1, 1)}, 1.0),    # duration < date-time
    (D(2024, 1, 1), None, {"size": dt.timedelta(days=1)}, MARK),
    (("catalog.item", 7), ("catalog.item", 8), {"size": REF}, 1.0),
    (ExternalObject("catalog.item", 8), None, {"size": REF}, MARK),
    (None, ("a", 0), {"size": REF}, MARK),      # ordered by name first
    (10, None, {"size": math.nan}, 1.0),        # a NaN attribute equals every number,
    (None, 10, {"size": math.nan}, MARK),       # so it is never below an upper bound
])
def test_attr_in_range(lower, upper, attrs, expected):
    p = constants(1.0)
    p.add_branching_procedure_with_attr_in_range_pred(10, [("size", lower, upper, 1)], None, False)
    assert same(run(p, attrs=attrs), expected)


@pytest.mark.parametrize("value, attrs, expected", [
    ("red", {"colour": "red"}, 1.0),
    ("red", {"colour": "Red"}, MARK),
    ("red", {}, MARK),
    (3, {"colour": "3"}, MARK),                 # kinds never equal
    (3, {"colour": 3.0}, 1.0),
    (True, {"colour": 1}, 1.0),
    (("catalog.item", 7), {"colour": REF}, 1.0),
    (REF, {"colour": ("catalog.item", 7)}, 1.0),
    (ExternalObject("catalog.item", 8), {"colour": REF}, MARK),
    (D(2024, 1, 1), {"colour": D(2024, 1, 1)}, 1.0),
    (dt.timedelta(0), {"colour": 0}, MARK),
    (math.nan, {"colour": math.nan}, 1.0),      # an unordered comparison counts as equal
    (math.nan, {"colour": 5.0}, 1.0),
    (math.nan, {"colour": "nan"}, MARK),
])
def test_match_attr(value, attrs, expected):
    p = constants(1.0)
    p.add_branching_procedure_with_match_attr_pred(10, [("colour", value, 1)], None, False)
    assert same(run(p, attrs=attrs), expected)


# --- selection, the otherwise branch and the two kinds ---------------------

@pytest.mark.parametrize("backtrack", [False, True])
def test_first_holding_branch_wins_and_otherwise_comes_last(backtrack):
    p = constants(1.0, 2.0, 3.0, 4.0)
    quantity_branch(p, 10, [(None, 10, 1), (10, None, 2), (0, None, 3)], otherwise=4, backtrack=backtrack)
    assert p.procedure_index == 10
    assert run(p, quantity=5.0) == 1.0
    assert run(p, quantity=10.0) == 2.0
    assert run(p, quantity=math.nan) == 4.0


@pytest.mark.parametrize("backtrack", [False, True])
def test_empty_branch_list(backtrack):
    p = constants(1.0)
    quantity_branch(p, 10, [], otherwise=1, backtrack=backtrack)
    assert run(p) == 1.0
    quantity_branch(p, 11, (), backtrack=backtrack)
    assert run(p) is MARK


def test_accepted_without_checks():
    """Duplicate targets, inverted and overlapping bounds, and an otherwise
    procedure that is also a branch procedure are all accepted."""
    p = constants(1.0, 2.0)
    quantity_branch(p, 10, [(5, 1, 1), (0, 10, 1), (2, 8, 2)], otherwise=1)
    assert run(p, quantity=3.0) == 1.0
    assert run(p, quantity=20.0) == 1.0


@pytest.mark.parametrize("backtrack", [False, True])
def test_undefined_result_of_the_chosen_branch_is_final(backtrack):
    p = constants(1.0)
    p.add_undefined_procedure(2, "nope")
    quantity_branch(p, 10, [(None, None, 2), (None, None, 1)], backtrack=backtrack)
    assert run(p) is MARK


def test_sequences_of_every_kind():
    p = constants(1.0, 2.0)

    class Seq:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return [(None, 1, 1), (1, None, 2)][i]

    for index, branches in enumerate([[(1, None, 2)], ((1, None, 2),), Seq()], start=10):
        quantity_branch(p, index, branches)
        assert run(p, quantity=1.0) == 2.0


# --- backtracking -----------------------------------------------------------

def test_backtracking_over_a_matrix_without_row():
    p = constants(5.0)
    empty_matrix(p, 2)
    quantity_branch(p, 10, [(None, None, 2), (None, None, 1)], backtrack=True)
    assert run(p) == 5.0
    quantity_branch(p, 11, [(None, None, 2), (None, None, 2)], backtrack=True)
    assert run(p) is MARK  # outermost backtracking branch exhausted
    quantity_branch(p, 12, [(None, None, 2), (None, None, 1)], backtrack=False)
    assert run(p) is MARK  # committing branch: "Not matched row in matrix"


def test_nested_exhausted_backtracking_goes_on_with_the_next_branch():
    p = constants(5.0, 6.0)
    quantity_branch(p, 3, [(None, 0, 1)], backtrack=True)       # holds for nothing
    empty_matrix(p, 4)
    quantity_branch(p, 5, [(None, None, 4)], backtrack=True)    # every branch signals
    quantity_branch(p, 10, [(None, None, 3), (None, None, 5), (None, None, 2)], backtrack=True)
    assert run(p, quantity=1.0) == 6.0


def test_nested_committing_branch_stops_backtracking():
    p = constants(5.0)
    quantity_branch(p, 3, [(None, 0, 1)])                       # MatchBranch, no branch holds
    quantity_branch(p, 10, [(None, None, 3), (None, None, 1)], backtrack=True)
    assert run(p, quantity=1.0) is MARK


def test_signal_passes_through_a_committing_branch():
    p = constants(5.0)
    empty_matrix(p, 2)
    quantity_branch(p, 3, [(None, None, 2)])                    # MatchBranch over the matrix
    quantity_branch(p, 10, [(None, None, 3), (None, None, 1)], backtrack=True)
    assert run(p) == 5.0


def test_signal_passes_through_environment_procedures():
    p = constants(5.0)
    empty_matrix(p, 2)
    p.add_setenv_procedure(3, {"x": 1.0}, 2)
    p.add_identity_procedure(4, 3)
    quantity_branch(p, 10, [(None, None, 4), (None, None, 1)], backtrack=True)
    assert run(p) == 5.0


def test_signal_passes_through_a_formula():
    p = constants(5.0)
    empty_matrix(p, 2)
    p.add_formula_procedure(3, "1 + #1", [2])
    quantity_branch(p, 10, [(None, None, 3), (None, None, 1)], backtrack=True)
    assert run(p) == 5.0


def test_deep_chain_of_backtracking_procedures():
    """A signal from the bottom of 1,000 nested backtracking procedures, each
    exhausted, reaches the outermost one, which takes its next branch."""
    p = constants(42.0)
    empty_matrix(p, 2)
    below = 2
    for index in range(100, 1100):
        quantity_branch(p, index, [(None, None, below)], backtrack=True)
        below = index
    quantity_branch(p, 5000, [(None, None, below), (None, None, 1)], backtrack=True)
    assert run(p) == 42.0
    assert p.execute_many([demand(quantity=float(q)) for q in range(8)], MARK) == [42.0] * 8
    # With nothing to fall back on, the outermost procedure gives the marker.
    quantity_branch(p, 5001, [(None, None, below)], backtrack=True)
    assert run(p) is MARK


def test_hundred_thousand_branches():
    n = 100_000
    p = constants(1.0, 2.0, 3.0)
    quantity_branch(p, 10, [(float(i), float(i + 1), 1 + i % 3) for i in range(n)], otherwise=3)
    assert p.procedure_index == 10
    assert run(p, quantity=0.5) == 1.0
    assert run(p, quantity=n - 0.5) == 1.0 + (n - 1) % 3
    assert run(p, quantity=float(n)) == 3.0
    p.add_branching_procedure_with_match_attr_pred(11, [(f"a{i % 7}", i, 1 + i % 3) for i in range(n)], None, True)
    i = n - 3
    assert run(p, attrs={f"a{i % 7}": i}) == 1.0 + i % 3
    assert run(p, attrs={f"a{i % 7}": n}) is MARK


# --- argument conversion and failures ---------------------------------------

METHODS = list(DOCS)
TZ = dt.timezone.utc
FOLDED = D(2024, 3, 31, 2, 30, fold=1)
PREFIX = "argument 'branches': "


def call(p, method, index=10, branches=(), otherwise=None, backtrack=False):
    return getattr(p, f"add_branching_procedure_with_{method}_pred")(index, branches, otherwise, backtrack)


@pytest.mark.parametrize("name", METHODS)
def test_positional_only_and_arity(name):
    p = constants(1.0)
    method = getattr(p, name)
    args = {"index": 10, "branches": [], "otherwise_procedure": None, "backtrack": False}
    for keyword in args:
        positional = [v for k, v in args.items() if k != keyword]
        with pytest.raises(TypeError, match="positional-only"):
            method(*positional, **{keyword: args[keyword]})
    with pytest.raises(TypeError):
        method(10, [], None)
    with pytest.raises(TypeError):
        method(10, [], None, False, None)
    assert p.procedure_index == 1
    method(10, [SAMPLE_BRANCH[name]], None, False)
    assert p.procedure_index == 10


FAILURES = [
    # (method, branches, otherwise, backtrack, exception, exact message or None)
    ("quantity", "abc", None, False, TypeError, None),
    ("quantity", 5, None, False, TypeError, None),
    ("quantity", {(None, None, 1): 1}, None, False, TypeError, None),
    ("quantity", ((None, None, 1) for _ in range(1)), None, False, TypeError, None),
    ("quantity", [[None, None, 1]], None, False, TypeError, None),
    ("quantity", [("1", None, 1)], None, False, TypeError, None),
    ("quantity", [(None, None, 1.0)], None, False, TypeError, None),
    ("quantity", [(None, None, "1")], None, False, TypeError, None),
    ("validity", [(dt.date(2024, 1, 1), None, 1)], None, False, TypeError, None),
    ("execution", [(None, "2024-01-01", 1)], None, False, TypeError, None),
    ("match_attr", [(5, "red", 1)], None, False, TypeError, None),
    ("match_attr", [(b"colour", "red", 1)], None, False, TypeError, None),
    ("match_attr", [("colour", None, 1)], None, False, TypeError,
     PREFIX + "Invalid type as typed value in programs 'NoneType'"),
    ("match_attr", [("colour", [1], 1)], None, False, TypeError,
     PREFIX + "Invalid type as typed value in programs 'list'"),
    ("attr_in_range", [("size", dt.date(2024, 1, 1), None, 1)], None, False, TypeError,
     PREFIX + "Invalid type as typed value in programs 'date'"),
    ("attr_in_range", [("size", (7, "product"), None, 1)], None, False, TypeError, None),
    ("validity", [(None, None)], None, False, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ("validity", [(None, None, 1, 1)], None, False, ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    ("validity", [()], None, False, ValueError, "expected tuple of length 3, but got tuple of length 0"),
    ("attr_in_range", [("size", None, 1)], None, False, ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    ("validity", [(D(2024, 1, 1, tzinfo=TZ), None, 1)], None, False, ValueError, "Cannot pass a tz-aware datetime"),
    ("execution", [(None, FOLDED, 1)], None, False, ValueError, "Cannot pass a folded datetime"),
    ("attr_in_range", [("size", None, D(2024, 1, 1, tzinfo=TZ), 1)], None, False, ValueError,
     "Cannot pass a tz-aware datetime"),
    ("match_attr", [("colour", ("product", 7, 1), 1)], None, False, ValueError,
     "Expected a tuple with exactly two items"),
    ("match_attr", [("colour", 10 ** 400, 1)], None, False, OverflowError, None),
    ("match_attr", [("colour", "\udc80", 1)], None, False, UnicodeEncodeError, None),
    ("quantity", [(10 ** 400, None, 1)], None, False, OverflowError, None),
    ("quantity", [(None, None, -1)], None, False, OverflowError, None),
    ("quantity", [(None, None, 2 ** 64)], None, False, OverflowError, None),
    ("quantity", [], "1", False, TypeError, None),
    ("quantity", [], 1.0, False, TypeError, None),
    ("quantity", [], -1, False, OverflowError, None),
    ("quantity", [], None, 1, TypeError, None),
    ("quantity", [], None, 0, TypeError, None),
    ("quantity", [], None, None, TypeError, None),
    ("quantity", [], None, "True", TypeError, None),
    ("quantity", [(None, None, 5), (None, None, 6)], None, False, ValueError, "Missing procedure index 5"),
    ("quantity", [(None, None, 1), (None, None, 6)], 5, False, ValueError, "Missing procedure index 6"),
    ("quantity", [(None, None, 1)], 7, True, ValueError, "Missing procedure index 7"),
    ("quantity", [], 2 ** 64 - 1, True, ValueError, "Missing procedure index 18446744073709551615"),
]

@pytest.mark.parametrize("method, branches, otherwise, backtrack, exc, message", FAILURES)
def test_failure_table(method, branches, otherwise, backtrack, exc, message):
    p = constants(1.0)
    with pytest.raises(exc) as info:
        call(p, method, 10, branches, otherwise, backtrack)
    text = str(info.value)
    if message is not None:
        assert text == message
    if exc is TypeError:
        failing = ("backtrack" if not isinstance(backtrack, bool)
                   else "otherwise_procedure" if otherwise is not None else "branches")
        assert text.startswith(f"argument '{failing}': ")
    else:
        assert not text.startswith("argument ")
    # Nothing was registered: the index is still free and the entry point unchanged.
    assert p.procedure_index == 1
    p.add_constant_procedure(10, 3.0)


def test_index_conversion_and_duplicate_index():
    p = constants(1.0)
    with pytest.raises(TypeError, match="^argument 'index': "):
        call(p, "quantity", 1.5)
    with pytest.raises(OverflowError):
        call(p, "quantity", -1)
    with pytest.raises(ValueError) as info:
        call(p, "quantity", 1, [(None, None, 1)])
    assert str(info.value) == "Duplicated procedure index"
    assert run(p) == 1.0 and p.procedure_index == 1
    call(p, "quantity", 2 ** 64 - 1, [(None, None, 1)])
    assert p.procedure_index == 2 ** 64 - 1


@pytest.mark.parametrize("args, exc, message", [
    # index is converted before branches
    ((-1, "abc", "x", 1), OverflowError, None),
    # branches before otherwise_procedure and backtrack
    ((10, [(None, None)], "x", 1), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    # the first failing branch wins, whatever the later ones
    ((10, [(None, None, -1), [1]], None, False), OverflowError, None),
    # within a tuple, elements fail in tuple order; the procedure index last
    ((10, [(D(2024, 1, 1, tzinfo=TZ), dt.date(2024, 1, 1), "x")], None, False), ValueError,
     "Cannot pass a tz-aware datetime"),
    ((10, [(dt.date(2024, 1, 1), D(2024, 1, 1, tzinfo=TZ), -1)], None, False), TypeError, None),
    ((10, [(None, FOLDED, -1)], None, False), ValueError, "Cannot pass a folded datetime"),
    # otherwise_procedure before backtrack
    ((10, [], -1, 1), OverflowError, None),
    # every conversion before the registry checks
    ((1, [(None, None, 99)], None, 1), TypeError, None),
    # missing procedures before a duplicate index
    ((1, [(None, None, 99)], None, False), ValueError, "Missing procedure index 99"),
    ((1, [(None, None, 1)], 98, False), ValueError, "Missing procedure index 98"),
])
def test_order_of_checks(args, exc, message):
    p = constants(1.0)
    with pytest.raises(exc) as info:
        p.add_branching_procedure_with_validity_pred(*args)
    if message is not None:
        assert str(info.value) == message
    assert p.procedure_index == 1


def test_element_order_for_attribute_tuples():
    p = constants(1.0)
    with pytest.raises(TypeError, match="^argument 'branches': "):
        call(p, "attr_in_range", 10, [(5, D(2024, 1, 1, tzinfo=TZ), None, 1)])
    with pytest.raises(ValueError, match="tz-aware"):
        call(p, "attr_in_range", 10, [("size", D(2024, 1, 1, tzinfo=TZ), [], 1)])
    with pytest.raises(TypeError, match="'list'"):
        call(p, "attr_in_range", 10, [("size", None, [], -1)])


# --- Python code running during conversion ----------------------------------

def test_sequence_cleared_during_conversion():
    p = constants(1.0, 2.0)
    branches = []

    class Clearing:
        def __index__(self):
            branches.clear()
            return 1

    branches.extend([(None, None, Clearing())] + [(None, None, 2)] * 1000)
    quantity_branch(p, 10, branches)
    assert branches == []
    assert run(p) == 1.0


def test_sequence_grown_during_conversion():
    p = constants(1.0, 2.0)
    branches = []

    class Growing:
        def __float__(self):
            branches.extend([(None, 0, 2)] * 10_000)  # moves the list's storage
            return 100.0

    branches.extend([(Growing(), None, 2), (None, None, 1)])
    quantity_branch(p, 10, branches)
    assert run(p, quantity=1.0) == 1.0


def test_reentrant_add_is_refused():
    p = constants(1.0)

    class Reentrant:
        def __index__(self):
            p.add_constant_procedure(50, 1.0)
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        quantity_branch(p, 10, [(None, None, Reentrant())])
    assert p.procedure_index == 1
    quantity_branch(p, 10, [(None, None, 1)])
    assert p.procedure_index == 10


def test_conversion_errors_from_user_code_keep_their_type():
    p = constants(1.0)

    class Bad:
        def __float__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        quantity_branch(p, 10, [(Bad(), None, 1)])
    assert p.procedure_index == 1


def test_failed_calls_do_not_leak():
    p = constants(1.0)
    ref = ExternalObject("catalog.item", 7)
    dates = [(D(2024, 1, 1), D(2024, 2, 1), 1)] * 10
    attrs = [("size", ("catalog.item", 7), ref, 1), ("size", dt.timedelta(1), "x", 1)] * 5

    def failing_calls():
        for method, branches in (("validity", dates), ("attr_in_range", attrs)):
            with pytest.raises(ValueError):
                call(p, method, 1, branches, 1, True)   # everything converts; the index is taken
        with pytest.raises(ValueError):
            call(p, "attr_in_range", 1, attrs + [("size", None, None)])

    assert allocated_blocks_growth(failing_calls) < 50

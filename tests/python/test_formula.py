"""Program.add_formula_procedure: parse errors as Python sees them, the
meaning of formulas through execution, argument handling, and sizes."""

import math
import struct
import sys
import traceback

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import MatrixProcedure, MatrixRow, Program
from conftest import demand

MARK = object()

# The names of the eight terminals that can start an operand, as error texts list them.
OPERAND_START = (
    '["\\"(\\"", "\\"-\\"", "r#\\"\\\\\\"[^\\\\\\"]+\\\\\\"\\"#", "r#\\"#[1-9][0-9]*\\"#", '
    '"r#\\"\'[^\']+\'\\"#", "r#\\"[a-zA-Z][a-zA-Z_0-9]*\\"#", "r#\\"\\\\\\\\$[1-9][0-9]*\\"#", '
    '"r#\\"\\\\\\\\d+(\\\\\\\\.\\\\\\\\d+)?([eE][\\\\\\\\-\\\\\\\\+]?\\\\\\\\d+)?\\"#"]')
OPERATORS = '["\\"*\\"", "\\"+\\"", "\\"-\\"", "\\"/\\""]'
CLOSE_OR_OPERATORS = '["\\")\\"", "\\"*\\"", "\\"+\\"", "\\"-\\"", "\\"/\\""]'


def evaluate(code, env=None, subs=()):
    """Runs `code` as the entry point. `subs` are the values of the listed
    sub-procedures (None: an undefined one); `env` is set around the formula."""
    p = Program()
    indices = []
    for i, value in enumerate(subs, start=100):
        if value is None:
            p.add_undefined_procedure(i)
        else:
            p.add_constant_procedure(i, value)
        indices.append(i)
    p.add_formula_procedure(1, code, indices)
    if env is not None:
        p.add_setenv_procedure(2, env, 1)
    return p.execute(demand(), MARK)


def bits(x):
    return struct.pack("<d", x)


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


def test_documentation():
    method = Program.add_formula_procedure
    assert method.__text_signature__ == "(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])"
    assert method.__doc__ == (
        "Add a FormulaProcedure to the current program with the given `index`.\n\n"
        "All sub-procedures must have been already added to the program.\n"
        "Otherwise, raise a ValueError.")


# -- parse errors -----------------------------------------------------------

PARSE_ERRORS = [
    ("", "UnrecognizedEof { location: 0, expected: " + OPERAND_START + " }"),
    ("   \n", "UnrecognizedEof { location: 0, expected: " + OPERAND_START + " }"),
    ("1 2", 'UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ' + OPERATORS + " }"),
    ("1 + 2)", 'UnrecognizedToken { token: (5, Token(7, ")"), 6), expected: [] }'),
    ("2 * (3 + x", 'UnrecognizedEof { location: 10, expected: ["\\")\\""] }'),
    ("#0", "InvalidToken { location: 0 }"),
    ("$01", "InvalidToken { location: 0 }"),
    ("1.5.2", "InvalidToken { location: 3 }"),
    ("_x", "InvalidToken { location: 0 }"),
    (".5", "InvalidToken { location: 0 }"),
    ("+1", 'UnrecognizedToken { token: (0, Token(9, "+"), 1), expected: ' + OPERAND_START + " }"),
    ("(1 + 2) 3", 'UnrecognizedToken { token: (8, Token(5, "3"), 9), expected: ' + OPERATORS + " }"),
    ("(1 x)", 'UnrecognizedToken { token: (3, Token(3, "x"), 4), expected: ' + CLOSE_OR_OPERATORS + " }"),
    ("a +   ", "UnrecognizedEof { location: 3, expected: " + OPERAND_START + " }"),
    ("'\u00e9'+)", 'UnrecognizedToken { token: (5, Token(7, ")"), 6), expected: ' + OPERAND_START + " }"),
    ("1.5e", 'UnrecognizedToken { token: (3, Token(3, "e"), 4), expected: ' + OPERATORS + " }"),
    ("2 * -", "UnrecognizedEof { location: 5, expected: " + OPERAND_START + " }"),
    ("()", 'UnrecognizedToken { token: (1, Token(7, ")"), 2), expected: ' + OPERAND_START + " }"),
    # Token texts are written escaped: a NUL inside a quoted name, quotes and backslashes.
    ("1 'a\x00b'", "UnrecognizedToken { token: (2, Token(2, \"'a\\0b'\"), 7), expected: " + OPERATORS + " }"),
    ('1 "a\\b"', 'UnrecognizedToken { token: (2, Token(0, "\\"a\\\\b\\""), 7), expected: ' + OPERATORS + " }"),
    ("1\x002", "InvalidToken { location: 1 }"),
]


@pytest.mark.parametrize("code, message", PARSE_ERRORS)
def test_parse_error_text(code, message):
    p = Program()
    p.add_constant_procedure(7, 1.0)
    with pytest.raises(ValueError) as info:
        p.add_formula_procedure(1, code, [])
    assert str(info.value) == message
    assert p.procedure_index == 7
    p.add_formula_procedure(1, "2", [])  # nothing was registered under 1


def add_row_formula(code):
    MatrixProcedure().add_row(MatrixRow(), code)


@pytest.mark.parametrize("add", [lambda code: Program().add_formula_procedure(1, code, []), add_row_formula])
def test_parse_errors_carry_a_note_for_the_reader(add):
    with pytest.raises(ValueError) as info:
        add("2 ** 3")
    assert str(info.value) == "UnrecognizedToken { token: (3, Token(8, \"*\"), 4), expected: " + OPERAND_START + " }"
    assert info.value.__notes__ == [
        '2 ** 3\n   ^ unexpected "*": expected a number, a name, a sub-step such as #1, "(" or "-"']
    if sys.version_info >= (3, 11):
        shown = "".join(traceback.format_exception(info.value))
        assert shown.endswith(str(info.value) + "\n" + info.value.__notes__[0] + "\n")


@pytest.mark.parametrize("code", [
    "\u0661\u0662",            # Arabic-Indic digits: a number token, but no binary64 value
    "1 + \uff15",              # a full-width digit
    "#18446744073709551616",   # one above the largest substep number
    "$99999999999999999999999",
])
def test_tokens_without_a_value_are_refused(code):
    with pytest.raises(ValueError):
        Program().add_formula_procedure(1, code, [])


def test_deep_unclosed_parentheses_report_the_end():
    with pytest.raises(ValueError) as info:
        Program().add_formula_procedure(1, "(" * 100_000, [])
    assert str(info.value) == "UnrecognizedEof { location: 100000, expected: " + OPERAND_START + " }"
    assert info.value.__notes__[0].startswith("..." + "(" * 40 + "\n" + " " * 43 + "^ the formula ends too early")


# -- arguments and registration -----------------------------------------------

def test_lone_surrogate_is_an_encoding_error():
    p = Program()
    with pytest.raises(UnicodeEncodeError):
        p.add_formula_procedure(1, "x + '\ud800'", [])
    assert p.procedure_index == 0


@pytest.mark.parametrize("args, error, prefix", [
    ((1.0, "1", []), TypeError, "argument 'index': "),
    ((-1, "1", []), OverflowError, None),
    ((1, b"1", []), TypeError, "argument 'code': "),
    ((1, None, []), TypeError, "argument 'code': "),
    ((1, "1", "12"), TypeError, "argument 'procedures': "),
    ((1, "1", 3), TypeError, "argument 'procedures': "),
    ((1, "1", {3: 3}), TypeError, "argument 'procedures': "),
    ((1, "1", (x for x in [3])), TypeError, "argument 'procedures': "),
    ((1, "1", [1.0]), TypeError, "argument 'procedures': "),
    ((1, "1", [2 ** 64]), OverflowError, None),
    ((1, "1", [-1]), OverflowError, None),
    # conversions run in parameter order, all before parsing
    ((1.0, b"1", "x"), TypeError, "argument 'index': "),
    ((1, b"1", "x"), TypeError, "argument 'code': "),
    ((1, "1 +", "x"), TypeError, "argument 'procedures': "),
])
def test_argument_conversions(args, error, prefix):
    p = Program()
    with pytest.raises(error) as info:
        p.add_formula_procedure(*args)
    if prefix is not None:
        assert str(info.value).startswith(prefix)
    assert p.procedure_index == 0


def test_keywords_and_missing_arguments():
    p = Program()
    p.add_formula_procedure(procedures=(), code="2", index=3)
    assert p.procedure_index == 3
    with pytest.raises(TypeError):
        p.add_formula_procedure(4, "2")
    with pytest.raises(TypeError):
        p.add_formula_procedure(4, "2", [], [])
    with pytest.raises(TypeError):
        p.add_formula_procedure(4, "2", procs=[])


def test_any_sequence_of_indices_is_accepted():
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_constant_procedure(4, 2.0)
    p.add_constant_procedure(5, 3.0)
    p.add_formula_procedure(6, "#1 * #2 + #3", (4, 5, True))    # 7
    p.add_formula_procedure(7, "#2 - #1", range(4, 6))         # 1
    p.add_formula_procedure(8, "#1 * 100 + #2 * 10 + #3", [6, 7, 7])
    assert p.execute(demand(), MARK) == 711.0


def test_registry_checks_listed_indices_in_order_then_index():
    p = Program()
    p.add_constant_procedure(4, 1.0)
    with pytest.raises(ValueError, match="^Missing procedure index 9$"):
        p.add_formula_procedure(1, "#1 + #2", [4, 9, 8])
    with pytest.raises(ValueError, match="^Missing procedure index 8$"):
        p.add_formula_procedure(4, "#1", [4, 8])   # 4 is taken too: the list is checked first
    with pytest.raises(ValueError, match="^Duplicated procedure index$"):
        p.add_formula_procedure(4, "#1", [4])
    with pytest.raises(ValueError, match="^Missing procedure index 1$"):
        p.add_formula_procedure(1, "#1", [1])      # no procedure can list itself
    with pytest.raises(ValueError, match="^Unrecognized"):
        p.add_formula_procedure(1, "1 +)", [9])    # parsing comes before the registry
    assert p.procedure_index == 4
    p.add_formula_procedure(1, "x + #1", [4])
    assert p.procedure_index == 1


# -- meaning ----------------------------------------------------------------

ENV = {"a": 24.0, "b": 4.0, "c": 2.0, "x": 3.0, "x_1": 5.0, "net price": 10.0, "#1": 100.0,
       "X": -1.0, "é": 0.5, "a\x00b": 7.0}


@pytest.mark.parametrize("code, expected", [
    ("1 + 2 * 3", 7.0),
    ("(1 + 2) * 3", 9.0),
    ("2 * 3 + 1", 7.0),
    ("a - b - c", 18.0),        # (a - b) - c
    ("a - (b - c)", 22.0),
    ("a / b / c", 3.0),         # (a / b) / c
    ("a / b * c", 12.0),
    ("a - b + c", 22.0),
    ("-2 * 3", -6.0),
    ("-x * b", -12.0),
    ("3--2", 5.0),
    ("-(1+2)", -3.0),
    ("2*-3", -6.0),
    ("--x", 3.0),
    ("---x", -3.0),
    ("2*x+1", 7.0),
    ("\t1\n+\r\n2 \u2003* 3\u00a0", 7.0),     # any white space between tokens
    ("1.5e2 + 2E-1 + 1e+1", 1.5e2 + 2E-1 + 1e+1),
    ("0.1 + 0.2", 0.1 + 0.2),
    ("x_1 * \"net price\"", 50.0),
    ("'net price' - \"x\" - 'x' - x", 1.0),  # quoted and bare forms name one variable
    ("'#1' / 4", 25.0),
    ("X + x", 2.0),                          # names are case-sensitive
    ("'\u00e9' * 2", 1.0),
    ("'a\x00b' + 1", 8.0),
    ("1e400", math.inf),
    ("-1e400", -math.inf),
    ("1 / 0", math.inf),
    ("-1 / 0", -math.inf),
    ("1 / -0", -math.inf),
    ("1e-400", 0.0),
    ("0 / 0", math.nan),
])
def test_results(code, expected):
    assert same_float(evaluate(code, ENV), expected)


@pytest.mark.parametrize("code, expected", [
    ("-0", -0.0),
    ("-(0)", -0.0),
    ("--0", 0.0),
    ("0 * -1", -0.0),
    ("-x", -0.0),
    ("0 - x", 0.0),
])
def test_signed_zeros(code, expected):
    assert bits(evaluate(code, {"x": 0.0})) == bits(expected)


def test_environment_values_pass_unchanged():
    nan_in = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_1234))[0]
    assert same_float(evaluate("x", {"x": nan_in}), nan_in)
    assert evaluate("x * 1", {"x": math.inf}) == math.inf
    assert evaluate("x", {"x": 5}) == 5.0


@pytest.mark.parametrize("code, env, subs, expected", [
    ("#1 + $2", None, [1.5, 2.0], 3.5),
    ("$2 + #10", None, [float(i) for i in range(1, 11)], 12.0),
    ("#1 + #1", None, [2.5], 5.0),
    ("#2 - #1", None, [2.0, 7.0], 5.0),
    ("#3", None, [1.0, 2.0], MARK),             # beyond the list: undefined, not an error
    ("$3", None, [1.0, 2.0], MARK),
    ("#1", None, [], MARK),
    ("#18446744073709551615", None, [1.0], MARK),
    ("x + 1", None, [], MARK),                  # missing variable
    ("x + 1", {"y": 1.0}, [], MARK),
    ("0 * x", None, [], MARK),
    ("x / 0", {"y": 1.0}, [], MARK),
    ("-x", None, [], MARK),
    ("#1 * 0", None, [None], MARK),
    ("1 + #1 * x", {"x": 1.0}, [None], MARK),
    ("x * #1", {"x": 1.0}, [None], MARK),
])
def test_substeps_and_undefined(code, env, subs, expected):
    result = evaluate(code, env, subs)
    assert result is expected if expected is MARK else result == expected


def test_a_substep_runs_in_the_formulas_frame():
    p = Program()
    p.add_varname_procedure(10, "x", -1.0)
    p.add_formula_procedure(11, "#1 * 10 + x", [10])
    p.add_setenv_procedure(12, {"x": 4.0}, 11)
    assert p.execute(demand(), MARK) == 44.0


def test_right_operand_is_evaluated_after_an_undefined_left():
    # A backtracking signal from the right operand still leaves the formula,
    # so the enclosing backtracking branch goes on with its next branch. Had
    # evaluation stopped at the undefined left operand, the result would be
    # the undefined marker.
    for code, expected in (("a * #1", 7.0), ("#1 * a", 7.0), ("a * 2", MARK)):
        p = Program()
        p.add_matrix_procedure(10, MatrixProcedure())    # no rows: signals below a backtracking branch
        p.add_constant_procedure(11, 7.0)
        p.add_formula_procedure(12, code, [10])
        p.add_branching_procedure_with_quantity_pred(13, [(None, None, 12)], 11, True)
        result = p.execute(demand(), MARK)
        assert result is expected if expected is MARK else result == expected, code


def test_formula_procedures_nest():
    p = Program()
    p.add_formula_procedure(1, "x * 2", [])
    p.add_formula_procedure(2, "#1 + #1 / 4", [1])
    p.add_formula_procedure(3, "-#1", [2])
    p.add_setenv_procedure(4, {"x": 2.0}, 3)
    assert p.execute(demand(), MARK) == -5.0
    assert p.execute_many([demand(), demand()], MARK) == [-5.0, -5.0]


# -- sizes --------------------------------------------------------------------

def test_one_million_characters():
    code = "x+" * 499_999 + "x "
    assert len(code) == 1_000_000
    assert evaluate(code, {"x": 0.5}) == 250_000.0


def test_two_hundred_thousand_terms():
    code = "+".join(["1"] * 200_000)
    assert evaluate(code) == 200_000.0
    assert evaluate("-".join(["x"] * 200_000), {"x": 1.0}) == -199_998.0


def test_hundred_thousand_nested_parentheses():
    n = 100_000
    assert evaluate("(" * n + "x" + ")" * n, {"x": 2.0}) == 2.0
    # a tree as deep as the nesting: 1-(1-(1-(...(1-1))))
    assert evaluate("(1-" * n + "1" + ")" * n) == 1.0
    assert evaluate("x*(" * n + "x" + ")" * n, {"x": -1.0}) == -1.0


def test_hundred_thousand_unary_minus_signs():
    assert evaluate("-" * 100_000 + "x", {"x": 3.0}) == 3.0
    assert evaluate("-" * 100_001 + "x", {"x": 3.0}) == -3.0
    assert evaluate("-(" * 100_000 + "x+1" + ")" * 100_000, {"x": 3.0}) == 4.0


# -- against a reference ------------------------------------------------------

NAMES = {"a": "a", "b": "b", "x_1": "x_1", "net price": '"net price"', "#1": "'#1'", "missing": "missing"}


def ieee_div(a, b):
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


OPS = {"+": (1, lambda a, b: a + b), "-": (1, lambda a, b: a - b),
       "*": (2, lambda a, b: a * b), "/": (2, ieee_div)}

# A tree is ("lit", x) | ("var", name) | ("neg", tree) | (op, left, right).
leaves = st.one_of(
    st.tuples(st.just("lit"), st.floats(min_value=0.0, allow_nan=False, allow_infinity=False)),
    st.tuples(st.just("var"), st.sampled_from(sorted(NAMES))),
)
trees = st.recursive(
    leaves,
    lambda sub: st.one_of(
        st.tuples(st.just("neg"), sub),
        st.tuples(st.sampled_from(sorted(OPS)), sub, sub),
    ),
    max_leaves=25,
)


def render(tree, spaces):
    """Formula text with only the parentheses the grammar needs."""
    kind = tree[0]
    if kind == "lit":
        return repr(tree[1])
    if kind == "var":
        return NAMES[tree[1]]
    if kind == "neg":
        inner = render(tree[1], spaces)
        return "-(" + inner + ")" if tree[1][0] in OPS else "-" + inner
    level = OPS[kind][0]
    left, right = render(tree[1], spaces), render(tree[2], spaces)
    if tree[1][0] in OPS and OPS[tree[1][0]][0] < level:
        left = "(" + left + ")"
    if tree[2][0] in OPS and OPS[tree[2][0]][0] <= level:
        right = "(" + right + ")"
    sep = " " if spaces else ""
    return left + sep + kind + sep + right


def reference(tree, env):
    """The value of the tree in IEEE arithmetic, or MARK if a variable is missing."""
    kind = tree[0]
    if kind == "lit":
        return tree[1]
    if kind == "var":
        return env.get(tree[1], MARK)
    if kind == "neg":
        v = reference(tree[1], env)
        return MARK if v is MARK else -v
    left, right = reference(tree[1], env), reference(tree[2], env)
    if left is MARK or right is MARK:
        return MARK
    return OPS[kind][1](left, right)


@settings(max_examples=400, deadline=None)
@given(tree=trees, spaces=st.booleans(),
       values=st.fixed_dictionaries({name: st.floats() for name in NAMES if name != "missing"}))
def test_formulas_compute_what_python_computes(tree, spaces, values):
    code = render(tree, spaces)
    expected = reference(tree, values)
    result = evaluate(code, values)
    if expected is MARK:
        assert result is MARK, code
    else:
        assert same_float(result, expected), (code, result, expected)

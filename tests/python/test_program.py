"""Program: constructor, copy, procedure_index and the simple builders."""

import inspect
import math

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import Program
from conftest import demand

MARK = object()

SIMPLE_BUILDERS = {
    "add_identity_procedure": (
        "(index: ProcedureIndex, proc: ProcedureIndex, /)",
        "Add an IdentityProcedure to the current program with the given `index`"),
    "add_undefined_procedure": (
        "(index: int, title: str = None)",
        "Add an UndefinedProcedure to the current program with the given `index`."),
    "add_constant_procedure": (
        "(index: int, value: float)",
        "Add a ConstantProcedure to the current program with the given `index`."),
    "add_getattr_procedure": (
        "(index: int, attr: str)",
        "Add a GetAttributeProcedure to the current program with the given\n`index`."),
    "add_varname_procedure": ("(index: ProcedureIndex, varname: str, default: float, /)", None),
    "add_ceil_procedure": (
        "(index: ProcedureIndex, proc: ProcedureIndex, /)",
        "Add a CeilRoundingProcedure to the current program with the given\n`index`."),
    "add_floor_procedure": (
        "(index: ProcedureIndex, proc: ProcedureIndex, /)",
        "Add a FloorRoundingProcedure to the current program with the given\n`index`."),
    "add_setenv_procedure": (
        "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)",
        "Add a SetEnvProcedure to the current program with the given `index`."),
    "add_setfallback_procedure": (
        "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)",
        "Add a SetFallbackEnvProcedure to the current program with the given\n`index`."),
}


def run(p, attrs=None):
    return p.execute(demand(attrs), MARK)


@pytest.mark.parametrize("name", SIMPLE_BUILDERS)
def test_builder_documentation(name):
    signature, body = SIMPLE_BUILDERS[name]
    method = getattr(Program, name)
    assert method.__text_signature__ == signature
    if body is None:
        assert "`varname`" in method.__doc__ and "`index`" in method.__doc__
    else:
        assert method.__doc__ == body


def test_copy_documentation():
    assert Program.copy.__text_signature__ == "($self)"
    assert Program.copy.__doc__ == (
        "Make a deep copy of the program.\n\n"
        "You can use this to cache programs that need further procedures.\n"
        "After you created a program, you may want enclose its top procedure\n"
        "as the sup-procedure, but keep the original program unaffected.\n")


def test_method_table_order():
    names = [n for n in Program.__dict__ if not n.startswith("__")]
    assert names == ["copy", "add_identity_procedure", "add_undefined_procedure", "add_constant_procedure",
                     "add_getattr_procedure", "add_varname_procedure", "add_formula_procedure", "add_ceil_procedure",
                     "add_floor_procedure", "add_round_procedure", "add_setenv_procedure",
                     "add_setfallback_procedure", "add_branching_procedure_with_validity_pred",
                     "add_branching_procedure_with_execution_pred", "add_branching_procedure_with_quantity_pred",
                     "add_branching_procedure_with_match_attr_pred", "add_branching_procedure_with_attr_in_range_pred",
                     "add_matrix_procedure", "execute", "execute_many", "execute_arrow", "execute_arrow_stream",
                     "explain", "coverage", "lint", "compare", "to_bytes", "from_bytes", "procedure_index"]


def test_new_program_and_a_constant(program):
    assert program.procedure_index == 0
    assert program.add_constant_procedure(5, 2.5) is None
    assert program.procedure_index == 5
    assert run(program) == 2.5


def test_duplicate_index_changes_nothing(program):
    program.add_constant_procedure(5, 2.5)
    program.add_constant_procedure(6, 1.0)
    with pytest.raises(ValueError) as info:
        program.add_constant_procedure(5, 9.0)
    assert str(info.value) == "Duplicated procedure index"
    assert program.procedure_index == 6
    program.add_identity_procedure(7, 5)
    assert run(program) == 2.5


@pytest.mark.parametrize("index, proc", [(6, 99), (5, 5)])
def test_missing_subprocedure(program, index, proc):
    with pytest.raises(ValueError) as info:
        program.add_identity_procedure(index, proc)
    assert str(info.value) == f"Missing procedure index {proc}"
    assert program.procedure_index == 0


def test_missing_wins_over_duplicate(program):
    program.add_constant_procedure(1, 1)
    with pytest.raises(ValueError, match="^Missing procedure index 18446744073709551615$"):
        program.add_ceil_procedure(1, 2**64 - 1)


def test_each_simple_kind(program):
    program.add_getattr_procedure(1, "x")
    program.add_ceil_procedure(2, 1)
    program.add_floor_procedure(3, 1)
    program.add_identity_procedure(4, 1)
    program.add_varname_procedure(5, "v", 7)
    program.add_setenv_procedure(6, {"v": 1}, 5)
    program.add_setfallback_procedure(7, {"v": 2, "w": 3}, 5)
    program.add_setfallback_procedure(8, {"v": 2}, 6)
    program.add_undefined_procedure(9, "a title")
    d = demand({"x": 2.5})
    results = {}
    for top in range(1, 10):
        p = program.copy()
        p.add_identity_procedure(100, top)
        results[top] = p.execute(d, MARK)
    assert results == {1: 2.5, 2: 3.0, 3: 2.0, 4: 2.5, 5: 7.0, 6: 1.0, 7: 2.0, 8: 1.0, 9: MARK}
    assert run(program, {}) is MARK  # the title never reaches Python


def test_undefined_title_forms(program):
    program.add_undefined_procedure(1)
    program.add_undefined_procedure(2, None)
    program.add_undefined_procedure(index=3, title="x")
    assert run(program) is MARK
    with pytest.raises(TypeError, match="^argument 'title': "):
        program.add_undefined_procedure(4, 5)


def test_all_parameters_accept_keywords(program):
    program.add_constant_procedure(index=1, value=2)
    program.add_ceil_procedure(index=2, proc=1)
    program.add_floor_procedure(proc=2, index=3)
    program.add_identity_procedure(index=4, proc=3)
    program.add_getattr_procedure(index=5, attr="x")
    program.add_varname_procedure(index=6, varname="v", default=1)
    program.add_setenv_procedure(index=7, environment={"v": 3}, proc=6)
    program.add_setfallback_procedure(index=8, environment={}, proc=7)
    assert run(program) == 3.0
    with pytest.raises(TypeError, match=r"^Program\.add_setenv_procedure\(\) got an unexpected keyword "
                                        r"argument 'env'$"):
        program.add_setenv_procedure(9, env={}, proc=6)


@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.add_constant_procedure(-1, 1), OverflowError, None),
    (lambda p: p.add_constant_procedure(2**64, 1), OverflowError, None),
    (lambda p: p.add_constant_procedure(1.0, 1), TypeError, "argument 'index': "),
    (lambda p: p.add_constant_procedure("1", 1), TypeError, "argument 'index': "),
    (lambda p: p.add_constant_procedure(1, "2"), TypeError, "argument 'value': "),
    (lambda p: p.add_getattr_procedure(1, b"x"), TypeError, "argument 'attr': "),
    (lambda p: p.add_getattr_procedure(1, "\ud800"), UnicodeEncodeError, None),
    (lambda p: p.add_varname_procedure(1, None, 1), TypeError, "argument 'varname': "),
    (lambda p: p.add_varname_procedure(1, "v", None), TypeError, "argument 'default': "),
    (lambda p: p.add_setenv_procedure(1, [("x", 1)], 0), TypeError, "argument 'environment': "),
    (lambda p: p.add_setenv_procedure(1, {5: 1}, 0), TypeError, "argument 'environment': "),
    (lambda p: p.add_setfallback_procedure(1, {"x": "1"}, 0), TypeError, "argument 'environment': "),
    (lambda p: p.add_ceil_procedure(1, -5), OverflowError, None),
    (lambda p: p.add_floor_procedure(1, None), TypeError, "argument 'proc': "),
])
def test_conversion_failures_change_nothing(program, call, error, message):
    program.add_constant_procedure(0, 4)
    program.add_constant_procedure(3, 4.5)
    with pytest.raises(error) as info:
        call(program)
    if message is not None:
        assert str(info.value).startswith(message)
    else:
        assert not str(info.value).startswith("argument")
    assert program.procedure_index == 3
    program.add_constant_procedure(1, 1)  # index 1 was not taken by the failed call


def test_conversions_follow_parameter_order(program):
    with pytest.raises(TypeError, match="^argument 'index': "):
        program.add_setenv_procedure(None, None, None)
    with pytest.raises(TypeError, match="^argument 'environment': "):
        program.add_setenv_procedure(1, None, None)
    with pytest.raises(TypeError, match="^argument 'proc': "):
        program.add_setenv_procedure(1, {}, None)


def test_index_protocol_values(program):
    class Four:
        def __index__(self):
            return 4

    program.add_constant_procedure(True, 1)
    program.add_constant_procedure(Four(), 2)
    program.add_constant_procedure(2**64 - 1, 3)
    program.add_identity_procedure(False, 4)
    assert run(program) == 2.0
    assert program.procedure_index == 0


def test_float_protocol_values(program):
    class Quarter:
        def __float__(self):
            return 0.25

    program.add_constant_procedure(1, True)
    assert run(program) == 1.0
    program.add_constant_procedure(2, Quarter())
    assert run(program) == 0.25
    program.add_constant_procedure(3, math.nan)
    assert math.isnan(run(program))
    program.add_setenv_procedure(4, {"x": 1}, 3)
    program.add_varname_procedure(5, "x", 0)
    program.add_setenv_procedure(6, {"x": 1}, 5)
    assert run(program) == 1.0 and type(run(program)) is float


def test_copy_is_independent(program):
    program.add_constant_procedure(1, 1.5)
    q = program.copy()
    assert q.procedure_index == 1 and type(q) is Program
    q.add_constant_procedure(9, 2)
    assert q.procedure_index == 9 and program.procedure_index == 1
    with pytest.raises(ValueError, match="^Missing procedure index 9$"):
        program.add_identity_procedure(2, 9)
    program.add_constant_procedure(9, 3)  # free in the original
    assert run(program) == 3.0 and run(q) == 2.0


@pytest.mark.parametrize("make", [lambda: Program(1000), lambda: Program(capacity=1000), lambda: Program(None)])
def test_capacity_is_only_a_hint(make):
    p = make()
    assert p.procedure_index == 0
    p.add_constant_procedure(1, 2)
    assert run(p) == 2.0


@pytest.mark.parametrize("capacity, error", [
    (-1, OverflowError),
    (2**64, OverflowError),
    (2**64 - 1, OverflowError),
    (2**32, OverflowError),
    (1.5, TypeError),
])
def test_capacity_failures(capacity, error):
    with pytest.raises(error):
        Program(capacity)


def test_argument_errors_use_the_interpreter_wording(program):
    cases = [
        (lambda: program.copy(1), r"Program\.copy\(\) takes 0 positional arguments but 1 was given"),
        (lambda: program.add_constant_procedure(1),
         r"Program\.add_constant_procedure\(\) missing 1 required positional argument: 'value'"),
        (lambda: program.add_undefined_procedure(1, None, 3),
         r"Program\.add_undefined_procedure\(\) takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: program.add_constant_procedure(1, 2, index=1),
         r"Program\.add_constant_procedure\(\) got multiple values for argument 'index'"),
        (lambda: Program(1, 2), r"Program\(\) takes from 0 to 1 positional arguments but 2 were given"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=f"^{message}$"):
            call()


PARAMETERS = {
    "add_identity_procedure": "index, proc",
    "add_undefined_procedure": "index, title=None",
    "add_constant_procedure": "index, value",
    "add_getattr_procedure": "index, attr",
    "add_varname_procedure": "index, varname, default",
    "add_ceil_procedure": "index, proc",
    "add_floor_procedure": "index, proc",
    "add_setenv_procedure": "index, environment, proc",
    "add_setfallback_procedure": "index, environment, proc",
}


def python_twin(name):
    """A Python function with the parameters the method accepts."""
    namespace = {}
    exec(f"def {name}({PARAMETERS[name]}): pass", namespace)
    function = namespace[name]
    function.__qualname__ = f"Program.{name}"
    return function, [p.split("=")[0] for p in PARAMETERS[name].split(", ")]


VALID = {"index": 1, "proc": 0, "title": None, "value": 1.0, "attr": "a", "varname": "v", "default": 0.0,
         "environment": {}}


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(sorted(SIMPLE_BUILDERS)), st.integers(0, 5),
       st.lists(st.sampled_from(["index", "proc", "title", "value", "attr", "environment", "bogus"]),
                unique=True, max_size=4))
def test_argument_matching_agrees_with_python(name, npositional, keywords):
    twin, params = python_twin(name)
    positional = [VALID.get(p, 0) for p in params][:npositional] + [0] * max(0, npositional - len(params))
    kwargs = {k: VALID.get(k, 0) for k in keywords}
    try:
        twin(*positional, **kwargs)
        expected = None
    except TypeError as e:
        expected = str(e)
    p = Program()
    p.add_constant_procedure(0, 1)
    try:
        getattr(p, name)(*positional, **kwargs)
        got = None
    except TypeError as e:
        got = str(e)
    except ValueError:
        got = None  # matched, then refused by the registry
    assert got == expected

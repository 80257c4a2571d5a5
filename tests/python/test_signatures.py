"""Text signatures against the argument matcher.

For every method, constructor and function of the module, what
inspect.signature shows (the parameters' names, which are positional-only or
keyword-only, which are required) must be what the calls accept, unless
docs/api.md lists the callable among the text signatures that differ from the
calls. The matcher is probed with placeholder arguments that no conversion
takes: a call that passes matching stops at its first conversion, one that
fails raises the interpreter's TypeError ("f() got/takes/missing ...").
"""

import datetime as dt
import inspect
import pathlib
import re

import pyarrow as pa
import pytest

import _lowlevel as ll

P = inspect.Parameter
X = object()  # converts to nothing
MATCHING = re.compile(r"\(\) (got|takes|missing) ")
API = pathlib.Path(__file__).resolve().parents[2] / "docs" / "api.md"


def priced():
    program = ll.Program()
    program.add_constant_procedure(1, 2.0)
    day = dt.datetime(2025, 1, 6)
    return program.execute_arrow(pa.table({"date": [day], "quantity": [1], "start_date": [day]}), reasons=True)


INSTANCES = {
    "Program": ll.Program,
    "NullDemand": ll.NullDemand,
    "ExternalObject": lambda: ll.ExternalObject("a", 1),
    "UnitaryDemand": ll.UnitaryDemand.default,
    "MatrixProcedure": ll.MatrixProcedure,
    "MatrixRow": ll.MatrixRow,
    "PriceColumn": lambda: priced()[0],
    "ReasonColumn": lambda: priced()[1],
    "PriceStream": lambda: ll.Program().execute_arrow_stream(
        pa.table({"date": [dt.datetime(2025, 1, 6)], "quantity": [1], "start_date": [dt.datetime(2025, 1, 6)]})),
}


def module_callables():
    """Name -> (receiver its text signature must mark, the object it documents, a maker of what to call)."""
    found = {}
    for name in ll.__all__ + ["_reconstruct"]:
        obj = getattr(ll, name)
        found[name] = ("", obj, lambda obj=obj: obj)  # a constructor or a function
    for class_name, make in INSTANCES.items():
        cls = type(make())
        for attr, member in vars(cls).items():
            kind = type(member).__name__
            if kind == "method_descriptor":  # a fresh instance for every call
                found[f"{class_name}.{attr}"] = ("$self", member, lambda make=make, attr=attr: getattr(make(), attr))
            elif kind == "classmethod_descriptor":
                found[f"{class_name}.{attr}"] = ("$cls", member, lambda cls=cls, attr=attr: getattr(cls, attr))
    return found


CALLABLES = module_callables()


def documented():
    """The callables the list "Text signatures" of docs/api.md names: the backquoted names before each item's colon."""
    section = API.read_text().split("\n## Where docstrings and text signatures differ from the calls\n", 1)[1]
    listing = section.split("\n## ", 1)[0].split("\nText signatures:\n\n", 1)[1].split("\n\n", 1)[0]
    names = set()
    for item in re.split(r"^- ", listing, flags=re.M)[1:]:
        inside = False
        for end, char in enumerate(item):
            inside ^= char == "`"
            if char == ":" and not inside:
                break
        for name in re.findall(r"`([A-Za-z_][\w.]*)", item[:end]):
            names.add(name if "." in name or hasattr(ll, name) else f"Program.{name}")
    return names


DOCUMENTED = documented()


def matching_error(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        if MATCHING.search(str(e)):
            return str(e)
    except Exception:
        pass
    return None


def disagreements(make, shown):
    """How the calls that `make()` accepts differ from the signature `shown`."""
    params = list(shown.parameters.values())
    if any(p.kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD) for p in params):
        return ["shows *args or **kwargs"]
    positional = [p for p in params if p.kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD)]
    required = [p for p in params if p.default is P.empty]

    def call(by_position, by_keyword=(), extra=None):
        kwargs = {p.name: X for p in by_keyword}
        if extra:
            kwargs[extra] = X
        return matching_error(make(), [X] * len(by_position), kwargs)

    def shown_way(ps):  # positional-only ones by position, the rest by keyword
        return [p for p in ps if p.kind is P.POSITIONAL_ONLY], [p for p in ps if p.kind is not P.POSITIONAL_ONLY]

    faults = []
    for what, error in [
        ("the required parameters", call(*shown_way(required))),
        ("every parameter, by position where it can be", call(positional, params[len(positional):])),
        ("every parameter, by keyword where it can be", call(*shown_way(params))),
    ]:
        if error:
            faults.append(f"{what} refused: {error}")
    for p in required:
        error = call(*shown_way([q for q in required if q is not p])) or ""
        if "missing" not in error or (p.kind is not P.POSITIONAL_ONLY and f"'{p.name}'" not in error):
            faults.append(f"'{p.name}' shown as required, yet a call without it gives {error or 'no matching error'}")
    positional_only = [p for p in params if p.kind is P.POSITIONAL_ONLY]
    if positional_only:
        error = call([], positional_only + shown_way(required)[1]) or ""
        for p in positional_only:
            if "positional-only" not in error or p.name not in error:
                faults.append(f"'{p.name}' shown as positional-only, yet by keyword: {error or 'accepted'}")
    if "takes" not in (call(positional + [None]) or ""):
        faults.append(f"{len(positional) + 1} positional arguments accepted, {len(positional)} shown")
    if "unexpected keyword" not in (call(*shown_way(required), extra="no_such_parameter") or ""):
        faults.append("an unknown keyword accepted")
    return faults


def faults_of(name):
    receiver, documents, make = CALLABLES[name]
    text = documents.__text_signature__
    faults = []
    if not (text.startswith(f"({receiver}") if receiver else "$" not in text):
        faults.append(f"the text signature {text!r} does not mark the receiver {receiver or 'as absent'}")
    try:
        shown = inspect.signature(make())
    except ValueError as e:
        return faults + [f"inspect.signature cannot read it: {e}"]
    return faults + disagreements(make, shown)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_text_signature_shows_the_calls_or_is_documented(name):
    faults = faults_of(name)
    if name in DOCUMENTED:
        assert faults, f"docs/api.md lists {name} as differing from its calls, yet it shows them"
    else:
        assert faults == [], f"{name} is not in the list of docs/api.md, yet it differs from its calls"


def test_documented_names_are_callables_of_the_module():
    assert {"Program.add_setenv_procedure", "float_round", "MatrixProcedure.add_row", "Program"} <= DOCUMENTED
    assert DOCUMENTED <= set(CALLABLES)


def test_every_kind_of_callable_is_probed():
    assert {"Program.execute_arrow", "UnitaryDemand.default", "PriceColumn.to_list", "ReasonColumn.__arrow_c_array__",
            "MatrixRow.add_default", "_reconstruct", "UnitaryDemand"} <= set(CALLABLES)


def python_function(params):
    return eval(f"lambda {params}: None")


# (what the function takes, what its signature shows, a fault the probe must report; None for none)
PROBE_CASES = [
    ("a, /, b, *, c=1", "a, /, b, *, c=1", None),
    ("a, b", "a, b, /", "shown as positional-only"),
    ("a, /, b", "a, b", "refused"),
    ("a, *, b=1", "a, b=1", "refused"),
    ("a, b=1", "a, *, b=1", "positional arguments accepted"),
    ("a, b", "a, b=2", "refused"),
    ("a, b=2", "a, b", "shown as required"),
    ("a, environment", "a, env", "refused"),
    ("a, env, **kwargs", "a, env", "unknown keyword accepted"),
    ("a", "self, a", "refused"),
]


@pytest.mark.parametrize("takes, shows, fault", PROBE_CASES)
def test_probe_finds_each_kind_of_difference(takes, shows, fault):
    faults = disagreements(lambda: python_function(takes), inspect.signature(python_function(shows)))
    if fault is None:
        assert faults == []
    else:
        assert any(fault in f for f in faults), faults

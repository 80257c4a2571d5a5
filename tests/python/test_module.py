"""The module as imported: registrations, documentation, class properties."""

import pytest

import _lowlevel
from conftest import demand, run_python

ALL = ["Program", "NullDemand", "ExternalObject", "UnitaryDemand", "MatrixProcedure", "MatrixRow", "float_round"]
SIGNATURES = {
    "Program": "(capacity: int = None)",
    "NullDemand": "()",
    "ExternalObject": "(name, id)",
    "UnitaryDemand": "(date, quantity, start_date, attrs)",
    "MatrixProcedure": "()",
    "MatrixRow": "()",
}
CLASSES = list(SIGNATURES)


def test_all_lists_the_registrations_in_order():
    assert _lowlevel.__name__ == "_lowlevel"
    assert _lowlevel.__all__ == ALL
    public = [name for name in vars(_lowlevel) if not name.startswith("_")]
    assert public == _lowlevel.__all__  # nothing else, and attributes in registration order


def test_module_doc_describes_the_runtime():
    doc = _lowlevel.__doc__
    assert "price tables" in doc and "Python" in doc


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity_and_text_signature(name):
    cls = getattr(_lowlevel, name)
    assert cls.__module__ == "varnel"
    assert cls.__qualname__ == name
    assert cls.__text_signature__ == SIGNATURES[name]
    assert not (cls.__doc__ or "").startswith(name)  # the signature line is not part of the doc


def test_program_doc_states_the_rules():
    doc = _lowlevel.Program.__doc__
    for phrase in ("pricing program", "create_program", "ValueError", "entry point", "add_"):
        assert phrase in doc


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_lowlevel, name),), {})


@pytest.mark.parametrize("make", [
    _lowlevel.Program,
    _lowlevel.NullDemand,
    lambda: _lowlevel.ExternalObject("a", 1),
    demand,
])
def test_instances_have_no_dict_and_no_weakrefs(make):
    import weakref
    obj = make()
    with pytest.raises(AttributeError):
        obj.foo = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_read_only_attributes():
    with pytest.raises(AttributeError):
        _lowlevel.Program().procedure_index = 3
    with pytest.raises(AttributeError):
        demand().date = None


def test_default_repr_shows_the_package_name():
    assert repr(_lowlevel.NullDemand()).startswith("<varnel.NullDemand object at ")


def test_second_initialisation_is_refused():
    out = run_python(
        "import sys, importlib\n"
        "import _lowlevel\n"
        "first = _lowlevel\n"
        "del sys.modules['_lowlevel']\n"
        "for attempt in range(2):\n"
        "    try:\n"
        "        importlib.import_module('_lowlevel')\n"
        "    except ImportError as e:\n"
        "        print('refused:', e)\n"
        "print(first.Program().procedure_index)\n"
    )
    lines = out.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("refused:") and lines[1].startswith("refused:")
    assert lines[2] == "0"  # the first module keeps working

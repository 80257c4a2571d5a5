import _lowlevel


def test_module_imports():
    assert _lowlevel.__name__ == "_lowlevel"

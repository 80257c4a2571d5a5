"""Use discipline of Program objects: Python code run by a conversion that
calls back into the same program gets the binding's RuntimeError, and the
program stays intact."""

import pytest

from _lowlevel import Program
from conftest import demand

MARK = object()


class Calls:
    """An index and float protocol that runs `action` first."""

    def __init__(self, action, value=7):
        self.action = action
        self.value = value

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


@pytest.mark.parametrize("action, message", [
    (lambda p: p.execute(demand(), MARK), "Already mutably borrowed"),
    (lambda p: p.execute_many([demand()], MARK), "Already mutably borrowed"),
    (lambda p: p.copy(), "Already mutably borrowed"),
    (lambda p: p.procedure_index, "Already mutably borrowed"),
    (lambda p: p.add_constant_procedure(50, 1), "Already borrowed"),
])
@pytest.mark.parametrize("builder", [
    lambda p, x: p.add_constant_procedure(x, 2),
    lambda p, x: p.add_constant_procedure(8, x),
    lambda p, x: p.add_setenv_procedure(8, {"v": x}, 1),
    lambda p, x: p.add_identity_procedure(8, x),
])
def test_callbacks_during_an_add_are_refused(action, message, builder):
    p = Program()
    p.add_constant_procedure(1, 3)
    with pytest.raises(RuntimeError) as info:
        builder(p, Calls(lambda: action(p), value=1))
    assert str(info.value) == message
    assert p.procedure_index == 1
    assert p.execute(demand(), MARK) == 3.0
    p.add_constant_procedure(8, 4)  # nothing was registered, and the program is usable again
    p.add_constant_procedure(50, 5)


def test_reading_the_program_while_a_sequence_is_converted():
    p = Program()
    p.add_constant_procedure(1, 3)
    seen = []

    class Demands:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            seen.append((p.procedure_index, p.copy().procedure_index, p.execute(demand(), MARK)))
            try:
                p.add_constant_procedure(2, 1)
            except RuntimeError as e:
                seen.append(str(e))
            return demand()

    assert p.execute_many(Demands(), MARK) == [3.0]
    assert seen == [(1, 1, 3.0), "Already borrowed"]
    p.add_constant_procedure(2, 1)


def test_other_programs_are_unaffected():
    p, q = Program(), Program()
    q.add_constant_procedure(1, 6)
    p.add_constant_procedure(1, Calls(lambda: q.add_constant_procedure(2, q.execute(demand(), MARK))))
    assert q.procedure_index == 2 and q.execute(demand(), MARK) == 6.0

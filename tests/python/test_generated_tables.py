"""The committed parser and Unicode tables match what their generators make."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
UNICODE_VERSION_DIFFERS = 3


def run(script, *args):
    return subprocess.run([sys.executable, str(TOOLS / script), *args],
                          capture_output=True, text=True, cwd=ROOT)


def test_parser_tables_are_up_to_date():
    result = run("gen_parser.py", "--check")
    assert result.returncode == 0, result.stderr


def test_parser_has_31_states():
    result = run("gen_parser.py", "--states")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "31"


def test_unicode_tables_are_up_to_date():
    result = run("gen_unicode_tables.py", "--check")
    if result.returncode == UNICODE_VERSION_DIFFERS:
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stderr


def test_generator_refuses_an_ambiguous_grammar():
    sys.path.insert(0, str(TOOLS))
    try:
        import gen_parser
    finally:
        sys.path.remove(str(TOOLS))
    ambiguous = [
        ("Sum", ["Sum", '"+"', "Sum"], "Binary"),
        ("Sum", ["Name"], "Name"),
    ]
    automaton = gen_parser.Automaton(gen_parser.Grammar(ambiguous, start="Sum"))
    with pytest.raises(gen_parser.GrammarError, match='conflict in state .* on "\\+"'):
        automaton.tables()

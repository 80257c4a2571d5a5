"""The committed parser and Unicode tables match what their generators make."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
STALE = 1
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
    assert "unicode_tables.cpp is up to date" in result.stdout


def load_tool(name):
    sys.path.insert(0, str(TOOLS))
    try:
        return __import__(name)
    finally:
        sys.path.remove(str(TOOLS))


@pytest.fixture(scope="module")
def fresh_unicode_file():
    gen = load_tool("gen_unicode_tables")
    return gen, gen.render()


@pytest.mark.parametrize("edit, status", [
    (lambda text: text, 0),
    (lambda text: text.replace("0x", "0X", 1), STALE),
    (lambda text: re.sub(r"(?m)^// Unicode version .*$", "// Unicode version 1.1.0", text), UNICODE_VERSION_DIFFERS),
])
def test_unicode_check_tells_stale_from_other_unicode_versions(tmp_path, monkeypatch, fresh_unicode_file, edit,
                                                               status):
    gen, text = fresh_unicode_file
    output = tmp_path / "unicode_tables.cpp"
    output.write_text(edit(text), encoding="utf-8")
    monkeypatch.setattr(gen, "ROOT", str(tmp_path))
    monkeypatch.setattr(gen, "OUTPUT", str(output))
    monkeypatch.setattr(gen, "render", lambda: text)
    assert gen.main(["--check"]) == status


def test_generator_refuses_an_ambiguous_grammar():
    gen_parser = load_tool("gen_parser")
    ambiguous = [
        ("Sum", ["Sum", '"+"', "Sum"], "Binary"),
        ("Sum", ["Name"], "Name"),
    ]
    automaton = gen_parser.Automaton(gen_parser.Grammar(ambiguous, start="Sum"))
    with pytest.raises(gen_parser.GrammarError, match='conflict in state .* on "\\+"'):
        automaton.tables()

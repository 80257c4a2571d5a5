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
    # Both files: the engine's tables and the binding's word characters.
    result = run("gen_unicode_tables.py", "--check")
    if result.returncode == UNICODE_VERSION_DIFFERS:
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stderr
    assert "unicode_tables.cpp is up to date" in result.stdout
    assert "unicode_classes.cpp is up to date" in result.stdout


def load_tool(name):
    sys.path.insert(0, str(TOOLS))
    try:
        return __import__(name)
    finally:
        sys.path.remove(str(TOOLS))


@pytest.fixture(scope="module")
def fresh_unicode_files():
    gen = load_tool("gen_unicode_tables")
    return gen, [(pathlib.Path(path).name, render()) for path, render in gen.OUTPUTS]


@pytest.mark.parametrize("edited", [0, 1])
@pytest.mark.parametrize("edit, status", [
    (lambda text: text.replace("0x", "0X", 1), STALE),
    (lambda text: re.sub(r"(?m)^// Unicode version .*$", "// Unicode version 1.1.0", text), UNICODE_VERSION_DIFFERS),
])
def test_unicode_check_reads_every_generated_file(tmp_path, monkeypatch, fresh_unicode_files, edited, edit, status):
    gen, files = fresh_unicode_files
    outputs = []
    for i, (name, text) in enumerate(files):
        (tmp_path / name).write_text(edit(text) if i == edited else text, encoding="utf-8")
        outputs.append((str(tmp_path / name), lambda text=text: text))
    monkeypatch.setattr(gen, "ROOT", str(tmp_path))
    monkeypatch.setattr(gen, "OUTPUTS", outputs)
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

#!/usr/bin/env python3
"""Generates the LALR(1) tables of the formula parser.

The grammar below is the one source of the formula syntax. This script builds
the LR(0) automaton, computes LALR(1) lookaheads by propagation to a fixed
point, refuses any conflict, and writes src/core/formula/parser_tables.h.
Every reduction is tied to its own lookahead set (no default reductions), so
the table alone decides where an error is detected and which terminals an
error message lists as expected.

    python3 tools/gen_parser.py           # rewrite the tables
    python3 tools/gen_parser.py --check   # fail if the committed copy is stale
    python3 tools/gen_parser.py --states  # print the number of states

Standard library only.
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "src", "core", "formula", "parser_tables.h")
FIX_COMMAND = "python3 tools/gen_parser.py"

# Terminals in terminal order: (grammar symbol, lexer entry, name shown in
# error messages). The lexer entry is the index of the lexer rule that
# produces the terminal (ORDER lexer.h LexerEntry).
TERMINALS = [
    ('"("', 6, '"("'),
    ('")"', 7, '")"'),
    ('"*"', 8, '"*"'),
    ('"+"', 9, '"+"'),
    ('"-"', 10, '"-"'),
    ('"/"', 11, '"/"'),
    ("DoubleQuotedName", 0, r'r#"\"[^\"]+\""#'),
    ("HashSubstep", 1, r'r#"#[1-9][0-9]*"#'),
    ("SingleQuotedName", 2, r"""r#"'[^']+'"#"""),
    ("Name", 3, r'r#"[a-zA-Z][a-zA-Z_0-9]*"#'),
    ("DollarSubstep", 4, r'r#"\\$[1-9][0-9]*"#'),
    ("NumberToken", 5, r'r#"\\d+(\\.\\d+)?([eE][\\-\\+]?\\d+)?"#'),
]
END = "$end"

START = "Formula"

# (left-hand side, right-hand side, action run on reduction). The actions are
# the cases of ReduceAction that the parser runtime carries out.
GRAMMAR = [
    ("Formula", ["Expression"], "Pass"),
    ("Expression", ["Sum"], "Pass"),
    ("Sum", ["Sum", "AdditiveOperator", "Term"], "Binary"),
    ("Sum", ["Term"], "Pass"),
    ("Term", ["Product"], "Pass"),
    ("Product", ["Product", "MultiplicativeOperator", "Factor"], "Binary"),
    ("Product", ["Factor"], "Pass"),
    ("Factor", ["VariableName"], "Pass"),
    ("Factor", ["NumberLiteral"], "Pass"),
    ("Factor", ["SubstepReference"], "Pass"),
    ("Factor", ["NegatedFactor"], "Pass"),
    ("Factor", ['"("', "Expression", '")"'], "Parenthesis"),
    ("NegatedFactor", ['"-"', "Factor"], "Negate"),
    ("NumberLiteral", ["NumberToken"], "Literal"),
    ("SubstepReference", ["SubstepNumber"], "Substep"),
    ("SubstepNumber", ["HashSubstep"], "Pass"),
    ("SubstepNumber", ["DollarSubstep"], "Pass"),
    ("AdditiveOperator", ['"+"'], "OperatorAdd"),
    ("AdditiveOperator", ['"-"'], "OperatorSub"),
    ("MultiplicativeOperator", ['"*"'], "OperatorMult"),
    ("MultiplicativeOperator", ['"/"'], "OperatorDiv"),
    ("VariableName", ["Name"], "Name"),
    ("VariableName", ["DoubleQuotedName"], "QuotedName"),
    ("VariableName", ["SingleQuotedName"], "QuotedName"),
]

ACTIONS = ["Accept", "Pass", "Binary", "Parenthesis", "Negate", "Literal", "Substep",
           "OperatorAdd", "OperatorSub", "OperatorMult", "OperatorDiv", "Name", "QuotedName"]


class GrammarError(Exception):
    pass


class Grammar:
    def __init__(self, rules=GRAMMAR, start=START):
        self.terminals = [t[0] for t in TERMINALS] + [END]
        self.nonterminals = []
        for lhs, _, _ in rules:
            if lhs not in self.nonterminals:
                self.nonterminals.append(lhs)
        # Production 0 is the augmented start; reducing it accepts.
        self.productions = [("$accept", [start], "Accept")] + list(rules)
        for lhs, rhs, action in self.productions[1:]:
            if action not in ACTIONS:
                raise GrammarError(f"unknown action {action}")
            for sym in rhs:
                if sym not in self.terminals and sym not in self.nonterminals:
                    raise GrammarError(f"undefined symbol {sym} in {lhs}")
        self.nullable = set()
        self.first = {nt: set() for nt in self.nonterminals + ["$accept"]}
        self._compute_first()

    def is_terminal(self, sym):
        return sym in self.terminals

    def _compute_first(self):
        changed = True
        while changed:
            changed = False
            for lhs, rhs, _ in self.productions:
                before = (len(self.first[lhs]), lhs in self.nullable)
                self.first[lhs] |= self.first_of(rhs)
                if all(s in self.nullable for s in rhs):
                    self.nullable.add(lhs)
                if (len(self.first[lhs]), lhs in self.nullable) != before:
                    changed = True

    def first_of(self, symbols, follow=()):
        """FIRST of a symbol string followed by the lookahead set `follow`."""
        result = set()
        for sym in symbols:
            if self.is_terminal(sym):
                result.add(sym)
                return result
            result |= self.first[sym]
            if sym not in self.nullable:
                return result
        result |= set(follow)
        return result


class Automaton:
    """LR(0) states with LALR(1) lookaheads. An item is (production, dot)."""

    def __init__(self, grammar):
        self.g = grammar
        self.kernels = []          # state -> tuple of kernel items
        self.transitions = []      # state -> {symbol: state}
        self._build_lr0()
        self.lookaheads = [{item: set() for item in k} for k in self.kernels]
        self.lookaheads[0][(0, 0)].add(END)
        self._propagate()

    def _after_dot(self, item):
        prod, dot = item
        rhs = self.g.productions[prod][1]
        return rhs[dot] if dot < len(rhs) else None

    def _closure0(self, kernel):
        items = list(kernel)
        seen = set(items)
        for item in items:
            sym = self._after_dot(item)
            if sym is None or self.g.is_terminal(sym):
                continue
            for p, (lhs, _, _) in enumerate(self.g.productions):
                if lhs == sym and (p, 0) not in seen:
                    seen.add((p, 0))
                    items.append((p, 0))
        return items

    def _build_lr0(self):
        index = {}
        queue = [((0, 0),)]
        index[queue[0]] = 0
        self.kernels.append(queue[0])
        self.transitions.append({})
        head = 0
        while head < len(self.kernels):
            state = head
            head += 1
            moves = {}
            for item in self._closure0(self.kernels[state]):
                sym = self._after_dot(item)
                if sym is not None:
                    moves.setdefault(sym, []).append((item[0], item[1] + 1))
            for sym, kernel in moves.items():
                kernel = tuple(kernel)
                if kernel not in index:
                    index[kernel] = len(self.kernels)
                    self.kernels.append(kernel)
                    self.transitions.append({})
                self.transitions[state][sym] = index[kernel]

    def closure1(self, state):
        """The closure of a state's kernel, each item with its lookahead set."""
        la = {item: set(s) for item, s in self.lookaheads[state].items()}
        order = list(la)
        changed = True
        while changed:
            changed = False
            for item in order:
                sym = self._after_dot(item)
                if sym is None or self.g.is_terminal(sym):
                    continue
                rest = self.g.productions[item[0]][1][item[1] + 1:]
                follow = self.g.first_of(rest, la[item])
                for p, (lhs, _, _) in enumerate(self.g.productions):
                    if lhs != sym:
                        continue
                    new = (p, 0)
                    if new not in la:
                        la[new] = set()
                        order.append(new)
                    if not follow <= la[new]:
                        la[new] |= follow
                        changed = True
        return order, la

    def _propagate(self):
        changed = True
        while changed:
            changed = False
            for state in range(len(self.kernels)):
                order, la = self.closure1(state)
                for item in order:
                    sym = self._after_dot(item)
                    if sym is None:
                        continue
                    target = self.transitions[state][sym]
                    dest = self.lookaheads[target][(item[0], item[1] + 1)]
                    if not la[item] <= dest:
                        dest |= la[item]
                        changed = True

    def tables(self):
        """Action rows (terminal -> ('shift', s) / ('reduce', p)) and goto rows."""
        actions, gotos = [], []
        for state in range(len(self.kernels)):
            row = {}
            for sym, target in self.transitions[state].items():
                if self.g.is_terminal(sym):
                    row[sym] = ("shift", target)
            order, la = self.closure1(state)
            for item in order:
                if self._after_dot(item) is not None:
                    continue
                for t in sorted(la[item], key=self.g.terminals.index):
                    if t in row:
                        raise GrammarError(
                            f"conflict in state {state} on {t}: {row[t]} against reduce {item[0]}")
                    row[t] = ("reduce", item[0])
            actions.append(row)
            gotos.append({s: t for s, t in self.transitions[state].items() if not self.g.is_terminal(s)})
        return actions, gotos


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(grammar, automaton):
    actions, gotos = automaton.tables()
    n_states = len(actions)
    out = []
    w = out.append
    w("// Generated by tools/gen_parser.py from the grammar written there. Do not edit;")
    w(f"// regenerate with `{FIX_COMMAND}`.")
    w("//")
    w("// LALR(1) tables of the formula parser.")
    w("//")
    w("// Terminals are numbered 0..11 in the order of kTerminalNames; column 12 of")
    w("// kActions is the end of input. Nonterminals are numbered in the order of")
    w("// the Nonterminal enumeration. Productions are numbered in kProductions order;")
    w("// production 0 is the augmented start, and reducing it accepts the input.")
    w("//")
    w("// kActions[state][terminal]:")
    w("//   0      error: the terminal cannot appear here;")
    w("//   s > 0  shift the terminal and push state s (no state 0 is ever pushed);")
    w("//   -1-p   reduce by production p (only on the lookaheads of that reduction:")
    w("//          there are no default reductions).")
    w("// kGotos[state][nonterminal]: the state pushed after reducing to the")
    w("// nonterminal, 0 where none exists.")
    w("#pragma once")
    w("")
    w("#include <array>")
    w("#include <cstdint>")
    w("#include <string_view>")
    w("")
    w("namespace varnel::formula_tables {")
    w("")
    w(f"inline constexpr int kStateCount = {n_states};")
    w(f"inline constexpr int kTerminalCount = {len(TERMINALS)};")
    w(f"inline constexpr int kEndOfInput = {len(TERMINALS)};")
    w(f"inline constexpr int kNonterminalCount = {len(grammar.nonterminals)};")
    w("")
    w("// What the parser does when it reduces by a production.")
    w("enum class ReduceAction : std::uint8_t {")
    for a in ACTIONS:
        w(f"    {a},")
    w("};")
    w("")
    w("enum class Nonterminal : std::uint8_t {")
    for nt in grammar.nonterminals:
        w(f"    {nt},")
    w("};")
    w("")
    w("struct Production {")
    w("    Nonterminal lhs;")
    w("    std::uint8_t length;  // symbols on the right-hand side")
    w("    ReduceAction action;")
    w("};")
    w("")
    w(f"inline constexpr std::array<Production, {len(grammar.productions)}> kProductions{{{{")
    for p, (lhs, rhs, action) in enumerate(grammar.productions):
        lhs_name = START if p == 0 else lhs
        w(f"    {{Nonterminal::{lhs_name}, {len(rhs)}, ReduceAction::{action}}},  "
          f"// {p}: {lhs} -> {' '.join(rhs)}")
    w("}};")
    w("")
    w("// Names of the terminals as error messages list them.")
    w(f"inline constexpr std::array<std::string_view, {len(TERMINALS)}> kTerminalNames{{{{")
    for _, _, name in TERMINALS:
        w(f"    {cpp_string(name)},")
    w("}};")
    w("")
    w("// The terminal of each lexer entry (ORDER lexer.h LexerEntry); -1: skipped.")
    entry_terminal = [-1] * (len(TERMINALS) + 1)
    for t, (_, entry, _) in enumerate(TERMINALS):
        entry_terminal[entry] = t
    w(f"inline constexpr std::array<std::int8_t, {len(entry_terminal)}> kTerminalOfLexerEntry{{{{"
      + ", ".join(str(t) for t in entry_terminal) + "}};")
    w("")
    header = "    //   " + " ".join(f"{i:>3}" for i in range(len(grammar.terminals)))
    w(f"inline constexpr std::int8_t kActions[kStateCount][kTerminalCount + 1] = {{")
    w(header)
    for state, row in enumerate(actions):
        cells = []
        for t in grammar.terminals:
            act = row.get(t)
            if act is None:
                cells.append(0)
            elif act[0] == "shift":
                cells.append(act[1])
            else:
                cells.append(-1 - act[1])
        w(f"    {{{', '.join(f'{c:>3}' for c in cells)}}},  // {state}")
    w("};")
    w("")
    w(f"inline constexpr std::uint8_t kGotos[kStateCount][kNonterminalCount] = {{")
    for state, row in enumerate(gotos):
        cells = [row.get(nt, 0) for nt in grammar.nonterminals]
        w(f"    {{{', '.join(f'{c:>2}' for c in cells)}}},  // {state}")
    w("};")
    w("")
    w("}  // namespace varnel::formula_tables")
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare the committed tables with a fresh build; exit 1 when stale")
    parser.add_argument("--states", action="store_true", help="print the number of states and exit")
    args = parser.parse_args(argv)
    try:
        grammar = Grammar()
        automaton = Automaton(grammar)
        text = render(grammar, automaton)
    except GrammarError as e:
        print(f"gen_parser: {e}", file=sys.stderr)
        return 1
    if args.states:
        print(len(automaton.kernels))
        return 0
    if args.check:
        try:
            with open(OUTPUT, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            print(f"{os.path.relpath(OUTPUT, ROOT)} is stale; regenerate it with: {FIX_COMMAND}",
                  file=sys.stderr)
            return 1
        print(f"{os.path.relpath(OUTPUT, ROOT)} is up to date ({len(automaton.kernels)} states)")
        return 0
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {os.path.relpath(OUTPUT, ROOT)} ({len(automaton.kernels)} states)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A report on the example price list (price_table.py) for its analysts.

Each section is a function from the report's inputs to its lines, listed in
SECTIONS in the order they print:

- use: over the generated table of demands (`Program.coverage`), the
  branches and matrix rows that never decided, per procedure, as ranges;
- busiest: the ten matrix rows that decided most often, with their share;
- lint: what never takes part in pricing, whatever the demand
  (`Program.lint`): rows and branches that never decide, grouped so that
  the same finding in many matrices takes one line, and procedures the
  entry point never reaches.

Run it with no argument (or a number of demands, 200,000 by default); it
prints the report and exits with 0. Without pyarrow and numpy the demands
are UnitaryDemand objects instead of a table.
"""

from __future__ import annotations

import sys
from collections import defaultdict
from dataclasses import dataclass
from typing import Callable

import _lowlevel as ll

from price_table import build_program, generated_demands, generated_table, product_catalogue

# One heading per finding, in the order they print.
HEADINGS = {
    "unreachable": "Procedures never used",
    "row_never_holds": "Matrix rows whose conditions hold for no demand",
    "row_shadowed": "Matrix rows covered by an earlier row",
    "branch_never_holds": "Branches whose test holds for no demand",
    "branch_shadowed": "Branches covered by an earlier branch",
}


@dataclass
class ReportInputs:
    """What the sections read; a section that needs more adds a field."""

    program: ll.Program
    used: dict | None = None  # Program.coverage over the demands, for the sections on use


def ranges(positions: list[int]) -> str:
    """0, 1, 2, 5, 7, 8 -> "0-2, 5, 7-8"."""
    parts: list[str] = []
    start = previous = None
    for p in positions + [None]:
        if p is not None and previous is not None and p == previous + 1:
            previous = p
            continue
        if start is not None:
            parts.append(str(start) if start == previous else f"{start}-{previous}")
        start = previous = p
    return ", ".join(parts)


def use_section(inputs: ReportInputs) -> list[str]:
    used = inputs.used
    if used is None:
        return []
    lines = [f"Use over {used['demands']:,} demands ({used['priced']:,} priced): what never decided"]
    width = max(len(str(i)) for i in used["procedures"])
    for index, entry in used["procedures"].items():
        counts = entry.get("ran", entry.get("row"))
        if counts is None:
            if entry["runs"] == 0:
                lines.append(f"  {index:>{width}}  {entry['kind']:<19} never ran")
            continue
        idle = [p for p, n in enumerate(counts) if n == 0]
        if not idle:
            continue
        what = "branches" if "ran" in entry else "rows"
        lines.append(f"  {index:>{width}}  {entry['kind']:<19} {len(idle):>4} of {len(counts):>4} {what:<8} {ranges(idle)}")
    if len(lines) == 1:
        lines.append("  nothing: every procedure, branch and row decided at least once")
    return lines


def busiest_section(inputs: ReportInputs, count: int = 10) -> list[str]:
    used = inputs.used
    if used is None:
        return []
    rows = [(n, index, position) for index, entry in used["procedures"].items() if "row" in entry
            for position, n in enumerate(entry["row"]) if n]
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    lines = [f"The {min(count, len(rows))} busiest matrix rows", "  matrix   row   decided   share"]
    for n, index, position in rows[:count]:
        lines.append(f"  {index:>6} {position:>5} {n:>9,} {n / used['demands']:>7.2%}")
    return lines


def what(finding: dict) -> str:
    """What a finding is about, in words that many procedures share: "row 1,
    covered by row 0 of matrices", or the procedures' kind."""
    if finding["position"] is None:
        return f"{finding['kind']} procedures"
    thing, whose = ("row", "matrices") if finding["kind"] == "matrix" else ("branch", "branching procedures")
    text = f"{thing} {finding['position']}"
    if finding["by"] is not None:
        text += f", covered by {thing} {finding['by']}"
    return f"{text}, of {whose}"


def lint_section(inputs: ReportInputs) -> list[str]:
    findings = inputs.program.lint()
    if not findings:
        return ["Lint: nothing found: every row, branch and procedure can take part in pricing."]
    procedures = len({f["index"] for f in findings})
    lines = [f"Lint: {len(findings)} findings on {procedures} procedures"]
    by_kind: dict[str, dict[str, list[int]]] = defaultdict(lambda: defaultdict(list))
    examples: dict[str, str] = {}
    for f in findings:
        by_kind[f["finding"]][what(f)].append(f["index"])
        examples.setdefault(f["finding"], f["message"])
    for kind, heading in HEADINGS.items():
        if kind not in by_kind:
            continue
        groups = by_kind[kind]
        lines.append(f"  {heading} ({sum(len(v) for v in groups.values())}), e.g. \"{examples[kind]}\"")
        for subject, indices in groups.items():
            lines.append(f"    {subject} {', '.join(map(str, indices))}")
    return lines


SECTIONS: list[Callable[[ReportInputs], list[str]]] = [use_section, busiest_section, lint_section]


def report(inputs: ReportInputs) -> str:
    return "\n\n".join("\n".join(lines) for lines in (section(inputs) for section in SECTIONS) if lines)


def demands(count: int):
    """The generated demands as a pyarrow table, or as objects without pyarrow."""
    products = product_catalogue()
    try:
        return generated_table(products, count)
    except ImportError:
        return generated_demands(products, count)


def main(argv: list[str]) -> int:
    count = int(argv[1]) if len(argv) > 1 else 200_000
    program = build_program()
    print(report(ReportInputs(program=program, used=program.coverage(demands(count)))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

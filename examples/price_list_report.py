"""A report on the example price list (price_table.py) for its analysts.

Each section is a function from the report's inputs to its lines, listed in
SECTIONS in the order they print. For now the report has one section:

- lint: what never takes part in pricing, whatever the demand
  (`Program.lint`): rows and branches that never decide, grouped so that
  the same finding in many matrices takes one line, and procedures the
  entry point never reaches.

Run it with no argument; it prints the report and exits with 0.
"""

from __future__ import annotations

import sys
from collections import defaultdict
from dataclasses import dataclass
from typing import Callable

import _lowlevel as ll

from price_table import build_program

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


SECTIONS: list[Callable[[ReportInputs], list[str]]] = [lint_section]


def report(inputs: ReportInputs) -> str:
    return "\n\n".join("\n".join(section(inputs)) for section in SECTIONS)


def main() -> int:
    print(report(ReportInputs(program=build_program())))
    return 0


if __name__ == "__main__":
    sys.exit(main())

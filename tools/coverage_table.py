"""Prints the line and branch coverage of each C++ file from gcovr's JSON
summary (make coverage): the frame's files first, then the four modules, and
the totals of each group.

    python tools/coverage_table.py build/coverage/summary.json
"""
from __future__ import annotations

import json
import sys


def percent(covered: int, total: int) -> str:
    return f"{100 * covered / total:5.1f}%" if total else "    -"


def row(name: str, f: dict) -> str:
    return (f"  {name:66s} {f['line_covered']:5d}/{f['line_total']:<5d} {percent(f['line_covered'], f['line_total'])}"
            f"   {f['branch_covered']:5d}/{f['branch_total']:<5d} {percent(f['branch_covered'], f['branch_total'])}")


def main(path: str) -> None:
    files = json.load(open(path))["files"]
    groups = {"frame (module_frame/)": [f for f in files if f["filename"].startswith("module_frame/")],
              "modules (zarnith/)": [f for f in files if f["filename"].startswith("zarnith/")]}
    print(f"  {'file':66s} {'lines covered':>19s}   {'branches covered':>19s}")
    for title, group in groups.items():
        print(title)
        for f in sorted(group, key=lambda f: f["filename"]):
            print(row(f["filename"], f))
        total = {k: sum(f[k] for f in group) for k in ("line_covered", "line_total", "branch_covered", "branch_total")}
        print(row("all of them", total))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/coverage/summary.json")

"""The commands that the README and the guide name, as a reader meets them:
every `make` target they name exists, and the commands that take seconds
run as written (the research session, the benchmark report and its plot).
`make bench-quick`, which takes a minute and needs Cython, runs in CI."""
from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import unicodedata

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def code_of(page: pathlib.Path) -> list[str]:
    """The code a page shows: its inline code spans and its indented lines."""
    text = page.read_text(encoding="utf-8")
    return re.findall(r"`([^`\n]+)`", text) + re.findall(r"^(?: {4}|\t)(.+)$", text, re.MULTILINE)


def make_targets() -> set[str]:
    text = (ROOT / "Makefile").read_text()
    return set(re.findall(r"^([a-z][a-z0-9-]*):", text, re.MULTILINE))


def test_every_make_target_that_the_pages_name_exists():
    named = {(page.relative_to(ROOT).as_posix(), target) for page in PAGES for code in code_of(page)
             for target in re.findall(r"(?:^|[\s(;&])make ([a-z][a-z0-9-]*)", code)}
    assert {target for _, target in named} >= {"session", "test", "bench-quick", "release"}
    assert [item for item in sorted(named) if item[1] not in make_targets()] == []


def run(*command, cwd=ROOT):
    proc = subprocess.run([sys.executable, *map(str, command)], cwd=cwd, capture_output=True, text=True,
                          encoding="utf-8", timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc


def cells(line: str) -> list[str]:
    """A line as the terminal shows it, one entry per column (a wide
    character fills two)."""
    out = []
    for c in line:
        out += [c, ""] if unicodedata.east_asian_width(c) in "WF" else [c]
    return out


def tables(report: str):
    """Each captioned table of the report: its lines from the header on."""
    lines = report.splitlines()
    for i, line in enumerate(lines):
        if re.match(r"  -+( +-+)*$", line):
            end = next((j for j in range(i + 1, len(lines)) if not lines[j].startswith("  ")), len(lines))
            yield lines[i - 1], line, lines[i + 1:end]


def test_the_research_session_reads_as_a_report(tmp_path):
    proc = run(ROOT / "examples" / "research_session.py", cwd=tmp_path)
    assert proc.stderr == ""
    report = proc.stdout
    assert "made-up samples" in report
    found = list(tables(report))
    assert len(found) == 6 and all(rows for _, _, rows in found)
    for header, rule, rows in found:
        # Aligned in terminal columns (the instrument names are wide
        # characters): a row is blank wherever the rule under the header is,
        # and no longer than it.
        gaps = [i for i, c in enumerate(rule) if c == " "]
        for line in [header, *rows]:
            shown = cells(line)
            assert len(shown) <= len(rule) and all(i >= len(shown) or shown[i] == " " for i in gaps), line


@pytest.mark.parametrize("arguments", [[], ["--summary"]], ids=["runs", "summary"])
def test_the_benchmark_report_reprints_the_stored_runs(arguments):
    out = run(ROOT / "bench" / "report.py", *arguments, ROOT / "bench" / "results.json").stdout
    assert "geometric mean" in out or "native/Cython" in out


def test_the_benchmark_plot_draws_the_stored_runs(tmp_path):
    target = tmp_path / "results.png"
    run(ROOT / "bench" / "plot.py", ROOT / "bench" / "results.json", target)
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

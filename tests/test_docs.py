"""The README and the pages of docs/ as a reader meets them: every `>>>`
example of a page runs, in the page's order, as one doctest in a fresh
interpreter of its own (names carried from one example to the next, the
stores' caches and the host's state as a new session has them), against the
installed modules and host; and every link between the pages leads to a page,
and a heading of it, that exist."""
from __future__ import annotations

import doctest
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Tables and record arrays wrap as the library's width says; "..." stands for
# a traceback's stack, which doctest leaves out of the comparison anyway.
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def page_id(page: pathlib.Path) -> str:
    return page.relative_to(ROOT).as_posix()


def text(page: pathlib.Path) -> str:
    return page.read_text(encoding="utf-8")


WITH_EXAMPLES = [p for p in PAGES if doctest.DocTestParser().get_examples(text(p))]

# Run by the fresh interpreter: the page's examples as one doctest; doctest's
# report of each failure on stdout, the count of failures as the exit status.
RUN_PAGE = """
import doctest, sys
path, flags = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    test = doctest.DocTestParser().get_doctest(f.read(), {}, path, path, 0)
runner = doctest.DocTestRunner(optionflags=flags)
runner.run(test)
sys.exit(min(runner.failures, 100))
"""


@pytest.mark.parametrize("page", WITH_EXAMPLES, ids=page_id)
def test_examples_run_as_shown(page, tmp_path):
    # Outside the source tree, so that only the installed package is seen.
    proc = subprocess.run([sys.executable, "-c", RUN_PAGE, str(page), str(FLAGS)], cwd=tmp_path,
                          capture_output=True, encoding="utf-8", timeout=600,
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.+?) *#*$", re.MULTILINE)


def anchors(page: pathlib.Path) -> set[str]:
    """The anchors of a page's headings, spelt as the hosting site spells them:
    lower case, punctuation dropped, spaces as hyphens."""
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in HEADING.findall(text(page))}


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_links_between_pages_resolve(page):
    broken = []
    for target in LINK.findall(text(page)):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(target)
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
            broken.append(target)
    assert not broken

"""The modules' Python, as the rendition that the benchmarks, the hostile fuzz
and the allocation sweeps set beside each native module.

Each module's Python is one file beside its C++ source (the file that the
pure wheel installs under the module's own name); here it is imported under a
name of its own, ``<module>_peer`` (``calendar_peer``, ...), so that it lives
in one process beside the native module of the same import name:

    import renditions
    renditions.install()
    import calendar_peer
"""
from __future__ import annotations

import importlib.abc
import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = {
    "calendar": ROOT / "zarnith" / "korvane" / "datac" / "services" / "calendar.py",
    "basic": ROOT / "zarnith" / "korvane" / "datac" / "services" / "basic.py",
    "payout_ledger": ROOT / "zarnith" / "korvane" / "mod" / "mod_fund" / "data" / "payout_ledger.py",
    "deferred_quote": ROOT / "zarnith" / "korvane" / "mod" / "mod_quant_data" / "data_sources" / "deferred_quote.py",
}
SUFFIX = "_peer"


class _Finder(importlib.abc.MetaPathFinder):
    """Finds ``<module>_peer`` as the module's Python file, and nothing else."""

    def find_spec(self, fullname, path=None, target=None):
        if path is None and fullname.endswith(SUFFIX) and fullname[: -len(SUFFIX)] in SOURCES:
            return importlib.util.spec_from_file_location(fullname, SOURCES[fullname[: -len(SUFFIX)]])
        return None


def install() -> None:
    """Makes ``import <module>_peer`` work in this process (once)."""
    if not any(isinstance(finder, _Finder) for finder in sys.meta_path):
        sys.meta_path.append(_Finder())

"""Data client of the research framework.

Importing the package loads its pure-Python submodules; the native service
modules in ``zarnith.korvane.datac.services`` are imported only on demand.
"""

from zarnith.korvane.datac import decorators, fund, lumetrah_helper, utils, validators

__all__ = ["decorators", "fund", "lumetrah_helper", "utils", "validators"]

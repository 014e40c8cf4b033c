"""Embedded reference data of the stand-in host, read once per process.

Every table lives in ``_data/`` beside this module (see ``_data/README.md``
for what each file holds and where it comes from).  The readers cache the
parsed master copy; callers that hand a table to user code copy it first.
"""

import functools
import pathlib

import numpy as np
import pandas as pd

DATA_DIR = pathlib.Path(__file__).resolve().parent / "_data"


@functools.lru_cache(maxsize=None)
def trading_calendar():
    """``(days, first, last)``: the sorted int64 YYYYMMDD trading days and
    the first and last calendar day (YYYYMMDD) that the file covers."""
    days, coverage = [], None
    for line in (DATA_DIR / "trading_days.txt").read_text(encoding="utf-8").splitlines():
        if line.startswith("# coverage:"):
            first, last = line.split(":", 1)[1].split()
            coverage = (int(first), int(last))
        elif line and not line.startswith("#"):
            days.append(int(line))
    array = np.array(days, dtype=np.int64)
    array.setflags(write=False)
    if coverage is None:
        coverage = (int(array[0]), int(array[-1]))
    return array, coverage[0], coverage[1]


# Tables that replace files of _data/ for this process (zarnith.synthetic),
# and what to call when they change: the readers that keep a table's parsed form.
_replacements = {}
_on_replace = []


@functools.lru_cache(maxsize=None)
def table(name, date_columns=()):
    """The CSV file ``name`` as a DataFrame; blank text cells stay ``""``,
    the columns in ``date_columns`` become datetime64.  A table that replaces
    the file is answered instead (its date columns already datetime64)."""
    if name in _replacements:
        return _replacements[name]
    df = pd.read_csv(DATA_DIR / name, dtype=str, keep_default_na=False)
    for column in date_columns:
        df[column] = pd.to_datetime(df[column], format="%Y-%m-%d")
    return df


def replace_tables(tables):
    """Answers ``tables`` (file name -> DataFrame) in place of those files
    from now on, in this process; an empty mapping goes back to the files."""
    _replacements.clear()
    _replacements.update(tables)
    table.cache_clear()
    for forget in _on_replace:
        forget()


def on_replace(forget):
    """Registers ``forget`` (no arguments) to be called when tables are replaced."""
    _on_replace.append(forget)

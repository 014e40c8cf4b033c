"""Tells the warnings that our code causes from those that pandas and NumPy
raise about their own internals.

A warning's ``filename`` is the file of the frame that it is attributed to.
pandas attributes a warning about how it is called to the first frame outside
pandas (our native modules have no Python frame, so that is the caller of the
module: a test or the host), while a warning that one library raises about
its own use of the other (an older pandas calling a NumPy function that NumPy
has since deprecated) stays inside the library's files.  Only the second kind
is left out: everything issued from the tests, the host or any other file
counts as ours.
"""
from __future__ import annotations

import contextlib
import importlib.util
import os
import pathlib
import warnings

import pandas as pd

LIBRARIES = ("pandas", "numpy")


def _package_dir(name: str) -> pathlib.Path:
    return pathlib.Path(importlib.util.find_spec(name).origin).resolve().parent


LIBRARY_DIRS = tuple(_package_dir(name) for name in LIBRARIES)

# The copy-on-write modes of the installed pandas: "warn" (2.2 on) warns where
# a write would behave differently once copy-on-write is the default; pandas 3
# always copies on write, and setting the option warns ("always" below).
PANDAS_VERSION = tuple(map(int, pd.__version__.split(".")[:2]))
COPY_ON_WRITE_MODES = ("always",) if PANDAS_VERSION >= (3, 0) else (False, True) + (
    ("warn",) if PANDAS_VERSION >= (2, 2) else ())


def copy_on_write(mode):
    """The context that runs code in one of COPY_ON_WRITE_MODES."""
    return contextlib.nullcontext() if mode == "always" else pd.option_context("mode.copy_on_write", mode)


def issued_inside_libraries(warning: warnings.WarningMessage) -> bool:
    """True when the frame that issued ``warning`` runs a file of pandas or NumPy."""
    path = pathlib.Path(os.path.realpath(warning.filename))
    return any(path.is_relative_to(folder) for folder in LIBRARY_DIRS)


def warning_texts(found: list[warnings.WarningMessage]) -> list[str]:
    return [f"{w.category.__name__}: {w.message} ({w.filename}:{w.lineno})" for w in found]


@contextlib.contextmanager
def our_warnings():
    """Records every warning raised in the block, whatever the filters say;
    when the block ends, the list it yields holds the warnings that were not
    issued inside pandas or NumPy, in the order raised."""
    ours: list[warnings.WarningMessage] = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield ours
    ours.extend(w for w in caught if not issued_inside_libraries(w))

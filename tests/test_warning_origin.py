"""The no-warning tests leave out only what pandas and NumPy say about their own
internals: a warning that our modules, the host or the tests cause still counts."""
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

from zarnith.korvane.datac.services import basic

from conftest import Recorder
from warning_origin import issued_inside_libraries, our_warnings

PANDAS_FILE = pathlib.Path(pd.core.algorithms.__file__)
NUMPY_FILE = pathlib.Path(np.lib.__file__)


def in_file(path, source, namespace=None):
    """Runs ``source`` as if it were code of the file ``path``."""
    exec(compile(source, str(path), "exec"), {"warnings": warnings} if namespace is None else namespace)


class SliceGateway:
    """Hands out a filtered slice of a table that it keeps: pandas sees the
    module's column writes as writes to a copy of a slice."""

    def __init__(self):
        self.base = pd.DataFrame({"before": ["600991.SH", "000024.SZ"], "date": ["2020-01-01", "2020-02-03"],
                                  "current": ["601991.SH", "000024.SZ"], "after": ["601991.SH", "001979.SZ"]})

    def get_code_change(self):
        return self.base[self.base["before"] != "000024.SZ"], 0, ""

    def is_success_code(self, code):
        return True


def module_writes_to_a_slice(monkeypatch):
    monkeypatch.setattr(basic, "gid", SliceGateway())
    with pd.option_context("mode.copy_on_write", False):
        basic.get_share_transformation()


def host_decorator_deprecation(monkeypatch):
    monkeypatch.setattr(basic, "gid", Recorder(get_instruments=("table", 0, "")))
    basic.instruments("600991.SH", country="cn")


def raised_by_the_test(monkeypatch):
    warnings.warn("a test's own warning", UserWarning)


def inside_pandas(monkeypatch):
    in_file(PANDAS_FILE, "warnings.warn('pandas about itself', DeprecationWarning)")


def numpy_deprecation_inside_pandas(monkeypatch):
    # NumPy blames its caller (stacklevel 2): here a pandas file calling a deprecated NumPy function.
    namespace = {"warnings": warnings}
    in_file(NUMPY_FILE, "def deprecated():\n    warnings.warn('deprecated', DeprecationWarning, stacklevel=2)\n",
            namespace)
    in_file(PANDAS_FILE, "deprecated()\n", namespace)


@pytest.mark.parametrize("cause, category, ours", [
    # pandas 3 copies on write always, and has no such warning
    *([(module_writes_to_a_slice, pd.errors.SettingWithCopyWarning, True)]
      if hasattr(pd.errors, "SettingWithCopyWarning") else []),
    (host_decorator_deprecation, DeprecationWarning, True),
    (raised_by_the_test, UserWarning, True),
    (inside_pandas, DeprecationWarning, False),
    (numpy_deprecation_inside_pandas, DeprecationWarning, False),
], ids=lambda value: getattr(value, "__name__", None))
def test_warnings_are_told_apart_by_the_issuing_file(monkeypatch, cause, category, ours):
    with warnings.catch_warnings(record=True) as everything:
        warnings.simplefilter("always")
        cause(monkeypatch)
    assert everything and all(issubclass(w.category, category) for w in everything)
    assert [issued_inside_libraries(w) for w in everything] == [not ours] * len(everything)


def test_the_recorder_keeps_ours_in_order_whatever_the_filters(monkeypatch):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with our_warnings() as ours:
            raised_by_the_test(monkeypatch)
            inside_pandas(monkeypatch)
            host_decorator_deprecation(monkeypatch)
            numpy_deprecation_inside_pandas(monkeypatch)
            raised_by_the_test(monkeypatch)
    assert [w.category for w in ours] == [UserWarning, DeprecationWarning, UserWarning]
    assert "country" in str(ours[1].message)

"""What the interpreter itself gives, the native modules give as well: each
case runs in a fresh interpreter against the native module, and again against
the module's Python (bench/renditions.py), and the two outcomes (the result,
or the exception's type, text and attributes) must be the same: imports that
the import system refuses, what an error carries, a raise of a class, and on
3.15 a name bound by a lazy import."""
from __future__ import annotations

import json
import pathlib
import sys
import textwrap

import pytest

from conftest import run_python

pytestmark = pytest.mark.compiled("the native modules against their Python")

BENCH = str(pathlib.Path(__file__).resolve().parent.parent / "bench")
NAMES = {
    "calendar": "zarnith.korvane.datac.services.calendar",
    "basic": "zarnith.korvane.datac.services.basic",
    "payout_ledger": "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "deferred_quote": "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
}

PRELUDE = """
import datetime, importlib, json, sys, types
sys.path.insert(0, {bench!r})
import renditions
renditions.install()
NAME = {name!r}

def load():
    return importlib.import_module(NAME)

def shown(value):
    if value is None or isinstance(value, (str, int, bool)):
        return value
    if isinstance(value, list):
        return [shown(v) for v in value]
    return type(value).__name__


class Days:
    def __init__(self, *days):
        self.days = list(days)

    def tolist(self):
        return self.days

def outcome(run, *attributes):
    try:
        return ["returned", repr(run())]
    except BaseException as e:
        return ["raised", type(e).__name__, str(e), {{a: shown(getattr(e, a, None)) for a in attributes}}]
"""


def outcomes(module, code):
    """The last line the case prints, against the native module and against
    its Python."""
    seen = []
    for name in (NAMES[module], f"{module}_peer"):
        proc = run_python(PRELUDE.format(bench=BENCH, name=name) + textwrap.dedent(code))
        assert proc.returncode == 0, proc.stderr[-3000:]
        seen.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    return seen


CASES = {
    # None in sys.modules blocks an import: ModuleNotFoundError, and its name
    "datetime blocked": ("calendar", """
        import zarnith.korvane.datac.utils, zarnith.korvane.datac.validators
        import zarnith.korvane.datac.decorators, zarnith.korvane.datac.lumetrah_helper
        sys.modules["datetime"] = None
        print(json.dumps(outcome(load, "name")))
    """),
    "data client blocked": ("payout_ledger", """
        import zarnith.korvane.environment, zarnith.korvane.utils.datetime_func
        import zarnith.korvane.data.base_data_source.storage_interface
        sys.modules["zarnith.korvane.datac"] = None
        print(json.dumps(outcome(load, "name")))
    """),
    # a module-level name missing at the moment of use
    "global missing": ("calendar", """
        m = load()
        m.gid = types.SimpleNamespace(trade_calendar=lambda **kw: ({"trade_days": Days(20240102)}, 0, ""))
        del m.int8_to_date
        print(json.dumps(outcome(lambda: m.get_trading_dates("2024-01-01", "2024-01-05"), "name")))
    """),
    # a host module that lacks a name the module imports from it
    "host name missing": ("calendar", """
        import zarnith.korvane.datac.utils as utils
        del utils.int_to_datetime
        result = outcome(load, "name", "path", "name_from")
        print(json.dumps([result[0], result[1], result[3]]))  # the text is the module's own
    """),
    # the AttributeError of a module's __getattr__ names the attribute and the
    # module, also on a read that the name's cache makes (the second)
    "module __getattr__ refuses": ("payout_ledger", """
        m = load()
        client = types.ModuleType("client")
        def refuse(name):
            raise AttributeError("nothing here")
        client.__getattr__ = refuse
        m.lumetrac = client
        print(json.dumps([outcome(m.LumetraPayoutLedger, "name", "obj") for _ in range(3)]))
    """),
    # a data descriptor of the bar that raises: the error names the bar
    "bar slot unset": ("deferred_quote", """
        m = load()
        class Bar:
            __slots__ = ("open_price",)
        bars = []
        proxy = types.SimpleNamespace(get_bar=lambda *args, **kwargs: bars.pop())
        m.Environment = types.SimpleNamespace(get_instance=lambda: types.SimpleNamespace(data_proxy=proxy))
        read = []
        for _ in range(3):  # the first read of a good bar teaches the name's cache
            good = Bar()
            good.open_price = 9.5
            bars += [Bar(), good]
            tick = m.DeferredQuote("600519.SH", {}, datetime.date(2024, 2, 19))
            read.append(outcome(lambda: tick.open_price, "name", "obj"))
            tick = m.DeferredQuote("600519.SH", {}, datetime.date(2024, 2, 19))
            read.append(outcome(lambda: tick.open_price, "name", "obj"))
        print(json.dumps(read))
    """),
    # the entry of an error made in a namespace that holds a key of the hash of
    # "__builtins__" whose comparison raises: the function's own error stays
    "a key of __builtins__'s hash raises": ("calendar", """
        m = load()
        class Trap:
            armed = False
            def __hash__(self):
                return hash("__builtins__")
            def __eq__(self, other):
                if Trap.armed:
                    raise KeyError("the trap's")
                return False
        namespace = vars(m)
        builtins_ = namespace.pop("__builtins__")
        namespace[Trap()] = 1  # before __builtins__ along the probe sequence of its hash
        namespace["__builtins__"] = builtins_
        Trap.armed = True
        result = outcome(lambda: m._map_expect_type("nope", None, []))
        Trap.armed = False
        print(json.dumps(result))
    """),
    # a namespace that holds a key of another type than str, of the hash of a
    # name the function reads: each read asks the namespace, comparing the
    # key, as the interpreter's reads of such a namespace do
    "a key of a read name's hash": ("calendar", """
        m = load()
        seen = []
        class Counted:
            def __hash__(self):
                return hash("gid")
            def __eq__(self, other):
                seen.append(other)
                return False
        namespace = vars(m)
        gateway = types.SimpleNamespace(trade_calendar=lambda **kw: ({"trade_days": Days(20240102)}, 0, ""))
        del namespace["gid"]
        namespace[Counted()] = 1  # before gid along the probe sequence of its hash
        namespace["gid"] = gateway
        # The probe sequence may pass the key's slot more than once (the hash
        # seed decides), so count in lookups: one dict lookup of the name, then
        # the calls.
        del seen[:]
        namespace["gid"]
        per_lookup = len(seen)
        del seen[:]
        results = [outcome(lambda: m.get_trading_dates_in_type("2024-01-01", "2024-01-05", "int")) for _ in range(3)]
        print(json.dumps([results, per_lookup > 0, divmod(len(seen), per_lookup)]))
    """),
}

# A raise whose expression gives a class (the captured builtin TypeError
# replaced before the import by a callable that answers one): the class is
# called at once, and what the call gives checked, as Python's raise does.
RAISE = """
        import builtins
        import zarnith.korvane.datac.utils, zarnith.korvane.datac.validators, zarnith.korvane.datac.decorators
        import zarnith.korvane.datac.lumetrah_helper, bisect
        class Made(Exception):
            pass
        class Refusing(Exception):
            def __new__(cls, *args):
                raise ValueError("not made")
        class Other(Exception):
            def __new__(cls, *args):
                return 42
        saved = builtins.TypeError
        builtins.TypeError = lambda *args: {cls}
        m = load()
        result = outcome(lambda: m._map_expect_type("nope", None, []), "__notes__")
        builtins.TypeError = saved
        print(json.dumps(result))
"""
for name, cls in (("a class", "KeyError"), ("a class of its own", "Made"),
                  ("a class that refuses to be made", "Refusing"), ("a class that makes something else", "Other")):
    CASES[f"raise gives {name}"] = ("calendar", RAISE.format(cls=cls))

LAZY = """
        import pathlib, tempfile
        folder = tempfile.mkdtemp()
        pathlib.Path(folder, "lazyhelp.py").write_text("def int8_to_date(day):\\n    return ('from the helper', day)\\n")
        pathlib.Path(folder, "lazydates.py").write_text("lazy from datetime import date\\n")
        sys.path.insert(0, folder)
        m = load()
        m.gid = types.SimpleNamespace(trade_calendar=lambda **kw: ({"trade_days": Days(20240102)}, 0, ""))
"""
if sys.version_info >= (3, 15):
    CASES.update({
        # a global bound by a lazy import is resolved where it is read, and stays so
        "lazy global": ("calendar", LAZY + """
        results = []
        for _ in range(3):  # bound lazily again before each read: the later ones go through the name's cache
            exec("lazy from lazyhelp import int8_to_date", vars(m))
            results.append([outcome(lambda: m.get_trading_dates("2024-01-01", "2024-01-05")),
                            type(vars(m)["int8_to_date"]).__name__])
        print(json.dumps(results))
        """),
        # a module attribute bound by a lazy import, likewise
        "lazy module attribute": ("calendar", LAZY + """
        import lazydates
        m.datetime = lazydates
        results = []
        for _ in range(3):  # bound lazily again before each read: the later ones go through the name's cache
            exec("lazy from datetime import date", vars(lazydates))
            results.append([outcome(lambda: len(m.get_trading_dates("2024-01-01", None))),
                            type(vars(lazydates)["date"]).__name__])
        print(json.dumps(results))
        """),
    })


@pytest.mark.parametrize("module, code", CASES.values(), ids=CASES)
def test_the_native_module_gives_what_its_python_gives(module, code):
    native, python = outcomes(module, code)
    assert native == python

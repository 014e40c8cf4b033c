"""The compiled-module frame, seen through the calendar module: argument
binding, unpacking, name lookups, captured builtins, function objects,
traceback entries and the module's create and exec steps."""
import builtins
import ctypes
import gc
import re
import sys
import traceback
import types

import numpy as np
import pytest

import zarnith.korvane.datac.services.calendar as calendar
from conftest import settle, total_references

pytestmark = pytest.mark.compiled("the frame's own behaviour: module steps, binding, unpacking and traceback texts")

MODULE = "zarnith.korvane.datac.services.calendar"


def answer(*days):
    return {"trade_days": np.array(days, dtype=np.int64)}, 0, "ok"


@pytest.fixture
def gid(monkeypatch, recorder):
    fake = recorder(trade_calendar=answer(20240102, 20240103))
    monkeypatch.setattr(calendar, "gid", fake)
    return fake


@pytest.fixture
def dates(monkeypatch):
    """Plain validators and converters, so only the frame is under test."""
    monkeypatch.setattr(calendar, "ensure_date_str", str)
    monkeypatch.setattr(calendar, "int8_to_date", lambda i: ("date", i))
    monkeypatch.setattr(calendar, "int_to_datetime", lambda i: ("datetime", i))


ARITY = "{}() takes {} {} positional argument{} ({} given)"
F, G = "_map_expect_type", "get_trading_dates_in_type"


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        (G, (), {}, ARITY.format(G, "at least", 2, "s", 0)),
        (G, (1, 2, 3, 4, 5, 6), {}, ARITY.format(G, "at most", 5, "s", 6)),
        # too many positionals is reported before any keyword is looked at
        (G, (1, 2, 3, 4, 5, 6), {"nope": 1}, ARITY.format(G, "at most", 5, "s", 6)),
        (G, (), {"start_date": 1, "fmt": 2}, ARITY.format(G, "at least", 2, "s", 1)),
        (F, (1, 2), {}, ARITY.format(F, "exactly", 3, "s", 2)),
        (F, (), {"ty": 1, "dates": 2}, ARITY.format(F, "exactly", 3, "s", 1)),
        (F, (1, 2, 3, 4), {}, ARITY.format(F, "exactly", 3, "s", 4)),
        (G, (1, 2), {"start_date": 3}, f"{G}() got multiple values for keyword argument 'start_date'"),
        (G, (1, 2), {"country": 3}, f"{G}() got an unexpected keyword argument 'country'"),
        # the first offending keyword in the order passed decides
        (G, (1, 2), {"country": 3, "start_date": 4}, f"{G}() got an unexpected keyword argument 'country'"),
        (G, (1, 2), {"start_date": 4, "country": 3}, f"{G}() got multiple values for keyword argument 'start_date'"),
        # a missing parameter is reported before an unexpected keyword
        (G, (), {"start_date": 1, "country": 3}, ARITY.format(G, "at least", 2, "s", 1)),
    ],
)
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(calendar, name)(*args, **kwargs)
    assert str(info.value) == message
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == f"{MODULE}.{name}"
    assert entry.lineno == {F: 10, G: 22}[name]


@pytest.mark.parametrize("name", ["renamed", "名" * 100, "x" * 300])
def test_binding_error_names_the_current_name(name):
    """The message takes the function's __name__ at the time of the call, cut
    at 200 bytes of UTF-8 as PyErr_Format's %.200s cuts it."""
    f = calendar._map_expect_type
    try:
        f.__name__ = name
        with pytest.raises(TypeError) as info:
            f(1)
    finally:
        f.__name__ = F
    shown = name.encode()[:200].decode("utf-8", "replace")
    assert str(info.value) == f"{shown}() takes exactly 3 positional arguments (1 given)"


def test_binding_fills_keywords_and_defaults(gid, dates):
    assert calendar.get_trading_dates_in_type(fmt=None, end_date="e", start_date="s", expect_type="int") == [
        20240102,
        20240103,
    ]
    assert gid.calls[0].kwargs == {"market": ["SZ"], "start_time": "s", "end_time": "e"}
    # defaults: expect_type "datetime"
    assert calendar.get_trading_dates_in_type("s", "e") == [("datetime", 20240102), ("datetime", 20240103)]


def test_keyword_names_compare_by_value():
    name = "".join(["t", "y"])  # not the interned object
    assert calendar._map_expect_type(**{name: "int", "fmt": None, "dates": []}) == []


class FlippingName(str):
    """A keyword name equal to its text at every other comparison with it."""

    __hash__ = str.__hash__
    flips = 0

    def __eq__(self, other):
        if str(self) != other:
            return False
        FlippingName.flips += 1
        return FlippingName.flips % 2 == 1


def test_a_keyword_name_tuple_used_again_binds_each_call_by_the_rules(gid, dates):
    """A keyword call may bind by the plan its name tuple left from the last
    call; another positional count, another function or names that are not
    exact strs must not take it."""
    vectorcall = pytest.importorskip("_testcapi").pyobject_vectorcall
    f, g = calendar._map_expect_type, calendar.get_trading_dates_in_type
    names = ("dates",)
    assert vectorcall(f, ("int", None, [1]), names) == [1]
    assert vectorcall(f, ("int", None, [2]), names) == [2]
    with pytest.raises(TypeError, match=re.escape(ARITY.format(F, "exactly", 3, "s", 1))):
        vectorcall(f, ("int", [3]), names)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'dates'"):
        vectorcall(f, ("int", None, None, [4]), names)
    assert vectorcall(f, ("int", None, [5]), names) == [5]
    with pytest.raises(TypeError, match=f"{G}\\(\\) got an unexpected keyword argument 'dates'"):
        vectorcall(g, ("s", "e", [6]), names)
    # defaults fill what the plan leaves out, on every call
    for _ in range(2):
        assert vectorcall(g, ("e", "int", "s"), ("end_date", "expect_type", "start_date")) == [20240102, 20240103]
    FlippingName.flips = 0
    flipping = (FlippingName("dates"),)
    assert vectorcall(f, ("int", None, [7]), flipping) == [7]
    with pytest.raises(TypeError, match=re.escape(ARITY.format(F, "exactly", 3, "s", 2))):
        vectorcall(f, ("int", None, [8]), flipping)


def test_defaults_are_fixed_at_creation(gid, dates):
    f = calendar.get_trading_dates_in_type
    assert f.__defaults__ == ("datetime", None, "cn")
    f.__defaults__ = ("int", None, "cn")
    try:
        assert f("s", "e") == [("datetime", 20240102), ("datetime", 20240103)]
        assert f.__defaults__ == ("int", None, "cn")
    finally:
        f.__defaults__ = ("datetime", None, "cn")


def test_function_attributes():
    f = calendar._map_expect_type
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (F, F, MODULE, None)
    assert f.__defaults__ is None
    assert f.__globals__ is vars(calendar)
    f.tag = "set by a decorator"
    assert f.__dict__["tag"] == "set by a decorator"
    del f.tag
    assert repr(f).startswith("<function _map_expect_type at 0x")
    with pytest.raises(TypeError):
        f.__name__ = 3


def test_defaults_attribute_takes_a_tuple_or_none():
    """As a Python function's: another value is refused and the old one kept."""
    f = calendar.get_trading_dates_in_type
    shown = f.__defaults__
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        f.__defaults__ = ["datetime"]
    assert f.__defaults__ is shown


def test_signature_and_pickling():
    import inspect
    import pickle

    assert str(inspect.signature(calendar.get_trading_dates_in_type)) == (
        "(start_date, end_date, expect_type='datetime', fmt=None, market='cn')"
    )
    assert str(inspect.signature(calendar._map_expect_type)) == "(ty, fmt, dates)"
    assert pickle.loads(pickle.dumps(calendar._map_expect_type)) is calendar._map_expect_type


def test_function_binds_as_method():
    class Holder:
        convert = calendar._map_expect_type

    h = Holder()
    # self takes the place of `ty`: a Holder is none of the four types
    with pytest.raises(TypeError) as info:
        h.convert(None, [])
    assert info.value.args == (h,)
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(4 given\)"):
        h.convert(1, 2, 3)
    assert Holder.__dict__["convert"].__get__(None, Holder) is calendar._map_expect_type


@pytest.mark.parametrize(
    "result, message",
    [
        ((None, 0), "need more than 2 values to unpack"),
        ([None], "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ((None, 0, "", 4), "too many values to unpack (expected 3)"),
        (iter([None, 0]), "need more than 2 values to unpack"),
        (iter([None, 0, "", 1]), "too many values to unpack (expected 3)"),
    ],
)
def test_unpacking_errors(monkeypatch, dates, recorder, result, message):
    monkeypatch.setattr(calendar, "gid", recorder(trade_calendar=result))
    with pytest.raises(ValueError) as info:
        calendar.get_trading_dates_in_type("s", "e")
    assert str(info.value) == message


def test_unpacking_iterates_other_objects(monkeypatch, dates, recorder, capsys):
    def items():
        yield None
        yield 0
        yield "msg"

    monkeypatch.setattr(calendar, "gid", recorder(trade_calendar=items()))
    assert calendar.get_trading_dates_in_type("s", "e") is None

    def broken():
        yield None
        raise KeyError("from the iterator")

    monkeypatch.setattr(calendar, "gid", recorder(trade_calendar=broken()))
    with pytest.raises(KeyError, match="from the iterator"):
        calendar.get_trading_dates_in_type("s", "e")
    monkeypatch.setattr(calendar, "gid", recorder(trade_calendar=5))
    with pytest.raises(TypeError, match="not iterable"):
        calendar.get_trading_dates_in_type("s", "e")


def test_unpacking_a_tuple_subclass_iterates_it(monkeypatch, dates, recorder):
    """Only an exact tuple is taken apart by index: a subclass is unpacked
    through its own __iter__, as Python unpacks it."""
    class Reply(tuple):
        def __iter__(self):
            return iter(({"trade_days": np.array([20240105])}, 0, "ok"))

    reply = Reply(({"trade_days": np.array([20240102])}, 0, "ok"))
    monkeypatch.setattr(calendar, "gid", recorder(trade_calendar=reply))
    assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240105]


def test_globals_are_looked_up_at_each_use(monkeypatch, recorder, dates):
    first = recorder(trade_calendar=answer(20240102))
    second = recorder(trade_calendar=answer(20240105))
    monkeypatch.setattr(calendar, "gid", first)
    assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240102]
    monkeypatch.setattr(calendar, "gid", second)
    assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240105]
    assert len(first.calls) == len(second.calls) == 1


def test_missing_global_falls_back_to_builtins(monkeypatch, gid, dates):
    monkeypatch.delattr(calendar, "int8_to_date")
    with pytest.raises(NameError) as info:
        calendar.get_trading_dates_in_type("s", "e", "date")
    assert str(info.value) == "name 'int8_to_date' is not defined"
    monkeypatch.setattr(builtins, "int8_to_date", lambda i: ("builtin", i), raising=False)
    assert calendar.get_trading_dates_in_type("s", "e", "date") == [("builtin", 20240102), ("builtin", 20240103)]
    # a module global shadows the builtin again as soon as it exists
    monkeypatch.setattr(calendar, "int8_to_date", lambda i: ("module", i), raising=False)
    assert calendar.get_trading_dates_in_type("s", "e", "date")[0] == ("module", 20240102)


def test_captured_builtins_ignore_later_rebinding(monkeypatch, capsys, recorder, dates):
    monkeypatch.setattr(calendar, "gid", recorder(trade_calendar=(None, 1, "")))

    def fake_print(*args):
        raise AssertionError("the captured print is used")

    monkeypatch.setattr(builtins, "print", fake_print)
    monkeypatch.setattr(calendar, "print", fake_print, raising=False)
    monkeypatch.setattr(calendar, "TypeError", KeyError, raising=False)
    monkeypatch.setattr(calendar, "ValueError", KeyError, raising=False)
    assert calendar.get_trading_dates_in_type("s", "e") is None
    assert capsys.readouterr().out == "trade_calendar无数据\n"
    with pytest.raises(TypeError):
        calendar._map_expect_type("INT", None, [])
    with pytest.raises(ValueError):
        calendar.get_previous_trading_date.__wrapped__("2024-01-02", 0)


def test_traceback_names_each_function():
    with pytest.raises(TypeError) as info:
        calendar.get_trading_dates_in_type("2024-01-02", "2024-01-05", "bogus")
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == [f"{MODULE}.get_trading_dates_in_type", f"{MODULE}._map_expect_type"]


def test_traceback_name_is_the_defined_one_after_a_rename(monkeypatch):
    """The entry's name is made at the first error, but from the name the
    function was defined under, as a code object's name stays put."""
    monkeypatch.setattr(calendar._map_expect_type, "__qualname__", "renamed")
    with pytest.raises(TypeError) as info:
        calendar._map_expect_type("bogus", None, [])
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"{MODULE}._map_expect_type"


def test_functions_of_every_module_share_one_type():
    import zarnith.korvane.datac.services.basic as basic
    import zarnith.korvane.mod.mod_fund.data.payout_ledger as ledger
    import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as quote

    functions = [calendar._map_expect_type, basic.all_instruments, ledger.LumetraPayoutLedger.__init__,
                 quote.DeferredQuote.__init__]
    assert len({type(f) for f in functions}) == 1
    assert type(functions[0]).__name__ == "compiled_function"


def test_traceback_lines_separate_statements(monkeypatch, recorder, dates):
    """Entries of one function at different lines, repeated and interleaved
    (the later ones reuse what the first made), keep their own lines."""
    key_gid, unpack_gid = recorder(trade_calendar=({}, 0, "")), recorder(trade_calendar=(None, 0))
    seen = {}
    for _ in range(3):
        for kind, fake, error in (("key", key_gid, KeyError), ("unpack", unpack_gid, ValueError),
                                  ("binding", None, TypeError)):
            monkeypatch.setattr(calendar, "gid", fake)
            with pytest.raises(error) as info:
                calendar.get_trading_dates_in_type(*(("s", "e") if fake else ()))
            entry = traceback.extract_tb(info.value.__traceback__)[-1]
            assert entry.name == f"{MODULE}.get_trading_dates_in_type"
            assert seen.setdefault(kind, entry.lineno) == entry.lineno
            assert info.value.__traceback__.tb_next.tb_frame.f_globals is vars(calendar)
    assert len(set(seen.values())) == 3
    assert seen["binding"] == 22


def test_module_attributes():
    assert calendar.__name__ == MODULE
    assert calendar.__package__ == "zarnith.korvane.datac.services"
    assert calendar.__doc__ is None
    assert calendar.__file__.endswith(".so")
    assert calendar.__loader__ is calendar.__spec__.loader
    assert not hasattr(calendar, "__path__")
    assert calendar.__builtins__ is builtins
    assert calendar.__test__ == {}


ALL_MODULES = {
    "calendar": MODULE,
    "basic": "zarnith.korvane.datac.services.basic",
    "payout_ledger": "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "deferred_quote": "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
}


@pytest.mark.parametrize("short", sorted(ALL_MODULES))
def test_exec_step_refuses_a_foreign_module(short):
    import importlib

    module = importlib.import_module(ALL_MODULES[short])
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType(short), api.PyModule_GetDef(module))
    assert str(info.value) == f"Module '{short}' has already been imported. Re-initialisation is not supported."


def test_reimport_gives_the_same_module_without_rerunning(python):
    out = python(
        f"""
        import sys, importlib
        import zarnith.korvane.datac.decorators as decorators
        calls = []
        original = decorators.compatible_with_parm
        decorators.compatible_with_parm = lambda **kw: (calls.append(kw), original(**kw))[1]
        first = importlib.import_module("{MODULE}")
        del sys.modules["{MODULE}"]
        second = importlib.import_module("{MODULE}")
        print(first is second, len(calls))
        """
    )
    assert out.split() == ["True", "3"]


@pytest.mark.parametrize("name", sorted(ALL_MODULES.values()))
def test_second_interpreter_is_refused(python, name):
    # A sub-interpreter that shares the interpreter lock (_testcapi's, 3.10
    # on), which loads the library itself by file: NumPy, which the host
    # imports, refuses sub-interpreters of its own from 3.11 on, and 3.12's
    # isolated ones refuse every module that does not declare it supports them.
    out = python(
        f"""
        import _testcapi
        import {name} as module
        _testcapi.run_in_subinterp(
            "import importlib.util\\n"
            f"spec = importlib.util.spec_from_file_location('{name}', {{module.__file__!r}})\\n"
            "try:\\n"
            "    importlib.util.module_from_spec(spec)\\n"
            "except ImportError as e:\\n"
            "    print('ImportError', e)\\n")
        """
    )
    assert out.strip() == ("ImportError Interpreter change detected - this module can only be loaded into one "
                           "interpreter per process.")


BROKEN_DECORATORS = '''
import sys
seen = {}
def __getattr__(name):
    if name == "ttl_cache" and not seen.get("fixed"):
        module = sys.modules["zarnith.korvane.datac.services.calendar"]
        seen["bound"] = sorted(k for k in ("export_as_api", "compatible_with_parm") if k in vars(module))
        seen["failed"] = module  # held, so that a new module cannot take its address
        raise AttributeError(name)
    if name == "ttl_cache":
        return lambda *a, **k: (lambda f: f)
    raise AttributeError(name)
'''


def test_failed_import_binds_names_up_to_the_failure_and_retries_in_full(host_copy, python):
    path = host_copy / "zarnith/korvane/datac/decorators.py"
    source = path.read_text().replace("def ttl_cache", "def _ttl_cache_unused")
    path.write_text(source + BROKEN_DECORATORS)
    out = python(
        f"""
        import importlib, sys, traceback
        import zarnith.korvane.datac.decorators as decorators
        try:
            importlib.import_module("{MODULE}")
        except ImportError as e:
            print(str(e))
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        print(decorators.seen["bound"], "{MODULE}" in sys.modules)
        decorators.seen["fixed"] = True
        module = importlib.import_module("{MODULE}")
        print(module is not decorators.seen["failed"], callable(module.get_trading_dates))
        """,
        host_copy,
    )
    lines = out.splitlines()
    assert lines[0] == "cannot import name ttl_cache"
    assert lines[1] == f"init {MODULE}"
    assert lines[2] == "['export_as_api'] False"
    assert lines[3] == "True True"


def test_from_import_falls_back_to_sys_modules(python):
    out = python(
        f"""
        import sys, types
        import zarnith.korvane.datac.utils as utils
        stand_in = types.ModuleType("zarnith.korvane.datac.utils.int_to_datetime")
        del utils.int_to_datetime
        sys.modules["zarnith.korvane.datac.utils.int_to_datetime"] = stand_in
        fake_bisect = types.ModuleType("bisect")
        sys.modules["bisect"] = fake_bisect
        import {MODULE} as m
        print(m.int_to_datetime is stand_in, m.bisect is fake_bisect)
        """
    )
    assert out.split() == ["True", "True"]


def test_missing_captured_builtin_fails_the_import(python):
    out = python(
        f"""
        import bisect, builtins, datetime, traceback
        import zarnith.korvane.datac.utils, zarnith.korvane.datac.validators
        import zarnith.korvane.datac.decorators, zarnith.korvane.datac.lumetrah_helper
        del builtins.ValueError
        try:
            import {MODULE}
        except NameError as e:
            print(e)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        """
    )
    assert out.splitlines() == ["name 'ValueError' is not defined", f"init {MODULE}"]


def test_import_ignores_a_replaced_dunder_import(python):
    out = python(
        f"""
        import builtins
        real = builtins.__import__
        def refuse(name, *args, **kwargs):
            if name.startswith("zarnith") or name in ("bisect", "datetime"):
                raise AssertionError("builtins.__import__ was used for " + name)
            return real(name, *args, **kwargs)
        import zarnith.korvane.datac.services as services  # the package itself
        builtins.__import__ = refuse
        from importlib import import_module
        m = import_module("{MODULE}")
        print(m.gid is __import__("sys").modules["zarnith"].gid)
        """
    )
    assert out.strip() == "True"


DAYS = np.array([20240102, 20240103], dtype=np.int64)


def _memory_growth(fn, rounds=3000):
    """Blocks the allocator holds after `rounds` more calls that followed as
    many warm-up calls.  Counted in blocks rather than traced bytes: a free
    list keeps its blocks allocated, so an error whose traceback waits for the
    collector (pytest.raises keeps one in a cycle) moves blocks between free
    lists and the heap without changing the count.  A call that loses an
    object grows it by `rounds`."""
    for _ in range(rounds):
        fn()
    settle()
    before, references = sys.getallocatedblocks(), total_references()
    for _ in range(rounds):
        fn()
    settle()
    # A debug interpreter counts every reference: one kept by one call in
    # ten would exceed this (the measuring itself holds a reference or two)
    assert total_references() - references < rounds // 10
    return sys.getallocatedblocks() - before


def test_calls_leave_memory_flat(monkeypatch, dates):
    reply = answer(20240102, 20240103)
    monkeypatch.setattr(calendar, "gid", types.SimpleNamespace(trade_calendar=lambda **kw: reply))
    f = calendar.get_trading_dates_in_type

    def failing_binding():
        with pytest.raises(TypeError):
            f("s", country="x")

    def failing_body():
        with pytest.raises(TypeError):
            f("s", "e", "nope")

    def failing_n():
        with pytest.raises(ValueError):
            calendar.get_previous_trading_date("s", 0)

    def failing_unpack():
        calendar.gid = types.SimpleNamespace(trade_calendar=lambda **kw: (None, 1))
        try:
            with pytest.raises(ValueError):
                calendar.get_trading_dates("s", None)
        finally:
            calendar.gid = types.SimpleNamespace(trade_calendar=lambda **kw: reply)

    neighbours = types.SimpleNamespace(
        trade_calendar=lambda **kw: ({"last_trade_days": DAYS, "next_trade_days": DAYS}, 0, "")
    )

    def neighbour():
        calendar.gid = neighbours
        try:
            calendar.get_previous_trading_date("s", 2)
            calendar.get_next_trading_date("s", n=1)
        finally:
            calendar.gid = types.SimpleNamespace(trade_calendar=lambda **kw: reply)

    calls = (
        lambda: f("s", "e"),
        lambda: f(start_date="s", end_date="e", fmt=None),
        lambda: calendar.get_trading_dates("s", "e"),
        lambda: calendar._map_expect_type("date", None, DAYS),
        neighbour,
        failing_binding,
        failing_body,
        failing_n,
        failing_unpack,
    )
    growth = {getattr(call, "__name__", "?") + str(i): _memory_growth(call) for i, call in enumerate(calls)}
    assert max(growth.values()) < 100, f"blocks kept by 3000 calls of each: {growth}"  # one lost a call: 3000
    args = ("s", "e", "date", "%Y")
    counts = [sys.getrefcount(a) for a in args]
    for _ in range(1000):
        f(*args)
    assert [sys.getrefcount(a) for a in args] == counts


def _grow(days, dt):
    if len(days) < 6:
        days.append(dt + 1)


def _shrink(days, dt):
    days.pop()


def _clear(days, dt):
    days.clear()


def _replace(days, dt):
    days[:] = [0] * (len(days) + 1) if len(days) < 5 else []


@pytest.mark.parametrize("mutate", [_grow, _shrink, _clear, _replace])
def test_comprehension_over_a_list_the_callback_changes(monkeypatch, mutate):
    """[f(dt) for dt in dates] while f changes dates: index by index, the
    size read again at every step, as Python's own loop over a list."""
    def run(read):
        days = [20240102, 20240103, 20240104]
        convert = lambda dt: (mutate(days, dt), ("date", dt))[1]  # noqa: E731
        return read(days, convert), days

    def native(days, convert):
        monkeypatch.setattr(calendar, "int8_to_date", convert)
        return calendar._map_expect_type("date", None, days)

    assert run(native) == run(lambda days, convert: [convert(dt) for dt in days])


@pytest.mark.parametrize("make", [lambda: (1, 2, 3), lambda: range(4), lambda: iter([5, 6]), lambda: {7: 0, 8: 0}],
                         ids=["tuple", "range", "iterator", "dict"])
def test_comprehension_over_other_iterables(monkeypatch, make):
    monkeypatch.setattr(calendar, "int_to_datetime", lambda dt: ("datetime", dt))
    assert calendar._map_expect_type("datetime", None, make()) == [("datetime", dt) for dt in make()]


def test_unread_keyword_collector_accepts_extra_keywords(monkeypatch):
    import zarnith.korvane.datac.services.basic as basic

    monkeypatch.setattr(basic, "gid", types.SimpleNamespace(get_instruments=lambda variety: ((variety,), 0, "ok")))
    assert basic.all_instruments("stock", cache=True, **{"".join(["o", "ther"]): 1}) == ("stock",)
    assert basic.all_instruments(market="hk", type_="fund", date=None) == ("fund",)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'type_'"):
        basic.all_instruments("stock", cache=True, type_="fund")
    # the same name tuple again, through a binding plan, then with other positional counts
    vectorcall = pytest.importorskip("_testcapi").pyobject_vectorcall
    f, names = basic.all_instruments, ("cache", "date")
    for variety in ("stock", "fund"):
        assert vectorcall(f, (variety, True, None), names) == (variety,)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'date'"):
        vectorcall(f, ("stock", None, True, None), names)
    with pytest.raises(TypeError, match=re.escape("all_instruments() takes at most 3 positional arguments (4 given)")):
        vectorcall(f, ("stock", None, "cn", 1, True, None), names)
    assert vectorcall(f, (True, None), names) == ("all",)


@pytest.mark.parametrize("name", sorted(ALL_MODULES.values()))
def test_reimport_keeps_no_memory(name):
    import importlib
    import tracemalloc

    def reimport(times):
        for _ in range(times):
            del sys.modules[name]
            assert importlib.import_module(name) is module

    module = importlib.import_module(name)
    # Traced from the warm-up on: the caches of the import system (and of the
    # allocator under a sanitizer) fill during it, and what they replace later
    # counts as freed.  A block kept by every re-import would add 2000.
    tracemalloc.start()
    try:
        reimport(1000)
        settle()
        before = tracemalloc.take_snapshot()
        reimport(2000)
        settle()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    assert sum(s.count_diff for s in after.compare_to(before, "filename")) < 500

"""Every host operation along every path made to fail in turn.

Each path runs once against counting fakes (``faults.HOST``) to learn its n
host operations, then once for each k in 1..n with the k-th operation raising
a fresh ``HostFault``: the caller must get that very object, with the
function's traceback entry, and nothing may be left half done.  With k = n + 1
the call gives its normal outcome again.  The whole sweep is then repeated
under the leak measure of the module tests."""
from __future__ import annotations

import datetime
import gc
import io
import sys
import traceback
import types
import weakref

import numpy as np
import pandas as pd
import pytest

import zarnith.korvane.datac.services.basic as basic
import zarnith.korvane.datac.services.calendar as calendar
import zarnith.korvane.mod.mod_fund.data.payout_ledger as payout_ledger
import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as dq
from zarnith.korvane.model.tick import TickObject
from zarnith.korvane.utils.datetime_func import convert_date_to_date_int

from conftest import PURE, import_entry, settle, total_references
from faults import HOST, HostFault, Number, Proxy, namespace, unwrap
from test_basic import code_change_table
from test_payout_ledger import FUNDS, client_table, live, previous_weekday

CAL = "zarnith.korvane.datac.services.calendar"
BASIC = "zarnith.korvane.datac.services.basic"
LEDGER = "zarnith.korvane.mod.mod_fund.data.payout_ledger"
QUOTE = "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote"


@pytest.fixture(autouse=True)
def disarmed():
    HOST.disarm()
    yield
    HOST.disarm()
    payout_ledger.LumetraPayoutLedger.get_dividend.cache_clear()  # it holds the last store of a sweep


def outcome(run):
    """The normal outcome of a call: its unwrapped result, or the type and
    text of the error it raises by design."""
    try:
        value = run()
    except HostFault:
        raise
    except Exception as e:
        return ("raised", type(e), str(e))
    return ("returned", unwrap(value))


def same(a, b):
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return type(a) is type(b) and a.equals(b)
    if isinstance(a, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def same_outcome(a, b):
    return a[0] == b[0] and (same(a[1], b[1]) if a[0] == "returned" else a == b)


def state(instance):
    """What a constructor made: the instance's attributes, unwrapped (the
    instance itself is let go, so that the live-instance checks see none)."""
    return {k: unwrap(v) for k, v in vars(instance).items()}


class Path:
    """One path: ``run()`` makes the call; ``entry`` is the traceback name the
    caller must see; ``reset()`` restores the state between two calls;
    ``check(k, labels)`` looks for half-done work after the k-th operation
    failed; ``watched`` are objects whose reference counts must stay put."""

    def __init__(self, run, entry, reset=lambda: None, check=lambda k, labels: None, watched=(), pandas=False):
        self.run, self.reset, self.check, self.pandas = run, reset, check, pandas
        # a Python frame's entry gives the function's own name
        self.entry = entry.rpartition(".")[2] if PURE else entry
        self.watched = [o for o in watched if o is not None]


def sweep(path):
    """Returns the number of host operations of the path, after failing each."""
    path.reset()
    HOST.arm()
    try:
        expected = outcome(path.run)
    finally:
        HOST.disarm()
    labels, n = HOST.labels, HOST.count
    assert n > 0
    for k in range(1, n + 1):
        path.reset()
        HOST.arm(k)
        try:
            path.run()
        except HostFault as e:
            assert e is HOST.raised, (k, labels[k - 1])
            names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
            assert path.entry in names, (k, labels[k - 1], names)
            del e
            HOST.raised = None  # its traceback holds the frames of the failed call
        else:
            pytest.fail(f"host operation {k} ({labels[k - 1]}) failed and the call returned")
        finally:
            HOST.disarm()
        assert HOST.labels == labels[:k]
        path.check(k, labels)
    path.reset()
    HOST.arm(n + 1)
    try:
        again = outcome(path.run)
    finally:
        HOST.disarm()
    assert HOST.count == n and same_outcome(again, expected)
    return n


# Objects of these types alive before and after repeated sweeps: a failed call
# that kept a table, an array, a proxy or the exception shows here exactly.
KINDS = [pd.DataFrame, pd.Series, pd.Index, pd.MultiIndex, np.recarray, Proxy, Number, HostFault]


def blocks_while(repeat, times):
    """Blocks the allocator holds, and references a debug interpreter counts,
    after `times` more repeats."""
    settle()
    before, references = sys.getallocatedblocks(), total_references()
    repeat(times)
    settle()
    return sys.getallocatedblocks() - before, total_references() - references


def assert_sweeps_leak_nothing(path, n):
    def repeat(times):
        for _ in range(times):
            sweep(path)

    settle()  # garbage of earlier tests, or the type cache, may still refer to a watched object
    counts = [sys.getrefcount(o) for o in path.watched]
    repeat(1)
    before = live(KINDS)
    if path.pandas:
        # pandas' own caches grow for a while whatever the caller does; the
        # object counts above and the reference counts below are exact
        repeat(3)
    else:
        rounds = max(3, 600 // n)
        # a block kept by one failed call in four would exceed the bound in
        # each of three windows; a cache of the interpreter or of pytest that
        # fills meanwhile falls off from one window to the next.  Counted in
        # blocks: traced bytes drift as the collector moves blocks between
        # free lists and the heap
        grown = [blocks_while(repeat, rounds) for _ in range(3)]
        assert min(blocks for blocks, _ in grown) < n * rounds // 4, grown
        # a reference kept by one failed call in ten, likewise (0 on a release
        # build; the measuring itself holds one or two)
        assert min(references for _, references in grown) < n * rounds // 10, grown
    assert live(KINDS) == before
    settle()  # live() leaves its list of all objects in a cycle with its frame
    assert [sys.getrefcount(o) for o in path.watched] == counts


# ---- calendar --------------------------------------------------------------------------


class Days:
    def __init__(self, items):
        self.items = items

    def tolist(self):
        return list(self.items)


DAYS = [20240102, 20240103, 20240104]


def calendar_host(monkeypatch, data, answer=tuple):
    """The module's host names behind counting proxies; the gateway answers
    ``answer((data, code, msg))``."""
    reply = answer((data, 0, "ok"))
    monkeypatch.setattr(calendar, "gid", namespace("gid", trade_calendar=lambda **kw: reply))
    monkeypatch.setattr(calendar, "ensure_date_str", Proxy(lambda value: f"<{value}>", "ensure_date_str"))
    monkeypatch.setattr(calendar, "int8_to_date", Proxy(calendar.int8_to_date, "int8_to_date"))
    monkeypatch.setattr(calendar, "int_to_datetime", Proxy(calendar.int_to_datetime, "int_to_datetime"))
    monkeypatch.setattr(calendar, "datetime", Proxy(datetime, "datetime"))
    return reply


def printing(monkeypatch):
    """Standard output behind a proxy, so print's writes are host calls."""
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", Proxy(out, "stdout"))
    return out


def cal_range(monkeypatch, end="e", data="days", answer=tuple):
    table = {"trade_days": Days(DAYS)} if data == "days" else None
    reply = calendar_host(monkeypatch, table, answer)
    out = printing(monkeypatch)
    return Path(lambda: calendar.get_trading_dates("s", end), f"{CAL}.get_trading_dates",
                reset=lambda: (out.seek(0), out.truncate()), watched=[reply, table, DAYS])


def cal_in_type(monkeypatch, expect_type, data="days", answer=tuple):
    table = {"trade_days": Days(DAYS)} if data == "days" else None
    reply = calendar_host(monkeypatch, table, answer)
    out = printing(monkeypatch)
    fmt = "%Y/%m/%d" if expect_type == "str" else None
    return Path(lambda: calendar.get_trading_dates_in_type("s", "e", expect_type, fmt),
                f"{CAL}.get_trading_dates_in_type", reset=lambda: (out.seek(0), out.truncate()),
                watched=[reply, table, DAYS, expect_type])


def cal_neighbour(monkeypatch, name, n):
    table = {"last_trade_days": Days(DAYS), "next_trade_days": Days(DAYS)}
    calendar_host(monkeypatch, table)
    number = Number(n, "n")
    return Path(lambda: getattr(calendar, name)("d", number), f"{CAL}.{name}", watched=[table, number])


def cal_map(monkeypatch, ty):
    calendar_host(monkeypatch, None)
    dates = Proxy(list(DAYS), "dates")
    return Path(lambda: calendar._map_expect_type(ty, "%Y", dates), f"{CAL}._map_expect_type", watched=[dates])


# ---- basic --------------------------------------------------------------------------------


def basic_host(monkeypatch, success=True):
    tables = []

    def get_code_change():
        tables.append(code_change_table())
        return tables[-1], Number(0 if success else 7, "code"), "msg"

    gid = namespace("gid", get_instruments=lambda **kw: ({"sent": kw}, 0, ""), get_code_change=get_code_change,
                    is_success_code=lambda code: code == 0, get_reserve_ratio=lambda *a: ({"sent": a}, 0, ""))
    monkeypatch.setattr(basic, "gid", gid)
    monkeypatch.setattr(basic, "pd", Proxy(pd, "pd"))
    for name in ("ensure_list_of_string", "ensure_date_range", "check_items_in_container", "relativedelta"):
        monkeypatch.setattr(basic, name, Proxy(getattr(basic, name), name))
    return tables


def basic_call(monkeypatch, name, *args, success=True, **kwargs):
    tables = basic_host(monkeypatch, success)
    return Path(lambda: getattr(basic, name)(*args, **kwargs), f"{BASIC}.{name}", reset=tables.clear,
                watched=[a for a in args if type(a) is not str], pandas=name == "get_share_transformation")


# ---- payout_ledger ------------------------------------------------------------------------


class CountedLedger(payout_ledger.LumetraPayoutLedger):
    """The store with counted reads and stores of the attributes its code uses,
    and a record of the instances alive."""

    live = weakref.WeakSet()
    names = {"_env", "dividend_df", "DATA_TYPE"}

    def __new__(cls):
        self = super().__new__(cls)
        cls.live.add(self)
        return self

    def __getattribute__(self, name):
        if name in CountedLedger.names:
            HOST.tick(f"self.{name}")
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        HOST.tick(f"self.{name}=")
        super().__setattr__(name, value)


def ledger_host(monkeypatch, dividends=True):
    client = client_table()
    fund = types.SimpleNamespace(all_instruments=lambda: pd.DataFrame({"market_code": FUNDS, "type": "fund"}),
                                 get_dividend=lambda codes: client.copy() if dividends else None)
    proxy = types.SimpleNamespace(get_next_trading_date=previous_weekday)
    env = types.SimpleNamespace(data_proxy=proxy)
    monkeypatch.setattr(payout_ledger, "lumetrac", namespace("lumetrac", fund=fund))
    monkeypatch.setattr(payout_ledger, "Environment", namespace("Environment", get_instance=lambda: env))
    monkeypatch.setattr(payout_ledger, "convert_date_to_date_int",
                        Proxy(convert_date_to_date_int, "convert_date_to_date_int"))
    return client


def ledger_init(monkeypatch, dividends=True):
    client = ledger_host(monkeypatch, dividends)

    def check(k, labels):
        assert len(CountedLedger.live) == 0  # the half-built store is gone

    return Path(lambda: state(CountedLedger()), f"{LEDGER}.LumetraPayoutLedger.__init__", check=check,
                watched=[client], pandas=True)


def ledger_lookup(monkeypatch, code, dividends=True):
    ledger_host(monkeypatch, dividends)
    store = CountedLedger()  # built while nothing is counted: its table and environment are proxies
    stored = unwrap(store.__dict__["dividend_df"])
    snapshot = None if stored is None else stored.copy()
    wrapper = payout_ledger.LumetraPayoutLedger.get_dividend

    def check(k, labels):
        assert wrapper.cache_info().currsize == 0
        assert (stored is None and snapshot is None) or stored.equals(snapshot)

    return Path(lambda: store.get_dividend(code), f"{LEDGER}.LumetraPayoutLedger.get_dividend",
                reset=wrapper.cache_clear, check=check, watched=[store, code, stored], pandas=True)


# ---- deferred_quote -------------------------------------------------------------------------


class CountedQuote(dq.DeferredQuote):
    """A tick with counted reads and stores of the attributes the module reads."""

    live = weakref.WeakSet()
    names = {"_DeferredQuote__bar", "_trading_date", "market_code", "_bar"}

    def __new__(cls, *args):
        self = super().__new__(cls)
        cls.live.add(self)
        return self

    def __getattribute__(self, name):
        if name in CountedQuote.names:
            HOST.tick(f"self.{name}")
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        HOST.tick(f"self.{name}=")
        super().__setattr__(name, value)


PRICES = ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited")


def quote_host(monkeypatch, bar):
    base_init = TickObject.__init__

    def counted_init(self, instrument, raw_tick):
        HOST.tick("TickObject.__init__")
        base_init(self, instrument, raw_tick)

    monkeypatch.setattr(TickObject, "__init__", counted_init)
    data_proxy = types.SimpleNamespace(get_bar=lambda code, dt, frequency: bar)
    monkeypatch.setattr(dq, "Environment",
                        namespace("Environment", get_instance=lambda: types.SimpleNamespace(data_proxy=data_proxy)))
    monkeypatch.setattr(dq, "datetime", Proxy(datetime, "datetime"))


def quote_init(monkeypatch):
    quote_host(monkeypatch, None)
    instrument, raw = types.SimpleNamespace(market_code="600519.SH"), {}

    def check(k, labels):
        assert len(CountedQuote.live) == 0

    return Path(lambda: state(CountedQuote(instrument, raw, datetime.date(2024, 2, 1))), f"{QUOTE}.DeferredQuote.__init__",
                check=check, watched=[instrument, raw])


def quote_read(monkeypatch, name, found=True):
    bar = types.SimpleNamespace(**{p: float(i) for i, p in enumerate(PRICES)}) if found else None
    quote_host(monkeypatch, Proxy(bar, "bar") if found else None)
    instrument = types.SimpleNamespace(market_code="600519.SH")
    tick = CountedQuote(instrument, {}, datetime.date(2024, 2, 1))
    getter = vars(dq.DeferredQuote)[name].fget
    kept = "self._DeferredQuote__bar="

    def reset():
        object.__setattr__(tick, "_DeferredQuote__bar", None)

    def check(k, labels):
        # The bar is kept only when the failure came after it was stored.
        stored = object.__getattribute__(tick, "_DeferredQuote__bar")
        if found and kept in labels[:k - 1]:
            assert unwrap(stored) is bar
        else:
            assert stored is None
        if found:  # the next read resolves it
            assert unwrap(getter(tick)) == (bar if name == "_bar" else getattr(bar, name))

    return Path(lambda: getter(tick), f"{QUOTE}.DeferredQuote.{name}", reset=reset, check=check,
                watched=[tick, instrument])


# ---- the table of paths ------------------------------------------------------------------------

PATHS = {
    "calendar.get_trading_dates": lambda mp: cal_range(mp),
    "calendar.get_trading_dates/end of year": lambda mp: cal_range(mp, end=None),
    "calendar.get_trading_dates/no data": lambda mp: cal_range(mp, data=None),
    "calendar.get_trading_dates/answer iterated": lambda mp: cal_range(mp, answer=list),
    **{f"calendar.get_trading_dates_in_type/{t}": (lambda t: lambda mp: cal_in_type(mp, t))(t)
       for t in ("int", "datetime", "date", "str", "unknown")},
    "calendar.get_trading_dates_in_type/no data": lambda mp: cal_in_type(mp, "date", data=None),
    "calendar.get_previous_trading_date": lambda mp: cal_neighbour(mp, "get_previous_trading_date", 1),
    "calendar.get_next_trading_date/n=2": lambda mp: cal_neighbour(mp, "get_next_trading_date", 2),
    "calendar.get_next_trading_date/n below one": lambda mp: cal_neighbour(mp, "get_next_trading_date", 0),
    **{f"calendar._map_expect_type/{t}": (lambda t: lambda mp: cal_map(mp, t))(t)
       for t in ("datetime", "date", "str")},
    "basic.all_instruments": lambda mp: basic_call(mp, "all_instruments", "stock"),
    "basic.instruments/series": lambda mp: basic_call(mp, "instruments", Proxy(pd.Series(["A.SH", "B.SZ"]), "codes")),
    "basic.instruments/one code": lambda mp: basic_call(mp, "instruments", "000001.SZ"),
    "basic.instruments/list": lambda mp: basic_call(mp, "instruments", ["000001.SZ"]),
    "basic.get_share_transformation": lambda mp: basic_call(mp, "get_share_transformation", ["600991.SH"]),
    "basic.get_share_transformation/all": lambda mp: basic_call(mp, "get_share_transformation"),
    "basic.get_share_transformation/failure code": lambda mp: basic_call(mp, "get_share_transformation",
                                                                         success=False),
    "basic.get_reserve_ratio": lambda mp: basic_call(mp, "get_reserve_ratio", "major", "20180101", "20181231"),
    "basic.get_reserve_ratio/open range": lambda mp: basic_call(mp, "get_reserve_ratio"),
    "payout_ledger.__init__": lambda mp: ledger_init(mp),
    "payout_ledger.__init__/no dividends": lambda mp: ledger_init(mp, dividends=False),
    "payout_ledger.get_dividend": lambda mp: ledger_lookup(mp, "510050.SH"),
    "payout_ledger.get_dividend/no rows": lambda mp: ledger_lookup(mp, "510500.SH"),
    "payout_ledger.get_dividend/no table": lambda mp: ledger_lookup(mp, "510050.SH", dividends=False),
    "deferred_quote.__init__": lambda mp: quote_init(mp),
    **{f"deferred_quote.{name}": (lambda name: lambda mp: quote_read(mp, name))(name) for name in ("_bar",) + PRICES},
    "deferred_quote._bar/no bar": lambda mp: quote_read(mp, "_bar", found=False),
    "deferred_quote.open_price/no bar": lambda mp: quote_read(mp, "open_price", found=False),
}


@pytest.mark.parametrize("name", list(PATHS))
def test_every_host_call_fails_in_turn(monkeypatch, name):
    path = PATHS[name](monkeypatch)
    n = sweep(path)
    assert_sweeps_leak_nothing(path, n)


# ---- import -----------------------------------------------------------------------------------

# In a fresh interpreter: the host modules that the module's statements import
# are taken out of sys.modules, so that every attempt imports them again
# through a counting finder; the names fetched from host modules, the decorator
# factories and decorators, lru_cache and the class statement's base (its
# __mro_entries__, the metaclass's __prepare__, the namespace stores, the
# metaclass call and __init_subclass__) are counted.  Attempt k fails at
# operation k; since each attempt starts from the same state, the attempt after
# a failure shows that the import ran again in full.
IMPORT_SWEEP = r'''
import functools, importlib, importlib.machinery, json, sys, traceback, types
sys.path.insert(0, TESTS)
from faults import HOST, HostFault
import pandas, numpy, dateutil.relativedelta
import zarnith.korvane.datac.services, zarnith.korvane.mod.mod_fund.data
import zarnith.korvane.mod.mod_quant_data.data_sources
for name in FRESH:
    importlib.import_module(name)
for name in FRESH:
    del sys.modules[name]

WANTED = {"gid", "int8_to_date", "int_to_datetime", "ensure_date_int", "ensure_date_str", "export_as_api",
          "ttl_cache", "compatible_with_parm", "lumetrah_serialize", "http_conv_list_to_csv", "relativedelta",
          "history_bars", "http_conv_instruments", "ensure_list_of_string", "ensure_date_range", "ensure_string",
          "ensure_string_in", "check_items_in_container", "lru_cache", "AbstractDividendStore",
          "convert_date_to_date_int", "Environment", "TickObject"}


class CountingModule(types.ModuleType):
    def __getattribute__(self, name):
        if name in WANTED:
            HOST.tick(f"{types.ModuleType.__getattribute__(self, '__name__')}.{name}")
        return types.ModuleType.__getattribute__(self, name)


def counted(fn, label):
    """A callable that counts its calls; what a factory call returns (a call
    without a callable argument) is counted in turn when it is applied."""
    def call(*args, **kwargs):
        HOST.tick(label + "()")
        result = fn(*args, **kwargs)
        if not any(callable(a) for a in args):
            return counted(result, label + "()")
        return result
    return call


def hooked_base(real, label):
    """A base standing for `real` whose class-statement hooks are counted."""
    class Namespace(dict):
        def __setitem__(self, key, value):
            HOST.tick(f"namespace[{key!r}]=")
            super().__setitem__(key, value)

    class Meta(type(real)):
        @classmethod
        def __prepare__(mcls, name, bases):
            HOST.tick("__prepare__")
            return Namespace()

        def __new__(mcls, name, bases, ns):
            HOST.tick("metaclass()")
            return super().__new__(mcls, name, bases, dict(ns))

    class Base(real, metaclass=Meta):
        def __init_subclass__(cls, **kwargs):
            HOST.tick("__init_subclass__")
            super().__init_subclass__(**kwargs)

    class Entries:
        def __mro_entries__(self, bases):
            HOST.tick("__mro_entries__")
            return (Base,)

    return Entries()


def patch(module):
    name = module.__name__
    if name == "zarnith.korvane.datac.decorators":
        module.export_as_api = counted(module.export_as_api, "export_as_api")
        module.compatible_with_parm = counted(module.compatible_with_parm, "compatible_with_parm")
    if name == "zarnith.korvane.datac.lumetrah_helper":
        module.lumetrah_serialize = counted(module.lumetrah_serialize, "lumetrah_serialize")
    if name == "zarnith.korvane.data.base_data_source.storage_interface":
        module.AbstractDividendStore = hooked_base(module.AbstractDividendStore, "AbstractDividendStore")
    if name == "zarnith.korvane.model.tick":
        module.TickObject = hooked_base(module.TickObject, "TickObject")
    module.__class__ = CountingModule


class Loader:
    def __init__(self, real):
        self.real = real

    def create_module(self, spec):
        return self.real.create_module(spec)

    def exec_module(self, module):
        self.real.exec_module(module)
        patch(module)


class Finder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != TARGET:  # finding the module itself comes before its code runs
            HOST.tick("import " + name)
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is not None and name in FRESH:
            spec.loader = Loader(spec.loader)
        return spec


functools.lru_cache = counted(functools.lru_cache, "lru_cache")
for module in (sys.modules["zarnith"], functools, sys.modules["dateutil.relativedelta"]):
    module.__class__ = CountingModule
sys.meta_path.insert(0, Finder)
state = set(sys.modules)
attempts = []
k = 1
while True:
    HOST.arm(k)
    try:
        module = importlib.import_module(TARGET)
    except HostFault as e:
        HOST.disarm()
        names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
        attempts.append([HOST.labels, e is HOST.raised, ENTRY in names, TARGET in sys.modules])
        del e
        HOST.raised = None
    else:
        HOST.disarm()
        break
    for name in set(sys.modules) - state:
        del sys.modules[name]
    k += 1
print(json.dumps({"attempts": attempts, "labels": HOST.labels, "names": sorted(vars(module))}))
'''

FRESH = {
    CAL: ["zarnith.korvane.datac.utils", "zarnith.korvane.datac.validators", "zarnith.korvane.datac.decorators",
          "zarnith.korvane.datac.lumetrah_helper"],
    BASIC: ["zarnith.korvane.datac.decorators", "zarnith.korvane.apis.api_base",
            "zarnith.korvane.datac.lumetrah_helper", "zarnith.korvane.datac.validators"],
    LEDGER: ["zarnith.korvane.data.base_data_source.storage_interface", "zarnith.korvane.utils.datetime_func",
             "zarnith.korvane.environment"],
    QUOTE: ["zarnith.korvane.environment", "zarnith.korvane.model.tick"],
}


@pytest.mark.parametrize("target", list(FRESH), ids=lambda t: t.rsplit(".", 1)[1])
def test_every_host_call_at_import_fails_in_turn(python, target):
    import json
    import pathlib

    prelude = (f"TESTS = {str(pathlib.Path(__file__).parent)!r}\nTARGET = {target!r}\nFRESH = {FRESH[target]!r}\n"
               f"ENTRY = {import_entry(target)!r}\n")
    report = json.loads(python(prelude + IMPORT_SWEEP).splitlines()[-1])
    labels, attempts = report["labels"], report["attempts"]
    assert len(attempts) == len(labels) > 0  # attempt n + 1 succeeded
    for k, (seen, same_object, entry, left_behind) in enumerate(attempts, 1):
        assert seen == labels[:k]
        assert same_object and entry and not left_behind, (k, labels[k - 1])
    assert report["names"] == sorted(vars(sys.modules[target]))
    kinds = {label.split("(")[0].split(" ")[0].split("[")[0] for label in labels}
    print(target, len(labels), sorted(kinds))

"""Every allocation of a call made to fail in turn, with _testcapi.set_nomemory:
the k-th allocation of the call fails, for every k up to the call's allocation
count.  The call must give MemoryError or its normal outcome, never a crash or
a SystemError, and the sweep repeated must leak nothing.  Each module's paths
run in a subprocess of their own, so a crash fails the test instead of the run;
the fakes are plain Python objects, so no path goes through pandas."""
from __future__ import annotations

import functools
import json
import os
import pathlib
import re
import sys

import pytest

from conftest import run_python

pytestmark = pytest.mark.compiled("the frame under failed allocations, compared with the modules' Python")

TESTS = str(pathlib.Path(__file__).parent)

SWEEP = r'''
import _testcapi, gc, json, os, sys

LIMIT = 50_000


def lost_by_the_interpreter(e):
    """From 3.11, a Python frame left with an error whose frame object cannot
    be made then clears the MemoryError (take_ownership, Python/frame.c), and
    the frame's evaluation reports an error return without exception set.
    Only the evaluation loop makes that text: a function of ours that returned
    an error without one would be named in it.  The frame may be one that a
    function of ours called (through str.format, say); the error then passes
    up through ours, which add their entries."""
    return sys.version_info >= (3, 11) and type(e) is SystemError and str(e) == "error return without exception set"


def attempt(call, start, stop):
    """The outcome of one call with allocations start..stop-1 failing (stop 0:
    all from start on)."""
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        if lost_by_the_interpreter(e):
            return ("raised", "MemoryError", "cleared by the interpreter")
        return ("raised", type(e).__name__, str(e))
    _testcapi.remove_mem_hooks()
    return ("returned", type(result).__name__ if " at 0x" in repr(result) else repr(result))


def sweep(call, lenient):
    """Fails allocation k of the call for k = 1, 2, ... until the call gives its
    normal outcome and does so even with every allocation from k on failing,
    that is until k is past the call's last allocation."""
    expected = attempt(call, LIMIT * 100, 0)
    failed, unexpected = 0, []
    k = 1
    while k < LIMIT:
        got = attempt(call, k, k + 1)
        if got == expected and attempt(call, k, 0) == expected:
            break
        if got != expected:
            # An error whose text the interpreter formats (PyErr_Format) comes
            # without its text when that allocation fails, as in any code.
            lost_text = lenient and got[:2] == expected[:2] and got[2] == ""
            if got[1] == "MemoryError" or lost_text:
                failed += 1
            else:
                unexpected.append([k, got, expected])
                progress(unexpected[-1])
        k += 1
    return k - 1, failed, unexpected


def measure(name, call, watched):
    # Every Python function on the path is made hot first: a 3.10 interpreter
    # whose allocation of a code object's opcache fails (on the 1024th call)
    # frees the opcache map but keeps the pointer, and frees it again later.
    for _ in range(1100):
        attempt(call, LIMIT * 100, 0)
    gc.disable()
    allocations, failed, unexpected = sweep(call, name in globals().get("LENIENT", ()))

    def repeat(times):
        for _ in range(times):
            for k in range(1, allocations + 1):
                attempt(call, k, k + 1)

    # Blocks still allocated after the sweep was repeated: the interpreter's own
    # count (tracemalloc's hooks and the failing allocator do not mix).
    # Both measured from the end of one sweep to the end of many more, so that
    # what a failure changes once (a cache entry) does not count, what every
    # failure keeps does.
    rounds = max(3, 3000 // max(allocations, 1))
    repeat(1)
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    repeat(rounds)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    gc.enable()
    gc.collect()
    return {"allocations": allocations, "failed": failed, "unexpected": unexpected[:5],
            "grown": grown, "rounds": rounds, "refcounts": [sys.getrefcount(o) for o in watched] == counts}


OUT = None


def progress(item):
    """An unexpected outcome, sent at once: a later crash keeps it."""
    if OUT is not None:
        OUT.write(json.dumps(item) + "\n")
        OUT.flush()


def forked(run, *args):
    """run(*args) in a child process: its report, or the signal that killed
    it with the unexpected outcomes seen until then."""
    global OUT
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with os.fdopen(write, "w") as OUT:
            result = run(*args)
            OUT.write(json.dumps(result) + "\n")
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as inp:
        lines = [json.loads(line) for line in inp]
    _, status = os.waitpid(pid, 0)
    return lines[-1] if status == 0 else {"crashed": status, "unexpected": lines[:5]}


# Each path in a process of its own, so that a crash loses that path alone.
report = {}
for name, call, watched in PATHS:
    report[name] = forked(measure, name, call, watched)
sys.__stdout__.write(json.dumps(report) + "\n")
'''

CALENDAR = r'''
import datetime, io
import zarnith.korvane.datac.services.calendar as m


class Days:
    def __init__(self, items):
        self.items = items

    def tolist(self):
        return [day for day in self.items]  # not list(): see the store's fakes


DAYS = [20240102, 20240103, 20240104]
table = {"trade_days": Days(DAYS), "last_trade_days": Days(DAYS), "next_trade_days": Days(DAYS)}
answer = {"reply": (table, 0, "ok")}


class Gid:
    def trade_calendar(self, **kwargs):
        return answer["reply"]


m.gid = Gid()
m.ensure_date_str = str
sys.stdout = io.StringIO()


def replying(reply, call):
    def run():
        answer["reply"] = reply
        return call()
    return run


def truncating(call):
    def run():
        sys.stdout.seek(0)
        sys.stdout.truncate()
        return call()
    return run


f = m.get_trading_dates_in_type
PATHS = [
    ("get_trading_dates", lambda: m.get_trading_dates("s", "e"), [table]),
    ("get_trading_dates/end of year", lambda: m.get_trading_dates("s", None), [table]),
    ("get_trading_dates/no data", truncating(replying((None, 1, ""), lambda: m.get_trading_dates("s", "e"))), []),
    ("get_trading_dates/unpacking error", replying((table, 0), lambda: m.get_trading_dates("s", "e")), [table]),
    ("get_trading_dates/answer iterated", replying([table, 0, ""], lambda: m.get_trading_dates("s", "e")),
     [table]),
    *[(f"get_trading_dates_in_type/{t}", (lambda t: lambda: f("s", "e", t, "%Y/%m/%d"))(t), [table])
      for t in ("int", "datetime", "date", "str", "unknown")],
    ("get_trading_dates_in_type/by keyword", lambda: f(end_date="e", start_date="s", fmt=None), [table]),
    ("get_trading_dates_in_type/missing argument", lambda: f("s"), []),
    ("get_trading_dates_in_type/unexpected keyword", lambda: f("s", "e", country="cn"), []),
    ("get_trading_dates_in_type/repeated keyword", lambda: f("s", "e", start_date="s"), []),
    ("get_trading_dates_in_type/too many", lambda: f(1, 2, 3, 4, 5, 6), []),
    ("get_previous_trading_date", lambda: m.get_previous_trading_date("d"), [table]),
    ("get_next_trading_date/n=2", lambda: m.get_next_trading_date("d", n=2), [table]),
    ("get_next_trading_date/n below one", lambda: m.get_next_trading_date("d", 0), []),
    ("_map_expect_type/iterator", lambda: m._map_expect_type("date", None, iter(DAYS)), [DAYS]),
]
'''

BASIC = r'''
import zarnith.korvane.datac.services.basic as m
from test_basic import LitePandas, LiteFrame, PlainGateway

m.gid = PlainGateway(True, LiteFrame)
failing = PlainGateway(False, LiteFrame)
m.pd = LitePandas
m.ensure_list_of_string = lambda value: ["600991.SH", "000024.SZ"]  # list(value) keeps a reference to value when it fails
m.ensure_date_range = lambda start, end, delta: (start or "2018-01-01", end or "2018-12-31")
m.check_items_in_container = lambda value, allowed, name: None
codes = ["600991.SH", "000024.SZ"]


def failing_code():
    m.gid = failing
    try:
        return m.get_share_transformation(codes)
    finally:
        m.gid = gateway


gateway = m.gid
PATHS = [
    ("all_instruments", lambda: m.all_instruments("stock", cache=True), []),
    ("instruments/one code", lambda: m.instruments("000001.SZ"), []),
    ("instruments/list", lambda: m.instruments(codes), [codes]),
    ("get_share_transformation", lambda: m.get_share_transformation(codes), [codes]),
    ("get_share_transformation/all", lambda: m.get_share_transformation(), []),
    ("get_share_transformation/failure code", failing_code, [codes]),
    ("get_reserve_ratio", lambda: m.get_reserve_ratio("major", "20180101", "20181231"), []),
    ("get_reserve_ratio/open range", lambda: m.get_reserve_ratio(), []),
]
'''

LEDGER = r'''
import datetime, types
import zarnith.korvane.mod.mod_fund.data.payout_ledger as m


# No fake makes a list with list(x) or from a list subclass: in this
# interpreter a list(x) whose allocation fails keeps a reference to x.
class Column:
    dt = "accessor"

    def __init__(self, values):
        self.values = values

    def to_list(self):
        return self.values


class Index:
    def __init__(self, codes):
        self.codes = codes

    def __eq__(self, other):
        return [code == other for code in self.codes]


class Table:
    """Just enough of a table for the store: columns by name, an index, a
    mask selection and records as lists."""

    def __init__(self, columns, index):
        self.columns, self.index = columns, index

    def reset_index(self, level):
        return Table({k: v for k, v in self.columns.items()}, self.index)

    def __getitem__(self, key):
        if isinstance(key, str):
            return Column(self.columns[key])
        if isinstance(key[0], str):
            return Table({k: self.columns[k] for k in key}, self.index)
        rows = [i for i, keep in enumerate(key) if keep]
        return Table({k: [v[i] for i in rows] for k, v in self.columns.items()},
                     Index([self.index.codes[i] for i in rows]))

    def __setitem__(self, key, value):
        self.columns[key] = value.values if isinstance(value, Column) else [value] * len(self.index.codes)

    def to_records(self, index):
        return [[x for x in row] for row in zip(*self.columns.values())]


def dividends():
    index = Index(["510050.SH", "159919.SZ", "510050.SH"])
    return Table({"ex_dividend_date": [20231128, 20241009, 20240220], "book_closure_date": [20231127, 20241008, 20240219],
                  "payable_date": [20231201, 20241014, 20240223], "dividend_before_tax": [0.052, 0.05, 0.048]},
                 index)


shift = types.SimpleNamespace(get_next_trading_date=lambda text, n: datetime.date(2024, 1, 12))
env = types.SimpleNamespace(data_proxy=shift)
answer = {"dividends": dividends}
fund = types.SimpleNamespace(all_instruments=lambda: types.SimpleNamespace(market_code=Column(["510050.SH"])),
                             get_dividend=lambda codes: answer["dividends"]())
m.lumetrac = types.SimpleNamespace(fund=fund)
m.Environment = types.SimpleNamespace(get_instance=lambda: env)
m.convert_date_to_date_int = lambda accessor: Column([1, 2, 3])
Ledger = m.LumetraPayoutLedger
store = Ledger()
bare = Ledger.__new__(Ledger)
bare.dividend_df = None


def lookup(target, code):
    def run():
        Ledger.get_dividend.cache_clear()
        return target.get_dividend(code)
    return run


def without_dividends():
    answer["dividends"] = lambda: None
    try:
        return vars(Ledger())
    finally:
        answer["dividends"] = dividends


PATHS = [
    ("__init__", lambda: vars(Ledger()), [env]),
    ("__init__/no dividends", without_dividends, [env]),
    ("__init__/binding error", lambda: Ledger(1), []),
    ("get_dividend", lookup(store, "510050.SH"), [store, env]),
    ("get_dividend/no rows", lookup(store, "510500.SH"), [store]),
    ("get_dividend/no table", lookup(bare, "510050.SH"), [bare]),
    ("get_dividend/binding error", lambda: store.get_dividend(), [store]),
]
'''

QUOTE = r'''
import datetime, types
import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as m

PRICES = ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited")
bar = types.SimpleNamespace(**{name: float(i) for i, name in enumerate(PRICES)})
answer = {"bar": bar}
proxy = types.SimpleNamespace(get_bar=lambda code, dt, frequency: answer["bar"])
m.Environment = types.SimpleNamespace(get_instance=lambda: types.SimpleNamespace(data_proxy=proxy))
instrument = types.SimpleNamespace(market_code="600519.SH")
day = datetime.date(2024, 2, 1)


def read(name, found=True):
    def run():
        answer["bar"] = bar if found else None
        tick = m.DeferredQuote(instrument, {}, day)
        return getattr(tick, name)
    return run


PATHS = [
    ("__init__", lambda: vars(m.DeferredQuote(instrument, {}, day)), [instrument]),
    ("__init__/binding error", lambda: m.DeferredQuote(instrument, {}), [instrument]),
    *[(name, read(name), [instrument, bar]) for name in ("_bar",) + PRICES],
    ("_bar/no bar", read("_bar", False), [instrument]),
    ("open_price/no bar", read("open_price", False), [instrument]),
    ("low_limited/not a date", lambda: m.DeferredQuote(instrument, {}, "x").low_limited, [instrument]),
]
LENIENT = {"open_price/no bar", "low_limited/not a date"}
'''

MODULES = {"calendar": CALENDAR, "basic": BASIC, "payout_ledger": LEDGER, "deferred_quote": QUOTE}


def run_sweep(setup):
    proc = run_python(f"TESTS = {TESTS!r}\nimport sys\nsys.path.insert(0, TESTS)\n{setup}\n{SWEEP}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


def as_peer(setup, module):
    """The same sweep over the module's Python, imported as m."""
    bench = str(pathlib.Path(TESTS).parent / "bench")
    native = re.compile(r"^import zarnith\.korvane\.[\w.]+ as m$", re.M)
    assert native.search(setup)
    return native.sub(f"sys.path.insert(0, {bench!r}); import renditions; renditions.install(); "
                      f"import {module}_peer as m", setup, count=1)


def findings(r):
    """What is wrong with one path's report: a crash (the signal), outcomes
    other than MemoryError or the normal one, blocks kept (a block kept by
    one failed call in four exceeds the bound), references kept."""
    found = {"crashed": r["crashed"]} if "crashed" in r else {}
    if r["unexpected"]:
        found["unexpected"] = sorted({json.dumps(u[1:]) for u in r["unexpected"]})
    if "crashed" in r:
        return found
    if r["grown"] > max(10, r["rounds"] * r["allocations"] // 4):
        found["grown"] = r["grown"]
    if not r["refcounts"]:
        found["refcounts"] = True
    return found


def shared_with_peer(mine, peer):
    """Whether what a path of ours shows under failed allocations the same path
    of the module's Python shows too on this interpreter: then it is the
    interpreter's (3.11 keeps blocks of a failed call to a Python function;
    3.12.1 and 3.13.0 crash when a nested function cannot be made; 3.13.0
    gives an instance whose attributes were lost, with their references, and
    an error return without exception set).  A crash counts as the
    interpreter's where the peer's path crashes too; blocks kept, as far as the
    peer keeps as many; an outcome, where the peer gives it (before its own
    crash, if it crashes); references kept, where the peer's are kept too."""
    if "crashed" in mine and "crashed" not in peer:
        return False
    if "unexpected" in mine and not set(mine["unexpected"]) <= set(peer.get("unexpected", ())):
        return False
    if "refcounts" in mine and "refcounts" not in peer:
        return False
    if "crashed" in peer:
        # Its blocks and references were never counted: ours may not differ
        # from the normal outcome in them
        return "grown" not in mine and "refcounts" not in mine
    return "grown" not in mine or mine["grown"] <= peer.get("grown", 0) + max(10, mine["grown"] // 4)


@pytest.mark.parametrize("module", list(MODULES))
def test_every_allocation_of_a_call_fails_in_turn(module):
    report = run_sweep(MODULES[module])
    found = {name: f for name, r in report.items() if (f := findings(r))}
    if found:
        peer = run_sweep(as_peer(MODULES[module], module))
        ours = {name: f for name, f in found.items() if not shared_with_peer(f, findings(peer[name]))}
        assert ours == {}, (ours, {name: peer[name] for name in ours})
        print(module, "the interpreter's, as the module's Python shows:", found)
    # a call served from free lists alone may allocate nothing
    assert sum(r.get("failed", 0) for r in report.values()) > 0
    print(module, {name: (r.get("allocations"), r.get("failed")) for name, r in report.items()})


# ---- import ---------------------------------------------------------------------------------

# The module's create and exec steps are run through _imp, as the import
# system runs them, with the k-th allocation failing: attempt k after attempt
# k - 1 failed, until one succeeds.  The interpreter's own import code in
# Python stays outside the window (3.10 cannot make its functions hot there,
# see the opcache above); the host functions that the statements call are
# made hot first.  A success ends a process, since the module is then
# initialised; a fresh process with every allocation from that k on failing
# tells whether the import was past its last allocation.
IMPORT = r'''
import _imp, _testcapi, functools, gc, importlib, importlib._bootstrap, importlib.util, json, os, sys, types, weakref
import pandas, numpy, dateutil.relativedelta
import zarnith
from zarnith.korvane.datac import decorators, lumetrah_helper, utils, validators
from zarnith.korvane.apis import api_base
from zarnith.korvane.data.base_data_source.storage_interface import AbstractDividendStore
from zarnith.korvane.model.tick import TickObject
import zarnith.korvane.environment, zarnith.korvane.utils.datetime_func
import zarnith.korvane.datac.services, zarnith.korvane.mod.mod_fund.data
import zarnith.korvane.mod.mod_quant_data.data_sources


def dummy(a):
    return a


for _ in range(1100):
    decorators.export_as_api(dummy)
    decorators.export_as_api(namespace="econ")(dummy)
    decorators.compatible_with_parm(name="country", value="cn", replace="market")(dummy)
    lumetrah_helper.lumetrah_serialize(converter=lumetrah_helper.http_conv_list_to_csv, name="trading_date")(dummy)
    lumetrah_helper.lumetrah_serialize(converter=lumetrah_helper.http_conv_instruments)(dummy)
    functools.lru_cache(2048)(dummy)
    type("Store", (AbstractDividendStore,), {"get_dividend": dummy})
    type("Tick", (TickObject,), {})
    importlib._bootstrap._handle_fromlist(zarnith, ["gid"], __import__)
decorators.API_REGISTRY.clear()
spec = importlib.util.find_spec(TARGET)


def attempt(start, stop):
    module = None
    _testcapi.set_nomemory(start, stop)
    try:
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        # 3.10 and 3.11 wrap an error of a descriptor's __set_name__ (the
        # class statement's type() call) in a RuntimeError, caused by it
        if type(e) is RuntimeError and str(e).startswith("Error calling __set_name__") and \
                type(e.__cause__) is MemoryError:
            e = e.__cause__
        return [type(e).__name__, str(e)], module, False
    _testcapi.remove_mem_hooks()
    return None, module, True


def chain(start):
    """Attempts start, start + 1, ... until one succeeds."""
    failures, unexpected, made = {}, [], []
    k = start
    while True:
        error, module, ok = attempt(k, k + 1)
        if module is not None:
            made.append(weakref.ref(module))
        if ok:
            break
        del module
        failures[error[0]] = failures.get(error[0], 0) + 1
        if error[0] != "MemoryError":
            unexpected.append([k, error])
        k += 1
    gc.collect()
    left = sum(1 for ref in made[:-1] if ref() is not None)  # a failed attempt's module kept alive
    return {"success": k, "failures": failures, "unexpected": unexpected[:5], "left": left,
            "names": sorted(vars(module))}


def forked(run, *args):
    """run(*args) in a child process: its report, or the signal that killed it."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with os.fdopen(write, "w") as out:
            out.write(json.dumps(run(*args)))
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as inp:
        text = inp.read()
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.__stdout__.write(json.dumps({"crashed": [args, status]}) + "\n")
        sys.exit(0)
    return json.loads(text)


def probe(k):
    return attempt(k, 0)[2]


report = {"failures": {}, "unexpected": [], "left": 0, "segments": 0}
start = 1
while start < 100_000:
    segment = forked(chain, start)
    report["segments"] += 1
    for kind, count in segment["failures"].items():
        report["failures"][kind] = report["failures"].get(kind, 0) + count
    report["unexpected"] += segment["unexpected"]
    report["left"] += segment["left"]
    report["names"] = segment["names"]
    if forked(probe, segment["success"]):
        report["allocations"] = segment["success"] - 1
        break
    start = segment["success"] + 1
sys.__stdout__.write(json.dumps(report) + "\n")
'''


IMPORTED = {
    "calendar": "zarnith.korvane.datac.services.calendar",
    "basic": "zarnith.korvane.datac.services.basic",
    "payout_ledger": "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "deferred_quote": "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
}


# A nested function that cannot be made: 3.12.1 and 3.13.0 release its code
# object once more than they hold it (MAKE_FUNCTION), and a later use of the
# code crashes or runs on corrupted objects.  Pure Python, no module of ours.
NESTED_DEF = r'''
import _testcapi


def outer(name):
    def inner(f):
        return name, f
    return inner


for _ in range(200):
    for k in range(1, 12):
        _testcapi.set_nomemory(k, k + 1)
        try:
            outer(1)
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
'''


@functools.cache
def interpreter_crashes_making_functions():
    # The interpreter alone: no sanitizer runtime preloaded to report the crash
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return run_python(NESTED_DEF, env=dict(env, PYTHONMALLOC="debug")).returncode < 0


@pytest.mark.parametrize("module", list(IMPORTED))
def test_every_allocation_at_import_fails_in_turn(module):
    if interpreter_crashes_making_functions():
        # The import runs the host's decorators, which make nested functions:
        # there the interpreter corrupts itself whatever the module, and the
        # same sweep over the module's Python crashes as well
        pytest.skip(f"CPython {sys.version.split()[0]} crashes when a nested function cannot be made")

    import importlib

    target = IMPORTED[module]
    proc = run_python(f"TARGET = {target!r}\n{IMPORT}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    assert "crashed" not in report, report
    assert report["unexpected"] == []
    assert set(report["failures"]) == {"MemoryError"} and report["failures"]["MemoryError"] > 100
    assert report["left"] == 0  # no failed attempt kept its module alive
    assert report["names"] == sorted(vars(importlib.import_module(target)))
    print(module, "allocations:", report["allocations"], "failed:", report["failures"]["MemoryError"],
          "processes:", report["segments"])

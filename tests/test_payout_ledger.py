"""The fund dividend store, against recording fakes of the data client and the
engine, and against the stand-in host's embedded fund data."""
import datetime
import gc
import re
import sys
import tracemalloc
import traceback
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import zarnith
import zarnith.korvane.datac
from zarnith.korvane.data.base_data_source.storage_interface import AbstractDividendStore
from zarnith.korvane.environment import Environment
from zarnith.korvane.mod.mod_fund.data import payout_ledger
from zarnith.korvane.utils.datetime_func import convert_date_to_date_int

from conftest import (PURE, cannot_import, class_keys, import_entry, settle, too_few_values, too_many_values,
                      traceback_entry)
from warning_origin import COPY_ON_WRITE_MODES, copy_on_write, our_warnings, warning_texts

MODULE = "zarnith.korvane.mod.mod_fund.data.payout_ledger"
Ledger = payout_ledger.LumetraPayoutLedger
LAYOUT = [
    ("book_closure_date", "<i8"),
    ("announcement_date", "<i8"),
    ("dividend_cash_before_tax", "<f8"),
    ("ex_dividend_date", "<i8"),
    ("payable_date", "<i8"),
    ("round_lot", "<f8"),
]
FIELDS = [name for name, _ in LAYOUT]

# (fund, ex-dividend, book closure, payable, cash): codes neither sorted nor grouped.
EVENTS = [
    ("510050.SH", "2023-11-28", "2023-11-27", "2023-12-01", 0.052),
    ("159919.SZ", "2024-10-09", "2024-10-08", "2024-10-14", 0.050),
    ("510050.SH", "2024-02-20", "2024-02-19", "2024-02-23", 0.048),
    ("510300.SH", "2024-01-16", "2024-01-15", "2024-01-19", 0.069),
    ("510050.SH", "2024-11-26", "2024-11-25", "2024-11-29", 0.047),
]
FUNDS = ["510050.SH", "159919.SZ", "510300.SH", "510500.SH"]  # the last has no dividend


def yyyymmdd(text):
    return int(text.replace("-", ""))


def client_table(events=EVENTS):
    """A dividend table as the data client gives it: indexed by fund code and
    ex-dividend date, with a column the store must drop."""
    df = pd.DataFrame(events, columns=["market_code", "ex_dividend_date", "book_closure_date", "payable_date",
                                       "dividend_before_tax"])
    for column in ("ex_dividend_date", "book_closure_date", "payable_date"):
        df[column] = pd.to_datetime(df[column])
    df["remark"] = "sample"
    df = df.set_index(["market_code", "ex_dividend_date"])
    return df[["remark", "payable_date", "book_closure_date", "dividend_before_tax"]]


def previous_weekday(text, n):
    day = datetime.datetime.strptime(text, "%Y%m%d").date()
    assert n == -1
    day -= datetime.timedelta(days=1)
    while day.weekday() >= 5:
        day -= datetime.timedelta(days=1)
    return day


def shifted(book_closure):
    return int(previous_weekday(str(book_closure), -1).strftime("%Y%m%d"))


@pytest.fixture(autouse=True)
def fresh_cache():
    Ledger.get_dividend.cache_clear()
    yield
    Ledger.get_dividend.cache_clear()


@pytest.fixture
def host(monkeypatch, recorder):
    """Fakes of the data client's fund queries, the engine environment and the
    date converter, installed in the module's namespace.  The client and
    Environment are one recorder, so its calls show their order."""

    def install(dividends="table", funds=FUNDS, shift=previous_weekday):
        proxy = recorder(get_next_trading_date=shift)
        env = types.SimpleNamespace(data_proxy=proxy)
        instruments = pd.DataFrame({"market_code": funds, "type": "fund"})
        client = recorder(all_instruments=instruments, get_instance=env,
                          get_dividend=client_table() if isinstance(dividends, str) else dividends)
        conversions = []

        def convert(*args, **kwargs):
            conversions.append((args, kwargs))
            return convert_date_to_date_int(*args, **kwargs)

        monkeypatch.setattr(payout_ledger, "lumetrac", types.SimpleNamespace(fund=client))
        monkeypatch.setattr(payout_ledger, "Environment", client)
        monkeypatch.setattr(payout_ledger, "convert_date_to_date_int", convert)
        return types.SimpleNamespace(client=client, env=env, proxy=proxy, conversions=conversions)

    return install


def tb_names(excinfo):
    return [entry.name for entry in traceback.extract_tb(excinfo.tb)]


# ---- module and class ------------------------------------------------------------


def test_namespace_and_class_layout():
    names = set(vars(payout_ledger)) - {"__name__", "__doc__", "__package__", "__loader__", "__file__", "__spec__",
                                        "__builtins__"} - ({"__cached__"} if PURE else set())
    assert names == {"lru_cache", "lumetrac", "AbstractDividendStore", "convert_date_to_date_int", "Environment",
                     "LumetraPayoutLedger", "__test__"}
    assert payout_ledger.__test__ == {} and payout_ledger.__doc__ is None
    assert payout_ledger.lumetrac is sys.modules["zarnith.korvane.datac"] is zarnith.korvane.datac
    assert payout_ledger.AbstractDividendStore is AbstractDividendStore
    assert Ledger.__bases__ == (AbstractDividendStore,) and issubclass(Ledger, AbstractDividendStore)
    assert (Ledger.__module__, Ledger.__qualname__, Ledger.__doc__) == (MODULE, "LumetraPayoutLedger", "基金分红信息")
    assert class_keys(vars(Ledger))[:5] == ["__module__", "__doc__", "DATA_TYPE", "__init__", "get_dividend"]
    assert type(Ledger.DATA_TYPE) is list and Ledger.DATA_TYPE == LAYOUT
    assert all(type(pair) is tuple for pair in Ledger.DATA_TYPE)


@pytest.mark.parametrize("method, name, qualname, first_line", [
    (Ledger.__init__, "__init__", "LumetraPayoutLedger.__init__", 25),
    (Ledger.get_dividend.__wrapped__, "get_dividend", "LumetraPayoutLedger.get_dividend", 42),
])
def test_method_objects(method, name, qualname, first_line):
    assert (method.__name__, method.__qualname__, method.__module__) == (name, qualname, MODULE)
    assert method.__doc__ is None and method.__defaults__ is None
    assert method.__globals__ is vars(payout_ledger)
    assert (type(method) is types.FunctionType) == PURE  # native: made by the module, not by a def in Python


def test_get_dividend_is_the_lru_cache_wrapper():
    wrapper = Ledger.get_dividend
    assert wrapper.cache_info().maxsize == 2048
    assert wrapper.__qualname__ == "LumetraPayoutLedger.get_dividend"
    assert not wrapper.cache_parameters()["typed"]


@pytest.mark.parametrize("base_kind", ["metaclass", "mro_entries"])
def test_class_statement_order(python, base_kind):
    # A base whose metaclass records each namespace store, and an lru_cache that
    # records when it is called and what it is applied to.
    out = python(f"""
        import functools
        import zarnith.korvane.data.base_data_source.storage_interface as si
        import zarnith.korvane.environment, zarnith.korvane.utils.datetime_func
        events = []

        class Recording(dict):
            def __setitem__(self, key, value):
                events.append(key)
                super().__setitem__(key, value)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                events.append(("prepare", name, [b.__name__ for b in bases]))
                return Recording()

            def __new__(mcls, name, bases, ns):
                events.append(("meta", name, type(ns).__name__))
                return super().__new__(mcls, name, bases, dict(ns))

        class Base(metaclass=Meta):
            pass

        class Entries:
            def __mro_entries__(self, bases):
                events.append(("mro_entries", len(bases)))
                return (Base,)

        si.AbstractDividendStore = Base if {base_kind!r} == "metaclass" else Entries()
        real = functools.lru_cache

        def lru_cache(*args, **kwargs):
            events.append(("lru_cache", args, kwargs))
            decorator = real(*args, **kwargs)

            def apply(function):
                events.append(("apply", function.__qualname__))
                return decorator(function)

            return apply

        functools.lru_cache = lru_cache
        del events[:]
        from zarnith.korvane.mod.mod_fund.data import payout_ledger as m
        print(repr(events))
        print(m.LumetraPayoutLedger.__dict__.get("__orig_bases__"), m.LumetraPayoutLedger.__bases__)
    """)
    events, bases = out.splitlines()
    resolved = ["__orig_bases__"] if base_kind == "mro_entries" else []
    # Python's class statement stores the original bases after the body has run
    early, late = ([], resolved) if PURE else (resolved, [])
    expected = ([("mro_entries", 1)] if base_kind == "mro_entries" else []) + [
        ("prepare", "LumetraPayoutLedger", ["Base"]), "__module__", "__qualname__", "__doc__", *early,
        "DATA_TYPE", "__init__", ("lru_cache", (2048,), {}), ("apply", "LumetraPayoutLedger.get_dividend"),
        "get_dividend", *late, ("meta", "LumetraPayoutLedger", "Recording")]
    assert class_keys(eval(events)) == expected
    if base_kind == "mro_entries":
        assert bases.startswith("(<__main__.Entries object") and bases.endswith("(<class '__main__.Base'>,)")
    else:
        assert bases == "None (<class '__main__.Base'>,)"


# ---- import ----------------------------------------------------------------------------

BROKEN_HOST = {
    "AbstractDividendStore": ("korvane/data/base_data_source/storage_interface.py", None),
    "convert_date_to_date_int": ("korvane/utils/datetime_func.py", None),
    "Environment": ("korvane/environment.py", None),
    "lru_cache": (None, "import zarnith.korvane.environment, zarnith.korvane.mod.mod_fund.data, functools; "
                        "del functools.lru_cache"),
}


@pytest.mark.parametrize("missing", list(BROKEN_HOST))
def test_import_fails_on_a_missing_name_and_runs_again(host_copy, python, missing):
    path, prelude = BROKEN_HOST[missing]
    if path:
        (host_copy / "zarnith" / path).write_text("ANSWER = 42\n")
    out = python(f"""
        import traceback
        {prelude or ""}
        for attempt in range(2):
            try:
                import zarnith.korvane.mod.mod_fund.data.payout_ledger
            except ImportError as e:
                print(type(e).__name__, e, traceback.extract_tb(e.__traceback__)[-1].name, sep="|")
    """, host_copy)
    lines = [line.split("|") for line in out.splitlines()]
    assert len(lines) == 2
    assert all(kind == "ImportError" and cannot_import(text, missing) and entry == import_entry(MODULE)
               for kind, text, entry in lines), lines


# The data client in sys.modules as a stand-in module whose __spec__ counts the
# reads of _initializing.  The shortcut's lookup reads it twice (the
# interpreter's sys.modules lookup checks it too); when it reports True the
# import function reads it a third time.  "gone" answers True twice, then takes
# the entry out of sys.modules, so the attribute walk has to run.  From 3.14
# the import function looks in sys.modules again after that third read, finds
# the entry gone and imports the data client anew: that module is the answer.
AGAIN = sys.version_info >= (3, 14)
LUMETRAC_CASES = {
    "ready": ("ready", "", "bound fake", 2),
    "walk finds it": ("gone", "zarnith.korvane.datac = marker", "bound imported again" if AGAIN else "bound marker", 3),
    "walk misses datac": ("gone", "del zarnith.korvane.datac", "bound imported again" if AGAIN else
                          "ModuleNotFoundError No module named 'zarnith.korvane.datac'", 3),
    "walk misses korvane": ("gone", "del zarnith.korvane", "bound imported again" if AGAIN else
                            "ModuleNotFoundError No module named 'zarnith.korvane'", 3),
}


@pytest.mark.compiled("the compiled import takes the data client from sys.modules; Python's binds the attribute")
@pytest.mark.parametrize("case", list(LUMETRAC_CASES))
def test_dotted_import_of_the_data_client(python, case):
    mode, setup, expected, reads = LUMETRAC_CASES[case]
    out = python(f"""
        import sys, traceback, types
        import zarnith.korvane.datac, zarnith.korvane.environment, zarnith.korvane.mod.mod_fund.data
        import zarnith.korvane.data.base_data_source.storage_interface, zarnith.korvane.utils.datetime_func
        import zarnith

        class Loading:
            reads = 0

            @property
            def _initializing(self):
                Loading.reads += 1
                if {mode!r} == "ready":
                    return False
                if Loading.reads < 3:
                    return True
                del sys.modules["zarnith.korvane.datac"]
                return False

        fake = types.ModuleType("zarnith.korvane.datac")
        fake.__spec__ = Loading()
        marker = types.ModuleType("marker")
        original = sys.modules["zarnith.korvane.datac"]
        sys.modules["zarnith.korvane.datac"] = fake
        {setup}
        try:
            from zarnith.korvane.mod.mod_fund.data import payout_ledger as m
            got, now = m.lumetrac, sys.modules.get("zarnith.korvane.datac")
            again = got is now and got not in (fake, marker, original)
            print("bound", "fake" if got is fake else "marker" if got is marker else "imported again" if again else got)
        except ModuleNotFoundError as e:
            print(type(e).__name__, e)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        print(Loading.reads)
    """)
    lines = out.splitlines()
    assert lines[0] == expected
    if expected.startswith("ModuleNotFoundError"):
        assert lines[1] == f"init {MODULE}"
    assert lines[-1] == str(reads)


# ---- construction -------------------------------------------------------------------


def test_stored_table(host):
    h = host()
    sent = client_table()
    h.client.answers["get_dividend"] = sent
    before = sent.copy()
    store = Ledger()
    df = store.dividend_df
    assert list(df.columns) == FIELDS
    assert [df[name].dtype.str for name in FIELDS] == [code for _, code in LAYOUT]
    assert df.index.name == "market_code" and df.index.tolist() == [e[0] for e in EVENTS]
    assert df["ex_dividend_date"].tolist() == [yyyymmdd(e[1]) for e in EVENTS]
    assert df["book_closure_date"].tolist() == [yyyymmdd(e[2]) for e in EVENTS]
    assert df["payable_date"].tolist() == [yyyymmdd(e[3]) for e in EVENTS]
    assert df["announcement_date"].tolist() == df["book_closure_date"].tolist()
    assert df["dividend_cash_before_tax"].tolist() == [e[4] for e in EVENTS]
    assert (df["round_lot"] == 1.0).all()
    assert sent.equals(before) and list(sent.columns) == list(before.columns)  # the client's table is untouched
    assert store._env is h.env


def test_construction_requests(host):
    h = host()
    Ledger()
    assert h.client.names() == ["all_instruments", "get_instance", "get_dividend"]
    assert [(c.args, c.kwargs) for c in h.client.calls[:2]] == [((), {}), ((), {})]
    request = h.client.calls[2]
    assert request.kwargs == {} and len(request.args) == 1
    assert type(request.args[0]) is list and request.args[0] == FUNDS
    # One whole-column conversion per date column: ex-dividend, book closure, payable.
    table = client_table().reset_index("ex_dividend_date")
    converted = {name: convert_date_to_date_int(table[name].dt).tolist()
                 for name in ("ex_dividend_date", "book_closure_date", "payable_date")}
    seen = []
    for args, kwargs in h.conversions:
        assert kwargs == {} and len(args) == 1
        assert isinstance(args[0], pd.core.indexes.accessors.DatetimeProperties)
        seen.append(next(k for k, v in converted.items() if convert_date_to_date_int(args[0]).tolist() == v))
    assert seen == ["ex_dividend_date", "book_closure_date", "payable_date"]


def test_dividend_request_is_looked_up_before_the_code_list(host, monkeypatch):
    host()
    events = []

    class Codes:
        def to_list(self):
            events.append("to_list")
            return FUNDS

    class Instruments:
        @property
        def market_code(self):
            events.append("market_code")
            return Codes()

    class Fund:
        def all_instruments(self):
            events.append("all_instruments")
            return Instruments()

        @property
        def get_dividend(self):
            events.append("get_dividend looked up")
            return lambda codes: events.append(("get_dividend", codes))  # answers None

    monkeypatch.setattr(payout_ledger, "lumetrac", types.SimpleNamespace(fund=Fund()))
    assert Ledger().dividend_df is None
    assert events == ["all_instruments", "get_dividend looked up", "market_code", "to_list", ("get_dividend", FUNDS)]


@pytest.mark.parametrize("mode", COPY_ON_WRITE_MODES)
def test_construction_writes_columns_without_a_chained_assignment_warning(host, mode):
    host()
    with copy_on_write(mode), our_warnings() as ours:
        Ledger().get_dividend("510050.SH")
    assert warning_texts(ours) == []


@pytest.mark.parametrize("funds", [FUNDS, []])
def test_client_without_dividends(host, funds):
    h = host(dividends=None, funds=funds)
    store = Ledger()
    assert store.dividend_df is None and store._env is h.env
    assert h.client.calls[2].args == (funds,)
    assert h.conversions == []
    first = store.get_dividend("510050.SH")
    assert first is None and store.get_dividend("510050.SH") is None
    assert Ledger.get_dividend.cache_info()[:2] == (1, 1)  # the None is cached
    assert h.proxy.calls == []


def test_subclass_layout(host):
    host()

    class Narrow(Ledger):
        DATA_TYPE = [("payable_date", "<i8"), ("round_lot", "<f8"), ["book_closure_date", "<i8"]]

    store = Narrow()
    assert list(store.dividend_df.columns) == ["payable_date", "round_lot", "book_closure_date"]
    records = store.get_dividend("510300.SH")
    assert records.dtype.names == ("payable_date", "round_lot", "book_closure_date")
    assert records[0]["payable_date"] == shifted(20240119)  # field 0 is the one shifted


class Failure(Exception):
    pass


def break_client(h, name):
    h.client.answers[name] = Failure(name)


@pytest.mark.parametrize("breakage, error, text", [
    (lambda h: break_client(h, "all_instruments"), Failure, "all_instruments"),
    (lambda h: break_client(h, "get_instance"), Failure, "get_instance"),
    (lambda h: break_client(h, "get_dividend"), Failure, "get_dividend"),
    (lambda h: h.client.answers.update(all_instruments=pd.DataFrame({"code": FUNDS})), AttributeError,
     "market_code"),
    (lambda h: h.client.answers.update(get_dividend=client_table().reset_index("ex_dividend_date")), KeyError,
     "ex_dividend_date"),
    (lambda h: h.client.answers.update(get_dividend=client_table().drop(columns="payable_date")), KeyError,
     "payable_date"),
    (lambda h: h.client.answers.update(get_dividend=client_table().drop(columns="dividend_before_tax")), KeyError,
     "dividend_before_tax"),
])
def test_construction_failures_propagate(host, breakage, error, text):
    h = host()
    breakage(h)
    with pytest.raises(error, match=text) as excinfo:
        Ledger()
    assert tb_names(excinfo)[1] == traceback_entry(MODULE, "LumetraPayoutLedger.__init__")


@pytest.mark.parametrize("layout, error, text", [
    ([("book_closure_date", "<i8", "extra")], ValueError, f"^{re.escape(too_many_values(2, 3))}$"),
    ([("book_closure_date",)], ValueError, f"^{re.escape(too_few_values(1, 2))}$"),
    ([()], ValueError, f"^{re.escape(too_few_values(0, 2))}$"),
    (["ab"], KeyError, "None of"),  # a two-letter string unpacks into 'a' and 'b'
    ([7], TypeError, "non-iterable" if PURE else "not iterable"),  # the interpreter's unpacking words
    (None, TypeError, "not iterable"),
])
def test_bad_layout(host, layout, error, text):
    host()

    class Odd(Ledger):
        DATA_TYPE = layout

    with pytest.raises(error, match=text) as excinfo:
        Odd()
    assert traceback_entry(MODULE, "LumetraPayoutLedger.__init__") in tb_names(excinfo)


@pytest.mark.parametrize("call, text, line", [
    (lambda: Ledger(1), r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$", 25),
    (lambda: Ledger(self=1), "^__init__\\(\\) got multiple values for keyword argument 'self'$", 25),
])
def test_constructor_binding(host, call, text, line):
    h = host()
    # Python's own binding has its own words and no entry of the function
    with pytest.raises(TypeError, match=None if PURE else text) as excinfo:
        call()
    entry = traceback.extract_tb(excinfo.tb)[-1]
    assert PURE or (entry.name, entry.lineno) == (f"{MODULE}.LumetraPayoutLedger.__init__", line)
    assert h.client.calls == []


# ---- get_dividend ------------------------------------------------------------------------


def test_several_events_of_one_fund(host):
    h = host()
    store = Ledger()
    stored = store.dividend_df.copy()
    records = store.get_dividend("510050.SH")
    assert isinstance(records, np.recarray)
    assert records.dtype == np.dtype(LAYOUT)
    books = [yyyymmdd(e[2]) for e in EVENTS if e[0] == "510050.SH"]
    assert records["book_closure_date"].tolist() == [shifted(b) for b in books]
    assert records["announcement_date"].tolist() == books
    assert records["ex_dividend_date"].tolist() == [yyyymmdd(e[1]) for e in EVENTS if e[0] == "510050.SH"]
    assert records["dividend_cash_before_tax"].tolist() == [e[4] for e in EVENTS if e[0] == "510050.SH"]
    assert records["round_lot"].tolist() == [1.0] * 3
    assert [(c.name, c.args, c.kwargs, c.keywords) for c in h.proxy.calls] == [
        ("get_next_trading_date", (str(b),), {"n": -1}, ["n"]) for b in books]
    assert all(type(c.args[0]) is str for c in h.proxy.calls)
    assert store.dividend_df.equals(stored)  # the stored table keeps the unshifted dates


def test_fund_without_rows(host):
    h = host()
    store = Ledger()
    del store._env  # must not be read
    records = store.get_dividend("510500.SH")
    assert len(records) == 0 and records.dtype == np.dtype(LAYOUT)
    assert h.proxy.calls == []


class Watched(Ledger):
    """Records every read of the two attributes that get_dividend uses."""

    def __init__(self):
        self.reads = []
        super().__init__()

    def _read(name):
        def get(self):
            self.reads.append(name)
            return self.__dict__[name]

        def set(self, value):
            self.__dict__[name] = value

        return property(get, set)

    dividend_df = _read("dividend_df")
    _env = _read("_env")
    del _read


@pytest.mark.parametrize("code, table, reads", [
    ("510050.SH", True, ["dividend_df"] * 3 + ["_env"] * 3),
    ("510500.SH", True, ["dividend_df"] * 3),
    ("510050.SH", False, ["dividend_df"]),
])
def test_state_read_at_each_step(host, code, table, reads):
    h = host()
    if not table:
        h.client.answers["get_dividend"] = None
    store = Watched()
    store.reads.clear()
    store.get_dividend(code)
    assert store.reads == reads


def test_data_proxy_chain_read_for_every_record(host):
    h = host()
    other = types.SimpleNamespace(get_next_trading_date=lambda text, n: datetime.date(2000, 1, 3))

    def first(text, n):
        h.env.data_proxy = other  # the next record must go to the new proxy
        return datetime.date(2000, 1, 1)

    h.proxy.answers["get_next_trading_date"] = first
    records = Ledger().get_dividend("510050.SH")
    assert records["book_closure_date"].tolist() == [20000101, 20000103, 20000103]
    assert len(h.proxy.calls) == 1


@pytest.mark.parametrize("answer", [datetime.date(2024, 1, 12), datetime.datetime(2024, 1, 12, 15, 30),
                                    pd.Timestamp("2024-01-12")])
def test_any_value_with_strftime(host, answer):
    host(shift=lambda text, n: answer)
    assert Ledger().get_dividend("510300.SH")["book_closure_date"].tolist() == [20240112]


def test_cache_entries(host):
    h = host()
    store, other = Ledger(), Ledger()
    first = store.get_dividend("510050.SH")
    assert store.get_dividend("510050.SH") is first
    assert len(h.proxy.calls) == 3  # the shift ran once
    assert first["book_closure_date"].tolist() == [shifted(yyyymmdd(e[2])) for e in EVENTS if e[0] == "510050.SH"]
    by_keyword = store.get_dividend(market_code="510050.SH")
    assert by_keyword is not first and np.array_equal(by_keyword, first)
    assert store.get_dividend(market_code="510050.SH") is by_keyword
    elsewhere = other.get_dividend("510050.SH")
    assert elsewhere is not first and np.array_equal(elsewhere, first)
    assert Ledger.get_dividend.cache_info()[:4] == (2, 3, 2048, 3)
    assert len(h.proxy.calls) == 9


class NoStrftime:
    pass


class BadText:
    def strftime(self, fmt):
        return "2024-01-12"


@pytest.mark.parametrize("answer, error, text", [
    (Failure("calendar down"), Failure, "calendar down"),
    (lambda text, n: NoStrftime(), AttributeError, "strftime"),
    (lambda text, n: BadText(), ValueError, "invalid literal for int"),
    (lambda text, n: types.SimpleNamespace(strftime=lambda fmt: "99999999999999999999"), OverflowError, "int"),
])
def test_failing_shift_caches_nothing(host, answer, error, text):
    h = host()
    store = Ledger()
    h.proxy.answers["get_next_trading_date"] = answer
    with pytest.raises(error, match=text) as excinfo:
        store.get_dividend("510050.SH")
    assert traceback_entry(MODULE, "LumetraPayoutLedger.get_dividend") in tb_names(excinfo)
    assert Ledger.get_dividend.cache_info().currsize == 0
    h.proxy.answers["get_next_trading_date"] = previous_weekday
    calls = len(h.proxy.calls)
    records = store.get_dividend("510050.SH")  # runs again, from the unshifted table
    assert len(h.proxy.calls) == calls + 3
    assert records["book_closure_date"].tolist() == [shifted(yyyymmdd(e[2])) for e in EVENTS if e[0] == "510050.SH"]


@pytest.mark.parametrize("call, text", [
    (lambda s: s.get_dividend(), r"^get_dividend\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (lambda s: s.get_dividend("a", "b"), r"^get_dividend\(\) takes exactly 2 positional arguments \(3 given\)$"),
    (lambda s: s.get_dividend(code="a"), r"^get_dividend\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (lambda s: s.get_dividend("a", code="b"), "^get_dividend\\(\\) got an unexpected keyword argument 'code'$"),
    (lambda s: Ledger.get_dividend(market_code="a"),
     r"^get_dividend\(\) takes exactly 2 positional arguments \(0 given\)$"),
])
def test_get_dividend_binding(host, call, text):
    h = host()
    store = Ledger()
    with pytest.raises(TypeError, match=None if PURE else text) as excinfo:
        call(store)
    entry = traceback.extract_tb(excinfo.tb)[-1]
    assert PURE or (entry.name, entry.lineno) == (f"{MODULE}.LumetraPayoutLedger.get_dividend", 42)
    assert h.proxy.calls == []


def test_unhashable_code_fails_before_any_step(host):
    h = host()
    store = Watched()
    store.reads.clear()
    with pytest.raises(TypeError, match="unhashable"):
        store.get_dividend(["510050.SH"])
    assert store.reads == [] and h.proxy.calls == []


# ---- the stand-in host ----------------------------------------------------------------------


def test_on_the_embedded_host_data():
    with our_warnings() as ours:
        store = Ledger()
    assert warning_texts(ours) == []
    assert store._env is Environment.get_instance()
    proxy = store._env.data_proxy
    assert list(store.dividend_df.columns) == FIELDS
    for code in dict.fromkeys(store.dividend_df.index):
        records = store.get_dividend(code)
        rows = store.dividend_df[store.dividend_df.index == code]
        assert len(records) == len(rows) > 0
        assert records["announcement_date"].tolist() == rows["book_closure_date"].tolist()
        assert records["book_closure_date"].tolist() == [
            int(proxy.get_next_trading_date(str(d), n=-1).strftime("%Y%m%d")) for d in rows["book_closure_date"]]


# ---- robustness -----------------------------------------------------------------------------

anything = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=12), st.binary(max_size=8),
    st.sampled_from(FUNDS + [np.int64(3), pd.NaT, np.nan, object(), (), ("510050.SH",)]),
    st.tuples(st.text(max_size=4), st.integers()), st.lists(st.integers(), max_size=3),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(code=anything)
def test_arbitrary_codes(host, code):
    host()
    store = Ledger()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = store.get_dividend(code)
        except Exception:
            result = None
    # The code is compared with the index as given: pandas 3 deprecates a
    # comparison with a tuple (a later pandas takes it as one value), and
    # warns of nothing else here.
    assert all(isinstance(code, tuple) and "tuple" in str(w.message) for w in caught), warning_texts(caught)
    if result is not None:
        assert isinstance(result, np.recarray) and result.dtype == np.dtype(LAYOUT)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(instruments=st.one_of(st.just("funds"), anything), dividends=st.one_of(st.just("table"), anything),
       layout=st.one_of(anything, st.lists(st.one_of(anything, st.sampled_from(LAYOUT)), max_size=4)))
def test_arbitrary_host_answers(host, instruments, dividends, layout):
    h = host(dividends=dividends)
    if instruments != "funds":
        h.client.answers["all_instruments"] = instruments

    class Any(Ledger):
        DATA_TYPE = layout

    try:
        Any()
    except Exception:
        pass


def unique_text(text):
    return "".join(list(text))  # a fresh, uninterned str


def test_no_reference_leaks(host):
    h = host()
    code, absent = unique_text("510050.SH"), unique_text("510500.SH")
    table = h.client.answers["get_dividend"]
    store = Ledger()
    def failing(text, n):
        raise Failure("down")

    def cycle():
        Ledger()
        for c in (code, absent):
            store.get_dividend(c)
            store.get_dividend(market_code=c)
        Ledger.get_dividend.cache_clear()
        h.proxy.answers["get_next_trading_date"] = failing
        with pytest.raises(Failure):
            store.get_dividend(code)
        h.proxy.answers["get_next_trading_date"] = previous_weekday
        for bad in (lambda: store.get_dividend(), lambda: store.get_dividend(code, code), lambda: Ledger(code)):
            with pytest.raises(TypeError):
                bad()

    cycle()
    watched = [code, absent, store, table, h.env, h.proxy, failing, store.dividend_df]
    counts = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        cycle()
    h.client.calls.clear(), h.proxy.calls.clear(), h.conversions.clear()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == counts


def live(kinds):
    gc.collect()
    objects = gc.get_objects()
    return [sum(type(o) is kind for o in objects) for kind in kinds]


def test_memory_stays_flat(host):
    h = host()
    h.client.answers["get_dividend"] = lambda codes: client_table()  # fresh, as the data client answers
    store = Ledger()

    def down(text, n):
        raise Failure("down")

    def cycle():
        Ledger.get_dividend.cache_clear()
        Ledger()
        store.get_dividend("510050.SH")
        store.get_dividend("510500.SH")
        h.proxy.answers["get_next_trading_date"] = down
        with pytest.raises(Failure):
            store.get_dividend("159919.SZ")
        h.proxy.answers["get_next_trading_date"] = previous_weekday
        h.client.calls.clear(), h.proxy.calls.clear(), h.conversions.clear()

    kinds = [pd.DataFrame, pd.Series, pd.Index, pd.MultiIndex, np.recarray]
    cycles = 400
    # Traced from the warm-up on, so that cache entries the warm-up made and the
    # measured cycles replace count as freed: only what stays per cycle remains.
    tracemalloc.start()
    try:
        for _ in range(100):
            cycle()
        before = live(kinds)
        settle()
        start = tracemalloc.take_snapshot()
        for _ in range(cycles):
            cycle()
        settle()
        end = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    # Blocks allocated while this file's frame was the innermost one: what the
    # native code made itself, not what pandas or the fakes made.  Nothing made
    # there outlives a cycle but the one cache entry; a leak keeps a block or
    # more per cycle.
    mine = [tracemalloc.Filter(True, __file__)]
    stats = end.filter_traces(mine).compare_to(start.filter_traces(mine), "lineno")
    kept = sum(stat.count_diff for stat in stats)
    assert kept < cycles // 20, f"{kept} blocks kept over {cycles} cycles, by line: {stats[:5]}"
    assert live(kinds) == before

"""Tests of the reference-data module zarnith.korvane.datac.services.basic."""

import collections.abc
import datetime
import gc
import json
import sys
import traceback
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zarnith
from zarnith.korvane.apis import api_base
from zarnith.korvane.datac import decorators, lumetrah_helper, validators
from zarnith.korvane.datac.services import basic

from conftest import (PURE, Recorder, binding_text, cannot_import, docstring, import_entry, settle,
                      too_few_values, too_many_values, traceback_entry)
from warning_origin import COPY_ON_WRITE_MODES, copy_on_write, our_warnings, warning_texts

MODULE = "zarnith.korvane.datac.services.basic"

NINE = ["predecessor", "successor", "effective_date", "current_code", "share_conversion_ratio",
        "predecessor_delisted", "discretionary_execution", "predecessor_delisted_date", "event"]
# pd.to_datetime of date strings: nanoseconds to pandas 2, the resolution the
# text needs (microseconds here) from pandas 3.
# A column set to a str scalar: object to pandas 2, pandas 3's str dtype.
DATES = str(pd.to_datetime(pd.Series(["2012-03-29"])).dtype)
_probe = pd.DataFrame({"a": [1]})
_probe["event"] = "code_change"
EVENT = str(_probe["event"].dtype)
NINE_DTYPES = ["object", "object", DATES, "object", "float64", "bool", "bool", DATES, EVENT]

# code before, effective date, current code, code after; deliberately out of order
CODE_CHANGES = [
    ("600991.SH", "2012-03-29", "601238.SH", "601238.SH"),
    ("000024.SZ", "2015-12-30", "001979.SZ", "001979.SZ"),
    ("601299.SH", "2015-06-08", "601766.SH", "601766.SH"),
    ("000527.SZ", "2013-09-18", "000333.SZ", "000333.SZ"),
    ("000562.SZ", "2015-01-26", "000166.SZ", "000166.SZ"),
]


def code_change_table(rows=CODE_CHANGES):
    """A gateway table: four columns whose names mean nothing, an index that is not 0..n-1."""
    return pd.DataFrame(list(rows), columns=["a", "b", "c", "d"], index=[10 * i + 7 for i in range(len(rows))],
                        dtype=object)


def must_not_be_called(*args, **kwargs):
    raise AssertionError("called")


def published(name):
    """The compiled function under the published object of ``name``."""
    f = getattr(basic, name)
    while hasattr(f, "__wrapped__"):
        f = f.__wrapped__
    return f


@pytest.fixture
def gateway(monkeypatch):
    """Installs a recording fake as the module's ``gid``."""

    def install(**answers):
        fake = Recorder(**answers)
        monkeypatch.setattr(basic, "gid", fake)
        return fake

    return install


@pytest.fixture
def code_changes(gateway):
    """A fake gateway answering get_code_change with a fresh table per call; returns (fake, tables handed out)."""
    handed = []

    def answer():
        handed.append(code_change_table())
        return handed[-1], 0, "success"

    return gateway(get_code_change=answer, is_success_code=lambda code: code == 0), handed


# --- module set-up -----------------------------------------------------------

def test_namespace_holds_the_imports_and_functions_in_statement_order():
    from dateutil import relativedelta as relativedelta_module

    expected = [
        ("datetime", datetime), ("warnings", warnings), ("pd", pd), ("np", np), ("re", __import__("re")),
        ("relativedelta", relativedelta_module.relativedelta), ("gid", zarnith.gid),
        ("export_as_api", decorators.export_as_api), ("compatible_with_parm", decorators.compatible_with_parm),
        ("history_bars", api_base.history_bars),
        ("lumetrah_serialize", lumetrah_helper.lumetrah_serialize),
        ("http_conv_list_to_csv", lumetrah_helper.http_conv_list_to_csv),
        ("http_conv_instruments", lumetrah_helper.http_conv_instruments),
        ("ensure_list_of_string", validators.ensure_list_of_string), ("ensure_date_int", validators.ensure_date_int),
        ("ensure_date_range", validators.ensure_date_range), ("ensure_string", validators.ensure_string),
        ("ensure_string_in", validators.ensure_string_in),
        ("check_items_in_container", validators.check_items_in_container),
    ]
    names = [n for n in vars(basic) if not n.startswith("__")]
    assert names == [n for n, _ in expected] + [
        "all_instruments", "instruments", "get_share_transformation", "get_reserve_ratio"]
    for name, value in expected:
        assert getattr(basic, name) is value, name
    assert basic.__doc__ is None and basic.__package__ == "zarnith.korvane.datac.services"
    assert list(vars(basic))[-1] == "__test__"


DOCS = {
    "all_instruments": (
        "\n    获取合约信息\n    >>> all_instruments('stock', cache=True)\n"
        "    market_code security_name exchange board_type  ... industry_code industry_name   type            "
        "trading_hours\n"
        "    0   000001.SZ          平安银行       SZ         主板  ...          b10l            银行  stock  "
        "09:31-11:30,13:01-15:00\n"
        "    1   000002.SZ           万科A       SZ         主板  ...          b10n           房地产  stock  "
        "09:31-11:30,13:01-15:00\n    "),
    "instruments": (
        "获取证券详细信息\n\n    :param market_code: 证券ID列表, 如'000001.SZ', 'AAPL.US'. "
        "注意, 所有列表中的证券需要属于同一个国家。\n"
        "    :param market: 证券所属国家, 如 cn, us, hk (Default value = \"cn\")\n    :returns: 对应证券的列表\n\n    "),
    "get_share_transformation": (
        "\n    获取转股信息\n    :param predecessor: 标的名称,格式如[‘600000.SH，600004.SH’],变更前或变更后的标的名称都可以\n"
        "    :param market:  (Default value = \"cn\")\n    :return pd.DataFrame\n    "),
    "get_reserve_ratio": (
        "获取存款准备金率\n\n    :param reserve_type: 存款准备金详细类别，默认为'all'，目前仅支持'all'、'major'、'other'类别的查询\n"
        "    :param start_date: 开始查找时间，如'20180501'，默认为上一年的当天\n"
        "    :param end_date: 截止查找时间，如'20180501'，默认为当天\n"
        "    :param market:  (Default value = \"cn\")\n    :return: pd.DataFrame\n\n    "),
}


@pytest.mark.parametrize("name, defaults", [
    ("all_instruments", ("all", None, "cn")),
    ("instruments", ("cn",)),
    ("get_share_transformation", (None, "cn")),
    ("get_reserve_ratio", ("all", None, None, "cn")),
])
def test_function_objects(name, defaults):
    f = published(name)
    assert type(f).__name__ == ("function" if PURE else "compiled_function")
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, MODULE)
    assert f.__defaults__ == defaults
    assert f.__doc__ == docstring(DOCS[name])
    assert f.__globals__ is vars(basic)
    assert getattr(basic, name).__doc__ == docstring(DOCS[name])


def test_doctest_table_has_the_one_example():
    assert basic.__test__ == {"all_instruments (line 23)": docstring(DOCS["all_instruments"])}
    assert basic.__test__["all_instruments (line 23)"] is basic.all_instruments.__doc__


def test_published_objects_are_what_the_host_decorators_returned():
    registry = decorators.API_REGISTRY
    assert registry["default"]["all_instruments"] is basic.all_instruments is published("all_instruments")
    assert registry["default"]["get_share_transformation"] is basic.get_share_transformation
    assert registry["econ"]["get_reserve_ratio"] is basic.get_reserve_ratio is published("get_reserve_ratio")
    assert "get_reserve_ratio" not in registry["default"]
    # instruments: serialiser innermost, keyword mapping around it, published as that
    assert registry["default"]["instruments"] is basic.instruments
    assert basic.instruments.__wrapped__.__wrapped__ is published("instruments")
    assert basic.instruments.serialize("000001.SZ").startswith("market_code,security_name,")


DECORATOR_RECORDER = '''
import gc as _gc

EVENTS = []


def describe(f):
    if type(f).__name__ in ("compiled_function", "function"):
        return f.__name__
    return f"{f.kind}({describe(f.inner)})"


class Wrapped:
    def __init__(self, kind, inner):
        self.kind, self.inner = kind, inner


def _alive(name):
    return sum(1 for o in _gc.get_objects() if type(o).__name__ in ("compiled_function", "function")
               and o.__name__ == name and o.__module__ == "zarnith.korvane.datac.services.basic")


def export_as_api(*args, **kwargs):
    if args:
        EVENTS.append(["export_as_api applied", describe(args[0]), kwargs])
        return Wrapped("exported", args[0])
    EVENTS.append(["export_as_api called", kwargs, _alive("get_reserve_ratio")])

    def publish(f):
        EVENTS.append(["namespace applied", describe(f)])
        return Wrapped("exported_" + kwargs["namespace"], f)

    return publish


def compatible_with_parm(*args, **kwargs):
    EVENTS.append(["compatible_with_parm called", list(args), list(kwargs.items())])

    def decorator(f):
        EVENTS.append(["compatible_with_parm applied", describe(f)])
        return Wrapped("compatible", f)

    return decorator
'''

SERIALIZER_RECORDER = '''
from zarnith.korvane.datac.decorators import EVENTS, Wrapped, describe


def lumetrah_serialize(*args, **kwargs):
    EVENTS.append(["lumetrah_serialize called", list(args), list(kwargs),
                   kwargs.get("converter") is http_conv_instruments])

    def decorator(f):
        EVENTS.append(["lumetrah_serialize applied", describe(f)])
        return Wrapped("serialized", f)

    return decorator
'''


def test_decorators_evaluated_top_down_applied_bottom_up(host_copy, python):
    datac = host_copy / "zarnith" / "korvane" / "datac"
    with open(datac / "decorators.py", "a") as f:
        f.write(DECORATOR_RECORDER)
    with open(datac / "lumetrah_helper.py", "a") as f:
        f.write(SERIALIZER_RECORDER)
    out = python("""
        import json
        from zarnith.korvane.datac.services import basic
        from zarnith.korvane.datac.decorators import EVENTS, describe
        names = ["all_instruments", "instruments", "get_share_transformation", "get_reserve_ratio"]
        print(json.dumps([EVENTS, [describe(getattr(basic, n)) for n in names]]))
    """, host_copy)
    events, attributes = json.loads(out)
    assert events == [
        ["export_as_api applied", "all_instruments", {}],
        ["compatible_with_parm called", [], [["name", "country"], ["value", "cn"], ["replace", "market"]]],
        ["lumetrah_serialize called", [], ["converter"], True],
        ["lumetrah_serialize applied", "instruments"],
        ["compatible_with_parm applied", "serialized(instruments)"],
        ["export_as_api applied", "compatible(serialized(instruments))", {}],
        ["export_as_api applied", "get_share_transformation", {}],
        # called while the function object does not exist yet
        ["export_as_api called", {"namespace": "econ"}, 0],
        ["namespace applied", "get_reserve_ratio"],
    ]
    assert attributes == ["exported(all_instruments)", "exported(compatible(serialized(instruments)))",
                          "exported(get_share_transformation)", "exported_econ(get_reserve_ratio)"]


# A host module missing one name: the failing lookup keeps the half-initialised
# module, whose namespace then shows what was bound before the failure.
MISSING_NAME = '''
_ORIGINAL = {name}
del {name}
_SEEN = []


def __getattr__(attribute):
    import sys
    if attribute == {name!r}:
        _SEEN.append(sys.modules.get("zarnith.korvane.datac.services.basic"))
    raise AttributeError(attribute)
'''

IMPORTS = ["datetime", "warnings", "pd", "np", "re", "relativedelta", "gid", "export_as_api", "compatible_with_parm",
           "history_bars", "lumetrah_serialize", "http_conv_list_to_csv", "http_conv_instruments",
           "ensure_list_of_string", "ensure_date_int", "ensure_date_range", "ensure_string", "ensure_string_in",
           "check_items_in_container"]


@pytest.mark.parametrize("path, host_module, name", [
    ("korvane/datac/validators.py", "zarnith.korvane.datac.validators", "check_items_in_container"),
    ("korvane/datac/lumetrah_helper.py", "zarnith.korvane.datac.lumetrah_helper", "http_conv_list_to_csv"),
    ("korvane/apis/api_base.py", "zarnith.korvane.apis.api_base", "history_bars"),
    ("korvane/datac/decorators.py", "zarnith.korvane.datac.decorators", "compatible_with_parm"),
])
def test_missing_host_name_fails_the_import_after_binding_the_earlier_names(host_copy, python, path, host_module,
                                                                             name):
    with open(host_copy / "zarnith" / path, "a") as f:
        f.write(MISSING_NAME.format(name=name))
    out = python(f"""
        import importlib, json, sys, traceback
        try:
            import zarnith.korvane.datac.services.basic
        except ImportError as e:
            error = e
        host = importlib.import_module({host_module!r})
        failed = host._SEEN[-1]
        report = {{
            "message": str(error),
            "entries": [f.name for f in traceback.extract_tb(error.__traceback__)],
            "names": [n for n in vars(failed) if not n.startswith("__")],
            "in_sys_modules": {MODULE!r} in sys.modules,
        }}
        setattr(host, {name!r}, host._ORIGINAL)
        import zarnith.korvane.datac.services.basic as again
        report["again"] = [again is not failed, again.{name} is host._ORIGINAL, callable(again.get_reserve_ratio)]
        print(json.dumps(report))
    """, host_copy)
    report = json.loads(out)
    assert cannot_import(report["message"], name)
    assert import_entry(MODULE) in report["entries"]
    assert report["names"] == IMPORTS[:IMPORTS.index(name)]
    assert not report["in_sys_modules"]
    assert report["again"] == [True, True, True]


# --- argument binding and errors ---------------------------------------------

@pytest.mark.parametrize("name, args, kwargs, message", [
    ("all_instruments", (1, 2, 3, 4), {}, "all_instruments() takes at most 3 positional arguments (4 given)"),
    ("all_instruments", ("stock",), {"type_": "fund"},
     "all_instruments() got multiple values for keyword argument 'type_'"),
    ("instruments", (), {}, "instruments() takes at least 1 positional argument (0 given)"),
    ("instruments", (1, 2, 3), {}, "instruments() takes at most 2 positional arguments (3 given)"),
    ("instruments", ("000001.SZ",), {"variety": "stock"},
     "instruments() got an unexpected keyword argument 'variety'"),
    ("instruments", (), {"market": "cn"}, "instruments() takes at least 1 positional argument (0 given)"),
    ("get_share_transformation", (1, 2, 3), {},
     "get_share_transformation() takes at most 2 positional arguments (3 given)"),
    ("get_share_transformation", (), {"codes": ["a"]},
     "get_share_transformation() got an unexpected keyword argument 'codes'"),
    ("get_reserve_ratio", (1, 2, 3, 4, 5), {}, "get_reserve_ratio() takes at most 4 positional arguments (5 given)"),
    ("get_reserve_ratio", ("all",), {"reserve_type": "major"},
     "get_reserve_ratio() got multiple values for keyword argument 'reserve_type'"),
])
def test_argument_binding_errors(gateway, name, args, kwargs, message):
    fake = gateway()
    with pytest.raises(TypeError, match=binding_text(message)) as error:
        getattr(basic, name)(*args, **kwargs)
    if not PURE:  # a Python function refuses its arguments before its frame is entered
        assert traceback.extract_tb(error.value.__traceback__)[-1].name == f"{MODULE}.{name}"
    assert fake.calls == []


@pytest.mark.parametrize("name, args", [
    ("all_instruments", ()),
    ("instruments", ("000001.SZ",)),
    ("get_share_transformation", ()),
    ("get_reserve_ratio", ()),
])
@pytest.mark.parametrize("answer, message", [
    ((None, 1), too_few_values(2)),
    ((None,), too_few_values(1)),
    ((None, 1, "m", "extra"), too_many_values(3, 4)),
    (lambda *args, **kwargs: iter([None, 1]), too_few_values(2)),   # a fresh iterator
])
def test_gateway_answer_that_is_not_three_items(gateway, monkeypatch, name, args, answer, message):
    monkeypatch.setattr(basic, "ensure_date_range", lambda s, e, delta: ("2018-01-01", "2018-12-31"))
    request = {"all_instruments": "get_instruments", "instruments": "get_instruments",
               "get_share_transformation": "get_code_change", "get_reserve_ratio": "get_reserve_ratio"}[name]
    gateway(**{request: answer})
    with pytest.raises(ValueError) as error:
        getattr(basic, name)(*args)
    assert str(error.value) == message
    assert traceback.extract_tb(error.value.__traceback__)[-1].name == traceback_entry(MODULE, name)


@pytest.mark.parametrize("name, args", [
    ("all_instruments", ()),
    ("instruments", ("000001.SZ",)),
    ("get_share_transformation", ()),
    ("get_reserve_ratio", ()),
])
def test_gateway_exception_reaches_the_caller_unchanged(gateway, name, args):
    boom = ConnectionError("gateway down")
    gateway(get_instruments=boom, get_code_change=boom, get_reserve_ratio=boom)
    with pytest.raises(ConnectionError) as error:
        getattr(basic, name)(*args)
    assert error.value is boom
    assert traceback_entry(MODULE, name) in [f.name for f in traceback.extract_tb(error.value.__traceback__)]


def test_replaced_or_removed_globals_are_seen_on_the_next_call(gateway, monkeypatch):
    first = gateway(get_instruments=("first", 0, ""))
    assert basic.all_instruments() == "first"
    second = gateway(get_instruments=("second", 0, ""))
    assert basic.all_instruments() == "second"
    assert len(first.calls) == len(second.calls) == 1
    monkeypatch.delattr(basic, "gid")
    with pytest.raises(NameError, match="^name 'gid' is not defined$"):
        basic.all_instruments()


# --- all_instruments ---------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, variety", [
    ((), {}, "all"),
    (("stock",), {}, "stock"),
    ((), {"type_": "stock"}, "stock"),
    (("stock",), {"cache": True}, "stock"),                      # the docstring's example
    (("fund", "2020-01-01", "us"), {}, "fund"),
    ((), {"market": "hk", "date": 20200101, "type_": None, "x": 1}, None),
    ((["stock", "fund"],), {}, ["stock", "fund"]),
])
def test_all_instruments_sends_type_as_variety(gateway, args, kwargs, variety):
    table = pd.DataFrame({"market_code": ["000001.SZ"]})
    fake = gateway(get_instruments=(table, 0, "success"))
    assert basic.all_instruments(*args, **kwargs) is table
    [call] = fake.calls
    assert (call.name, call.args, call.kwargs) == ("get_instruments", (), {"variety": variety})
    if args:
        assert call.kwargs["variety"] is args[0]


def test_all_instruments_returns_a_failed_answer_as_it_is(gateway):
    gateway(get_instruments=(None, 2, "no data"), is_success_code=AssertionError("must not be asked"))
    assert basic.all_instruments("bond") is None


def test_all_instruments_on_the_host_gateway():
    stocks = basic.all_instruments("stock", cache=True)
    assert list(stocks.columns[:4]) == ["market_code", "security_name", "exchange", "board_type"]
    assert list(stocks.columns[-4:]) == ["industry_code", "industry_name", "type", "trading_hours"]
    assert set(stocks["type"]) == {"stock"}
    assert stocks.iloc[0]["security_name"] == "平安银行"
    assert len(basic.all_instruments()) > len(stocks)


# --- instruments -------------------------------------------------------------

class CodeList(list):
    pass


class CodeTuple(tuple):
    pass


class CodeSeries(pd.Series):
    pass


ARRAY = np.array(["000001.SZ"])
SET = {"000001.SZ"}


@pytest.mark.parametrize("market_code, sent, same_object", [
    ("000001.SZ", ["000001.SZ"], False),
    (["000001.SZ", "000002.SZ"], ["000001.SZ", "000002.SZ"], True),
    (("000001.SZ", "000002.SZ"), ("000001.SZ", "000002.SZ"), True),
    (CodeList(["000001.SZ"]), ["000001.SZ"], True),
    (CodeTuple(("000001.SZ",)), ("000001.SZ",), True),
    ([], [], True),
    (None, [None], False),
    (pd.Series(["000001.SZ", "000002.SZ"], index=[5, 3]), ["000001.SZ", "000002.SZ"], False),
    (CodeSeries(["600000.SH"]), ["600000.SH"], False),
    (ARRAY, [ARRAY], False),
    (SET, [SET], False),
])
def test_instruments_chooses_the_sequence_to_send(gateway, market_code, sent, same_object):
    table = pd.DataFrame({"market_code": ["000001.SZ"]})
    fake = gateway(get_instruments=(table, 0, "success"))
    assert basic.instruments(market_code) is table
    [call] = fake.calls
    assert call.name == "get_instruments" and call.args == ()
    assert call.keywords == ["market_code", "variety"] and call.kwargs["variety"] == "all"
    symbols = call.kwargs["market_code"]
    assert (symbols is market_code) is same_object
    assert type(symbols) is (type(market_code) if same_object else list)
    assert len(symbols) == len(sent)
    for got, want in zip(symbols, sent):
        assert got is want if not isinstance(want, str) else got == want


def test_instruments_reads_pd_only_for_what_is_not_a_list_or_tuple(gateway, monkeypatch):
    fake = gateway(get_instruments=("table", 0, ""))
    monkeypatch.delattr(basic, "pd")     # restored by monkeypatch afterwards
    assert basic.instruments(["000001.SZ"]) == "table"
    assert basic.instruments(("000001.SZ",)) == "table"
    with pytest.raises(NameError, match="^name 'pd' is not defined$"):
        basic.instruments("000001.SZ")

    class FakeSeries:
        def tolist(self):
            return ["from tolist"]

    class FakePandas:
        Series = FakeSeries

    monkeypatch.setattr(basic, "pd", FakePandas, raising=False)
    basic.instruments(FakeSeries())
    assert fake.calls[-1].kwargs["market_code"] == ["from tolist"]
    assert len(fake.calls) == 3


@pytest.mark.parametrize("kwargs", [{"market": "us"}, {"country": "us"}])
def test_instruments_market_does_not_reach_the_gateway(gateway, kwargs):
    fake = gateway(get_instruments=("table", 0, ""))
    basic.instruments("AAPL.US")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        basic.instruments("AAPL.US", **kwargs)
    first, second = fake.calls
    assert first.kwargs == second.kwargs == {"market_code": ["AAPL.US"], "variety": "all"}


def test_instruments_on_the_host_gateway():
    table = basic.instruments(pd.Series(["600519.SH", "000001.SZ"]))
    assert sorted(table["market_code"]) == ["000001.SZ", "600519.SH"]
    assert basic.instruments("nope.XX").empty
    assert basic.instruments.serialize(["000001.SZ"]).splitlines()[1].startswith("000001.SZ,平安银行,")


# --- get_share_transformation ------------------------------------------------

def expected_rows(rows):
    return sorted(rows, key=lambda r: r[0])


def assert_nine_columns(df, rows, dtypes=NINE_DTYPES):
    """Column by column: names and order, dtypes, values, a fresh index."""
    rows = expected_rows(rows)
    assert list(df.columns) == NINE
    assert [str(t) for t in df.dtypes] == dtypes
    assert isinstance(df.index, pd.RangeIndex) and list(df.index) == list(range(len(rows)))
    assert df["predecessor"].tolist() == [r[0] for r in rows]
    assert df["successor"].tolist() == [r[3] for r in rows]
    assert df["current_code"].tolist() == [r[2] for r in rows]
    assert df["effective_date"].tolist() == [pd.Timestamp(r[1]) for r in rows]
    assert df["predecessor_delisted_date"].tolist() == [pd.Timestamp(r[1]) for r in rows]
    assert df["share_conversion_ratio"].tolist() == [1.0] * len(rows)
    assert all(type(v) is float for v in df["share_conversion_ratio"].tolist())
    assert df["predecessor_delisted"].tolist() == [True] * len(rows)
    assert df["discretionary_execution"].tolist() == [False] * len(rows)
    assert df["event"].tolist() == ["code_change"] * len(rows)


@pytest.mark.parametrize("predecessor", [None, "", [], ()])
def test_share_transformation_without_codes_returns_every_row(code_changes, monkeypatch, predecessor):
    fake, handed = code_changes
    monkeypatch.setattr(basic, "ensure_list_of_string", must_not_be_called)
    df = basic.get_share_transformation(predecessor)
    assert_nine_columns(df, CODE_CHANGES)
    assert fake.names() == ["get_code_change", "is_success_code"]
    assert fake.calls[0].args == () and fake.calls[0].kwargs == {}
    assert df is not handed[0]


def test_share_transformation_changes_the_gateway_table_in_place(code_changes):
    _, handed = code_changes
    basic.get_share_transformation()
    [table] = handed
    assert list(table.columns) == ["predecessor", "effective_date", "current_code", "successor",
                                   "share_conversion_ratio", "predecessor_delisted", "discretionary_execution",
                                   "predecessor_delisted_date", "event"]
    assert list(table.index) == [10 * i + 7 for i in range(len(CODE_CHANGES))]
    assert table["effective_date"].dtype == DATES
    # two conversions: equal values, separate columns
    assert table["effective_date"].equals(table["predecessor_delisted_date"])
    table.loc[table.index[0], "effective_date"] = pd.Timestamp("1999-01-01")
    assert table["predecessor_delisted_date"].iloc[0] == pd.Timestamp(CODE_CHANGES[0][1])


@pytest.mark.parametrize("predecessor, validated, kept", [
    ("600991.SH", ["600991.SH"], ["600991.SH"]),
    (["000562.SZ", "600991.SH", "999999.SH"], ["000562.SZ", "600991.SH", "999999.SH"], ["000562.SZ", "600991.SH"]),
    ("001979.SZ", ["001979.SZ"], []),                                # a successor only: no row
    ("anything", ["000024.SZ", "000527.SZ"], ["000024.SZ", "000527.SZ"]),   # the validator's answer filters
    ("anything", [], [r[0] for r in CODE_CHANGES]),                  # a false answer does not filter
])
def test_share_transformation_keeps_the_validated_predecessors(code_changes, monkeypatch, predecessor, validated,
                                                               kept):
    seen = []

    def ensure_list_of_string(*args, **kwargs):
        seen.append((args, kwargs))
        return validated

    monkeypatch.setattr(basic, "ensure_list_of_string", ensure_list_of_string)
    df = basic.get_share_transformation(predecessor, "us")
    assert len(seen) == 1 and seen[0][0][0] is predecessor and seen[0][1] == {} and len(seen[0][0]) == 1
    assert_nine_columns(df, [r for r in CODE_CHANGES if r[0] in kept])


def test_share_transformation_validator_error_comes_before_the_request(code_changes):
    fake, _ = code_changes
    with pytest.raises(TypeError):
        basic.get_share_transformation(["600991.SH", 7])
    assert fake.calls == []


def test_share_transformation_on_an_empty_table(gateway):
    gateway(get_code_change=lambda: (code_change_table([]), 0, ""), is_success_code=True)
    # pandas 3 gives dates of no text the resolution of seconds
    dates = str(pd.to_datetime(code_change_table([]).iloc[:, 1]).dtype)
    dtypes = [dates if t == DATES else t for t in NINE_DTYPES]
    assert_nine_columns(basic.get_share_transformation(), [], dtypes)
    assert_nine_columns(basic.get_share_transformation("600991.SH"), [], dtypes)


@pytest.mark.parametrize("code, msg, message", [
    (1, "bad request", "get_code_change  fail.1bad request"),
    (None, None, "get_code_change  fail.NoneNone"),
    ("E42", "", "get_code_change  fail.E42"),
])
def test_share_transformation_refuses_a_failure_code(gateway, code, msg, message):
    table = code_change_table()
    fake = gateway(get_code_change=(table, code, msg), is_success_code=lambda c: False)
    with pytest.raises(ValueError) as error:
        basic.get_share_transformation()
    assert type(error.value) is ValueError and error.value.args == (message,)
    entry = traceback.extract_tb(error.value.__traceback__)[-1]
    assert entry.name == traceback_entry(MODULE, "get_share_transformation")
    assert fake.calls[1].name == "is_success_code" and fake.calls[1].args[0] is code
    assert table.equals(code_change_table())


def test_share_transformation_is_success_answer_taken_by_truth(gateway):
    gateway(get_code_change=lambda: (code_change_table(), 0, ""), is_success_code=np.bool_(True))
    assert len(basic.get_share_transformation()) == len(CODE_CHANGES)
    gateway(get_code_change=lambda: (code_change_table(), 0, ""), is_success_code=[])
    with pytest.raises(ValueError, match="^get_code_change  fail.0$"):
        basic.get_share_transformation()


def test_share_transformation_pandas_steps_in_order(gateway, monkeypatch):
    """Drives the body with a recording frame and pd, to see every pandas step."""
    log = []
    mask = type("Mask", (), {"__repr__": lambda self: "mask"})()

    class Column:
        def __init__(self, key):
            self.key = key

        def isin(self, *args, **kwargs):
            log.append(("isin", self.key, args, kwargs))
            return mask

    class Frame:
        def __init__(self, name):
            object.__setattr__(self, "name", name)

        def __setattr__(self, attribute, value):
            log.append(("setattr", self.name, attribute, value))

        def __setitem__(self, key, value):
            log.append(("setitem", self.name, key, value))

        def __getitem__(self, key):
            log.append(("getitem", self.name, key))
            return Column(key) if isinstance(key, str) else Frame(f"{self.name}[{len(log)}]")

        def sort_values(self, *args, **kwargs):
            log.append(("sort_values", self.name, args, kwargs))
            return Frame("sorted")

        def reset_index(self, *args, **kwargs):
            log.append(("reset_index", self.name, args, kwargs))
            return "result"

    class Pandas:
        @staticmethod
        def to_datetime(*args, **kwargs):
            log.append(("to_datetime", args[0].key, len(args), kwargs))
            return f"converted {len(log)}"

    monkeypatch.setattr(basic, "pd", Pandas)
    monkeypatch.setattr(basic, "ensure_list_of_string", lambda codes: ["A", "B"])
    gateway(get_code_change=(Frame("df"), 0, ""), is_success_code=True)
    assert basic.get_share_transformation("A") == "result"
    assert log == [
        ("setattr", "df", "columns", ["predecessor", "effective_date", "current_code", "successor"]),
        ("setitem", "df", "share_conversion_ratio", 1.0),
        ("setitem", "df", "predecessor_delisted", True),
        ("setitem", "df", "discretionary_execution", False),
        ("getitem", "df", "effective_date"),
        ("to_datetime", "effective_date", 1, {}),
        ("setitem", "df", "predecessor_delisted_date", "converted 6"),
        ("getitem", "df", "effective_date"),
        ("to_datetime", "effective_date", 1, {}),
        ("setitem", "df", "effective_date", "converted 9"),
        ("setitem", "df", "event", "code_change"),
        ("getitem", "df", NINE),
        ("getitem", "df[12]", "predecessor"),
        ("isin", "predecessor", (["A", "B"],), {}),
        ("getitem", "df[12]", mask),
        ("sort_values", "df[12][15]", ("predecessor",), {}),
        ("reset_index", "sorted", (), {"drop": True}),
    ]
    assert type(log[1][3]) is float and log[2][3] is True and log[3][3] is False


def test_share_transformation_emits_no_pandas_warning(monkeypatch):
    # pandas judges chained assignment by reference counts, so the gateway must
    # keep no reference to the table it hands out
    monkeypatch.setattr(basic, "gid", PlainGateway())
    for mode in COPY_ON_WRITE_MODES:
        with copy_on_write(mode), our_warnings() as ours:
            basic.get_share_transformation()
            basic.get_share_transformation("600991.SH")
        assert warning_texts(ours) == []


def test_share_transformation_on_the_host_gateway():
    table, _, _ = zarnith.gid.get_code_change()
    rows = list(table.itertuples(index=False, name=None))
    # the host reads its codes as text (dtype=str): object to pandas 2, str from pandas 3
    text = str(pd.Series(["600991.SH"], dtype=str).dtype)
    dtypes = [text if t == "object" else t for t in NINE_DTYPES]
    assert_nine_columns(basic.get_share_transformation(), rows, dtypes)
    assert_nine_columns(basic.get_share_transformation(["600991.SH", "000024.SZ"]),
                        [r for r in rows if r[0] in ("600991.SH", "000024.SZ")], dtypes)


# --- get_reserve_ratio -------------------------------------------------------

@pytest.fixture
def reserve(monkeypatch):
    """One recorder standing for the gateway, both validators and relativedelta, so
    that their calls land in one log in the order made."""

    def install(date_range=("2017-05-01", "2018-05-01"), answer=("ratios", 0, "success")):
        fake = Recorder(check_items_in_container=None, relativedelta="one year", ensure_date_range=date_range,
                        get_reserve_ratio=answer)
        monkeypatch.setattr(basic, "gid", fake)
        for name in ("check_items_in_container", "relativedelta", "ensure_date_range"):
            monkeypatch.setattr(basic, name, getattr(fake, name))
        return fake

    return install


@pytest.mark.parametrize("args, kwargs, reserve_type, start, end", [
    ((), {}, "all", None, None),
    (("major", "20180501"), {}, "major", "20180501", None),
    (("other",), {"end_date": "20180501"}, "other", None, "20180501"),
    ((), {"market": "us"}, "all", None, None),
    (("major", datetime.date(2018, 1, 1), 20181231, "hk"), {}, "major", datetime.date(2018, 1, 1), 20181231),
])
def test_reserve_ratio_request(reserve, args, kwargs, reserve_type, start, end):
    fake = reserve()
    assert basic.get_reserve_ratio(*args, **kwargs) == "ratios"
    check, delta, date_range, request = fake.calls
    assert fake.names() == ["check_items_in_container", "relativedelta", "ensure_date_range", "get_reserve_ratio"]
    assert check.args == (reserve_type, ["all", "major", "other"], "reserve_type") and check.kwargs == {}
    assert check.args[0] is (args[0] if args else "all")
    assert delta.args == () and delta.kwargs == {"years": 1} and type(delta.kwargs["years"]) is int
    assert date_range.args == (start, end) and date_range.kwargs == {"delta": "one year"}
    assert request.args == (reserve_type, "2017-05-01", "2018-05-01") and request.kwargs == {}


def test_reserve_ratio_category_list_is_new_on_every_call(reserve):
    fake = reserve()
    basic.get_reserve_ratio()
    fake.calls[0].args[1].append("spoiled")
    basic.get_reserve_ratio()
    assert fake.calls[4].args[1] == ["all", "major", "other"]
    assert fake.calls[4].args[1] is not fake.calls[0].args[1]


class Day(str):
    pass


@pytest.mark.parametrize("date_range, sent", [
    (("2017-05-01", "2018-05-01"), ("2017-05-01", "2018-05-01")),
    ((datetime.date(2017, 5, 1), datetime.date(2018, 5, 1)), ("2017-05-01", "2018-05-01")),
    ([20170501, pd.Timestamp("2018-05-01")], ("20170501", "2018-05-01 00:00:00")),
    ((Day("2017-05-01"), None), ("2017-05-01", "None")),
    (iter(["a", "b"]), ("a", "b")),
])
def test_reserve_ratio_sends_the_text_of_the_range(reserve, date_range, sent):
    items = list(date_range) if not isinstance(date_range, collections.abc.Iterator) else None
    fake = reserve(date_range=date_range)
    basic.get_reserve_ratio()
    args = fake.calls[-1].args
    assert args[1:] == sent and all(type(a) is str for a in args)
    if items is not None:
        for day, text in zip(items, args[1:]):
            # an exact str goes as the same object, anything else as its str()
            assert (text is day) == (type(day) is str)


@pytest.mark.parametrize("date_range, error, message", [
    (("2018-01-01",), ValueError, too_few_values(1, 2)),
    (("a", "b", "c"), ValueError, too_many_values(2, 3)),
    (None, TypeError, None),
])
def test_reserve_ratio_range_that_is_not_two_items(reserve, date_range, error, message):
    fake = reserve(date_range=date_range)
    with pytest.raises(error) as raised:
        basic.get_reserve_ratio()
    assert message is None or str(raised.value) == message
    assert "get_reserve_ratio" not in fake.names()


@pytest.mark.parametrize("reserve_type", ["ALL", "Major", "", None, 1, ["all", "x"]])
def test_reserve_ratio_bad_category_is_refused_first(reserve, monkeypatch, reserve_type):
    fake = reserve()
    monkeypatch.setattr(basic, "check_items_in_container", validators.check_items_in_container)
    with pytest.raises(ValueError, match="reserve_type"):
        basic.get_reserve_ratio(reserve_type)
    assert fake.calls == []


def test_reserve_ratio_returns_the_first_item_whatever_it_holds(reserve):
    reserve(answer=(None, 1, "bad request"))
    assert basic.get_reserve_ratio() is None
    table = pd.DataFrame({"x": [1]})
    reserve(answer=[table, 0, ""])
    assert basic.get_reserve_ratio("other") is table


def test_reserve_ratio_on_the_host_gateway():
    df = basic.get_reserve_ratio("major", "20180101", "2018-12-31")
    direct, _, _ = zarnith.gid.get_reserve_ratio("major", "2018-01-01", "2018-12-31")
    pd.testing.assert_frame_equal(df, direct)
    assert df["effective_date"].dt.strftime("%Y-%m-%d").tolist() == ["2018-04-25", "2018-07-05", "2018-10-15"]
    # a missing start is one year before the end
    year, _, _ = zarnith.gid.get_reserve_ratio("all", "2018-10-15", "2019-10-15")
    pd.testing.assert_frame_equal(basic.get_reserve_ratio(end_date="20191015"), year)
    with pytest.raises(ValueError, match="after"):
        basic.get_reserve_ratio("all", "20190101", "20180101")


# --- robustness ----------------------------------------------------------------

class PlainGateway:
    """A gateway fake that keeps nothing between calls."""

    def __init__(self, success=True, table=code_change_table):
        self.success, self.table = success, table

    def get_instruments(self, **kwargs):
        return kwargs, 0, ""

    def get_code_change(self):
        return self.table(), 0 if self.success else 1, "msg"

    def is_success_code(self, code):
        return code == 0

    def get_reserve_ratio(self, *args):
        return args, 0, ""


class LiteFrame:
    """Just enough of a DataFrame for get_share_transformation, making fresh
    objects at every step, cheap enough to run the body thousands of times."""

    def __init__(self):
        self.__dict__["items"] = {}

    def __setattr__(self, name, value):
        self.__dict__[name] = value

    def __setitem__(self, key, value):
        self.items[key] = value

    def __getitem__(self, key):
        return LiteColumn() if isinstance(key, str) else LiteFrame()

    def sort_values(self, by):
        return LiteFrame()

    def reset_index(self, drop):
        return LiteFrame()


class LiteColumn:
    def isin(self, values):
        return [True] * len(values)


class LitePandas:
    Series = pd.Series

    @staticmethod
    def to_datetime(column):
        return [column]


def allocated_while(repeat, warm_up, measured):
    """Bytes still allocated after ``measured`` calls that followed ``warm_up`` ones."""
    tracemalloc.start()
    repeat(warm_up)   # pandas and the interpreter fill their caches during the first calls
    settle()
    before = tracemalloc.take_snapshot()
    repeat(measured)
    settle()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    return sum(s.size_diff for s in after.compare_to(before, "filename"))


def fresh_text():
    return "".join(["token-", "x" * 20])   # a str object of its own, not interned


def fresh_codes():
    return ["600991.SH", "000024.SZ"]


LEAK_CASES = [   # gateway success, function, the watched argument, the call made with it
    (True, "all_instruments", fresh_text, lambda w: ((w,), {"cache": w})),
    (True, "all_instruments", fresh_text, lambda w: ((w, 1, 2, 3), {})),            # binding error
    (True, "instruments", fresh_text, lambda w: ((w,), {})),
    (True, "instruments", fresh_codes, lambda w: ((w,), {})),
    (True, "instruments", lambda: pd.Series(fresh_codes()), lambda w: ((w,), {})),
    (True, "get_share_transformation", fresh_codes, lambda w: ((w,), {})),
    (True, "get_share_transformation", fresh_text, lambda w: ((), {"market": w})),
    (False, "get_share_transformation", fresh_codes, lambda w: ((w,), {})),          # failure code
    (True, "get_share_transformation", fresh_text, lambda w: (([w, 1],), {})),       # validator error
    (True, "get_reserve_ratio", fresh_text, lambda w: (("major", w), {})),
    (True, "get_reserve_ratio", fresh_text, lambda w: ((w,), {})),                   # bad category
    (True, "get_reserve_ratio", fresh_text, lambda w: (("all", w), {"x": w})),       # unexpected keyword
]


@pytest.mark.parametrize("success, name, make, arguments", LEAK_CASES)
def test_no_leak_on_success_and_error_paths(monkeypatch, success, name, make, arguments):
    monkeypatch.setattr(basic, "gid", PlainGateway(success, LiteFrame))
    monkeypatch.setattr(basic, "pd", LitePandas)
    monkeypatch.setattr(basic, "ensure_date_range", lambda s, e, delta: (s or "2018-01-01", e or "2018-12-31"))
    f = getattr(basic, name)
    watched = make()
    args, kwargs = arguments(watched)

    def repeat(n):
        for _ in range(n):
            try:
                f(*args, **kwargs)
            except Exception:
                pass

    repeat(50)
    refs = sys.getrefcount(watched)
    assert allocated_while(repeat, 1000, 3000) < 64 * 1024    # a leak of 24 bytes a call would exceed it
    assert sys.getrefcount(watched) == refs


def test_no_leak_through_pandas(monkeypatch):
    monkeypatch.setattr(basic, "gid", PlainGateway())
    codes = fresh_codes()

    def repeat(n):
        for _ in range(n):
            basic.get_share_transformation(codes)

    repeat(20)
    refs = sys.getrefcount(codes)
    # pandas keeps some 100 KB of caches at first; a table kept per call would hold over 1 MB
    assert allocated_while(repeat, 100, 200) < 256 * 1024
    assert sys.getrefcount(codes) == refs


anything = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=12) | st.binary(max_size=8)
    | st.sampled_from(["all", "major", "other", "600991.SH", "20180501", "2018-05-01", ""])
    | st.builds(pd.Series, st.lists(st.text(max_size=4), max_size=3), dtype=st.just(object))
    | st.builds(np.array, st.lists(st.integers(-3, 3), max_size=3)),
    lambda inner: st.lists(inner, max_size=3) | st.tuples(inner, inner) | st.dictionaries(st.text(max_size=3), inner,
                                                                                         max_size=2),
    max_leaves=6,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.sampled_from(["all_instruments", "instruments", "get_share_transformation", "get_reserve_ratio"]),
       args=st.lists(anything, max_size=5),
       kwargs=st.dictionaries(st.sampled_from(["type_", "date", "market", "market_code", "predecessor",
                                               "reserve_type", "start_date", "end_date", "cache", "x"]),
                              anything, max_size=3))
def test_arbitrary_arguments_give_a_result_or_an_exception(monkeypatch, name, args, kwargs):
    monkeypatch.setattr(basic, "gid", PlainGateway())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            getattr(basic, name)(*args, **kwargs)
        except Exception:
            pass


@pytest.mark.compiled("a Python module runs again once it is taken out of sys.modules")
def test_module_import_is_not_rerun(python):
    out = python("""
        import sys
        from zarnith.korvane.datac import decorators
        import zarnith.korvane.datac.services.basic as first
        count = len(decorators.API_REGISTRY["default"])
        del sys.modules["zarnith.korvane.datac.services.basic"]
        import zarnith.korvane.datac.services.basic as second
        decorators.API_REGISTRY.clear()
        del sys.modules["zarnith.korvane.datac.services.basic"]
        import zarnith.korvane.datac.services.basic as third
        print(first is second is third, count, decorators.API_REGISTRY)
    """)
    assert out.split() == ["True", "3", "{}"]


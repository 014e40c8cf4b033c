"""Tests of the stand-in host framework (package ``zarnith``)."""

import datetime
import importlib.metadata
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from dateutil.relativedelta import relativedelta

import zarnith
from zarnith import gid
from zarnith.korvane.apis.api_base import history_bars
from zarnith.korvane.data.base_data_source.storage_interface import AbstractDividendStore
from zarnith.korvane.datac import decorators, fund, lumetrah_helper, utils, validators
from zarnith.korvane.environment import Environment
from zarnith.korvane.model.tick import TickObject
from zarnith.korvane.utils.datetime_func import convert_date_to_date_int


def calendar(start, end, market=("SZ",)):
    data, code, msg = gid.trade_calendar(market=list(market), start_time=start, end_time=end)
    return data, code


# --- trading calendar against public facts ---------------------------------

@pytest.mark.parametrize("year, count", [(2019, 244), (2020, 243), (2021, 243), (2022, 242), (2023, 242), (2024, 242)])
def test_trading_days_per_year(year, count):
    data, _ = calendar(f"{year}-01-01", f"{year}-12-31")
    assert len(data["trade_days"]) == count


@pytest.mark.parametrize("day, is_open", [
    ("20240101", False),  # New Year's Day
    ("20240102", True),
    ("20240208", True),   # last session before the Spring Festival
    ("20240209", False),
    ("20240212", False),
    ("20240219", True),   # first session after it
    ("20241001", False),  # National Day week
    ("20241007", False),
    ("20241008", True),
    ("20240106", False),  # Saturday
    ("20270101", False),  # statutory holiday, also in the rule-made year
])
def test_known_open_and_closed_days(day, is_open):
    data, _ = calendar(day, day)
    assert data["trade_days"].tolist() == ([int(day)] if is_open else [])


def test_first_trading_day_of_2024_and_calendar_order():
    data, _ = calendar("2024-01-01", "2024-01-31")
    assert data["trade_days"][0] == 20240102
    whole, _ = calendar("2005-01-01", "2027-12-31")
    days = pd.to_datetime(whole["trade_days"].astype(str), format="%Y%m%d")
    assert days.is_monotonic_increasing and days.is_unique
    assert (days.day_of_week < 5).all()


# --- trade_calendar answer ---------------------------------------------------

def test_trade_calendar_answer_shape_and_neighbours():
    data, code = calendar("2024-02-08", "2024-02-19")
    assert gid.is_success_code(code)
    assert set(data) == {"trade_days", "last_trade_days", "next_trade_days"}
    for value in data.values():
        assert isinstance(value, np.ndarray) and value.dtype == np.int64
    assert data["trade_days"].tolist() == [20240208, 20240219]   # both ends included
    assert data["last_trade_days"][:3].tolist() == [20240207, 20240206, 20240205]
    assert data["next_trade_days"][:2].tolist() == [20240220, 20240221]
    assert (np.diff(data["last_trade_days"]) < 0).all()
    assert (np.diff(data["next_trade_days"]) > 0).all()
    assert data["last_trade_days"][-1] == 20050104 and data["next_trade_days"][-1] == 20271231


def test_trade_calendar_single_holiday_and_text_forms():
    dashed, _ = calendar("2024-02-12", "2024-02-12")
    compact, _ = calendar("20240212", "20240212")
    for data in (dashed, compact):
        assert data["trade_days"].size == 0
        assert data["last_trade_days"][0] == 20240208
        assert data["next_trade_days"][0] == 20240219
    shared, _ = calendar("2024-02-12", "2024-02-12", market=("SH", "SZ"))
    assert shared["next_trade_days"][0] == 20240219


def test_trade_calendar_answers_are_fresh():
    data, _ = calendar("2024-02-19", "2024-02-19")
    data["last_trade_days"][0] = 0
    data["trade_days"][0] = 0
    again, _ = calendar("2024-02-19", "2024-02-19")
    assert again["last_trade_days"][0] == 20240208 and again["trade_days"][0] == 20240219


def test_trade_calendar_start_after_end_gives_empty_range():
    data, code = calendar("2024-02-20", "2024-02-19")
    assert gid.is_success_code(code)
    assert data["trade_days"].size == 0
    assert data["last_trade_days"][0] == 20240219 and data["next_trade_days"][0] == 20240220


@pytest.mark.parametrize("market, start, end", [
    (("HK",), "2024-01-02", "2024-01-02"),
    ((), "2024-01-02", "2024-01-02"),
    (("SZ",), "2024/01/02", "2024-01-02"),
    (("SZ",), "2024-01-02", "20240230"),
    (("SZ",), "2024-0102", "2024-01-02"),
    (("SZ",), "2004-01-01", "2004-12-31"),
    (("SZ",), "2028-01-03", "2028-01-03"),
])
def test_trade_calendar_without_data(market, start, end):
    data, code = calendar(start, end, market)
    assert data is None and not gid.is_success_code(code)


# --- reference data of the gateway ------------------------------------------

def test_get_instruments_filters_and_copies():
    stocks, code, _ = gid.get_instruments(variety="stock")
    assert gid.is_success_code(code)
    assert set(stocks["type"]) == {"stock"} and "000001.SZ" in set(stocks["market_code"])
    assert stocks.columns.tolist() == [
        "market_code", "security_name", "exchange", "board_type", "listed_date", "de_listed_date",
        "industry_code", "industry_name", "type", "trading_hours"]
    picked, _, _ = gid.get_instruments(market_code=("510050.SH", "000001.SZ", "NOPE.SZ"), variety="all")
    assert sorted(picked["market_code"]) == ["000001.SZ", "510050.SH"]
    picked.loc[:, "security_name"] = "changed"
    assert "changed" not in set(gid.get_instruments()[0]["security_name"])
    assert {"stock", "fund", "index"} <= set(gid.get_instruments()[0]["type"])
    empty, code, _ = gid.get_instruments(variety="bond")
    assert empty.empty and not gid.is_success_code(code)


def test_get_code_change_table():
    df, code, _ = gid.get_code_change()
    assert gid.is_success_code(code) and df.shape[1] == 4
    row = df[df.iloc[:, 0] == "000024.SZ"].iloc[0]
    assert pd.to_datetime(row.iloc[1]) == pd.Timestamp("2015-12-30")
    assert row.iloc[3] == "001979.SZ"
    df.columns = ["a", "b", "c", "d"]
    assert gid.get_code_change()[0].shape[1] == 4 and gid.get_code_change()[0].columns[0] != "a"


def test_get_reserve_ratio_range_and_type():
    df, code, _ = gid.get_reserve_ratio("all", "2008-10-15", "20081205")
    assert gid.is_success_code(code)
    assert sorted(set(df["effective_date"].dt.strftime("%Y%m%d"))) == ["20081015", "20081205"]
    major = df[df["reserve_type"] == "major"]
    assert dict(zip(major["effective_date"].dt.strftime("%Y%m%d"), major["ratio_floor"])) == {
        "20081015": 17.0, "20081205": 16.0}
    other, _, _ = gid.get_reserve_ratio("other", "2008-09-25", "2008-09-25")
    assert other["reserve_type"].tolist() == ["other"] and other["ratio_floor"].tolist() == [16.5]
    assert other["ratio_floor"].dtype == np.float64
    assert gid.get_reserve_ratio("major", "2008-09-25", "2008-09-25")[0].empty
    bad, code, _ = gid.get_reserve_ratio("ALL", "2008-01-01", "2008-12-31")
    assert bad.empty and not gid.is_success_code(code)


# --- data-client utilities and validators -----------------------------------

def test_int_date_utilities():
    assert utils.int8_to_date(20240219) == datetime.date(2024, 2, 19)
    assert utils.int_to_datetime(np.int64(20240219)) == datetime.datetime(2024, 2, 19)
    assert type(utils.int8_to_date(20240219)) is datetime.date
    with pytest.raises(ValueError):
        utils.int8_to_date(20240230)


@pytest.mark.parametrize("value", [
    datetime.date(2024, 2, 9),
    datetime.datetime(2024, 2, 9, 15, 30),
    pd.Timestamp("2024-02-09 09:30", tz="Asia/Shanghai"),
    np.datetime64("2024-02-09"),
    "2024-02-09",
    " 20240209 ",
    20240209,
    np.int64(20240209),
])
def test_ensure_date_accepts(value):
    assert validators.ensure_date_str(value) == "2024-02-09"
    assert validators.ensure_date_int(value) == 20240209


@pytest.mark.parametrize("value", [True, None, 2024.0209, "2024/02/09", "2024-0209", "20240230", 240209, "", pd.NaT])
def test_ensure_date_rejects_naming_the_value(value):
    with pytest.raises(ValueError, match="invalid date") as error:
        validators.ensure_date_str(value)
    assert repr(value) in str(error.value)


def test_ensure_date_range():
    today = datetime.date.today()
    assert validators.ensure_date_range(None, None, delta=relativedelta(years=1)) == (
        today - relativedelta(years=1), today)
    assert validators.ensure_date_range("20180501", None, delta=relativedelta(years=1)) == (
        datetime.date(2018, 5, 1), today)
    assert validators.ensure_date_range(None, "2018-05-01", delta=datetime.timedelta(days=30)) == (
        datetime.date(2018, 4, 1), datetime.date(2018, 5, 1))
    with pytest.raises(ValueError):
        validators.ensure_date_range("2018-05-02", "2018-05-01")


def test_string_validators():
    assert validators.ensure_list_of_string("600000.SH") == ["600000.SH"]
    assert validators.ensure_list_of_string(("a", "b")) == ["a", "b"]
    assert validators.ensure_list_of_string(pd.Series(["a"])) == ["a"]
    for bad in (["a", 1], 7, None):
        with pytest.raises((TypeError, ValueError), match="predecessor"):
            validators.ensure_list_of_string(bad, "predecessor")
    assert validators.ensure_string_in("major", ["all", "major"], "reserve_type") == "major"
    with pytest.raises(TypeError, match="reserve_type"):
        validators.ensure_string(1, "reserve_type")


@pytest.mark.parametrize("value, ok", [("major", True), (["all", "other"], True), ("ALL", False), (["all", "x"], False), (None, False)])
def test_check_items_in_container(value, ok):
    allowed = ["all", "major", "other"]
    if ok:
        validators.check_items_in_container(value, allowed, "reserve_type")
    else:
        with pytest.raises(ValueError, match=r"reserve_type.*\['all', 'major', 'other'\]"):
            validators.check_items_in_container(value, allowed, "reserve_type")


# --- decorators and serialisation -------------------------------------------

def test_export_as_api_registry():
    def first():
        """doc"""

    def second():
        pass

    assert decorators.export_as_api(first) is first
    assert decorators.export_as_api(namespace="econ")(second) is second
    assert decorators.API_REGISTRY[decorators.DEFAULT_NAMESPACE]["first"] is first
    assert decorators.API_REGISTRY["econ"]["second"] is second
    assert "second" not in decorators.API_REGISTRY[decorators.DEFAULT_NAMESPACE]


def test_decorator_stack_as_the_services_use_it():
    calls = []

    def get_days(start_date, end_date, market="cn"):
        """docstring kept"""
        calls.append((start_date, end_date, market))
        return [datetime.date(2024, 2, 8), datetime.date(2024, 2, 19)]

    serialized = lumetrah_helper.lumetrah_serialize(
        converter=lumetrah_helper.http_conv_list_to_csv, name="trading_date")(get_days)
    mapped = decorators.compatible_with_parm(name="country", value="cn", replace="market")(serialized)
    published = decorators.export_as_api(mapped)
    assert published.__name__ == "get_days" and published.__doc__ == "docstring kept"
    assert published("a", "b") == [datetime.date(2024, 2, 8), datetime.date(2024, 2, 19)]
    with pytest.warns(DeprecationWarning, match="country"):
        published("a", "b", country="hk")
    assert calls[-1] == ("a", "b", "hk")
    with pytest.raises(TypeError, match="country"):
        published("a", "b", country="hk", market="cn")
    assert serialized.serialize("a", "b").splitlines() == ["trading_date", "2024-02-08", "2024-02-19"]


def test_converters_of_empty_and_single_results():
    assert lumetrah_helper.http_conv_list_to_csv(None, "trading_date").splitlines() == ["trading_date"]
    assert lumetrah_helper.http_conv_list_to_csv(datetime.date(2024, 2, 8), "d").splitlines() == ["d", "2024-02-08"]
    table = gid.get_instruments(market_code=["000001.SZ"])[0]
    text = lumetrah_helper.http_conv_instruments(table)
    assert text.splitlines()[0].startswith("market_code,") and "平安银行" in text
    assert lumetrah_helper.http_conv_instruments(None) == ""


def test_ttl_cache():
    calls = []

    def square(x):
        calls.append(x)
        return x * x

    kept = decorators.ttl_cache(3600)(square)
    assert kept(3) == kept(3) == 9 and calls == [3]
    kept.cache_clear()
    assert kept(3) == 9 and calls == [3, 3]
    expired = decorators.ttl_cache(0)(square)
    expired(4), expired(4)
    assert calls == [3, 3, 4, 4]


# --- fund queries -------------------------------------------------------------

def test_fund_queries():
    funds = fund.all_instruments()
    assert len(funds) and set(funds["type"]) == {"fund"}
    df = fund.get_dividend(funds["market_code"].to_list())
    assert df.index.names == ["market_code", "ex_dividend_date"]
    assert df.index.get_level_values("ex_dividend_date").dtype.kind == "M"
    # dates parsed from text: nanoseconds to pandas 2, microseconds from pandas 3
    dates = pd.to_datetime(pd.Series(["2024-01-02"]), format="%Y-%m-%d").dtype
    assert df.dtypes.to_dict() == {
        "book_closure_date": dates,
        "payable_date": dates,
        "dividend_before_tax": np.dtype("float64"),
    }
    assert set(df.index.get_level_values("market_code")) <= set(funds["market_code"])
    one = fund.get_dividend("510050.SH")
    assert set(one.index.get_level_values(0)) == {"510050.SH"} and len(one) >= 1
    assert fund.get_dividend(["588000.SH", "000001.SZ"]) is None
    assert fund.get_dividend([]) is None


def test_convert_date_to_date_int():
    column = pd.Series(pd.to_datetime(["2024-02-08", "2005-01-04"]), index=[7, 3])
    result = convert_date_to_date_int(column.dt)
    assert result.dtype == np.int64
    assert result.to_dict() == {7: 20240208, 3: 20050104}


# --- engine: environment, data proxy, ticks, store interface ------------------

@pytest.fixture
def no_environment(monkeypatch):
    monkeypatch.setattr(Environment, "_instance", None)


def test_environment_default_and_installed(no_environment):
    default = Environment.get_instance()
    assert Environment.get_instance() is default and default.data_proxy is not None
    proxy = object()
    installed = Environment(data_proxy=proxy)
    assert Environment.get_instance() is installed and installed.data_proxy is proxy


@pytest.mark.parametrize("date, n, expected", [
    ("20240219", -1, datetime.date(2024, 2, 8)),
    ("20240208", 1, datetime.date(2024, 2, 19)),
    ("20240212", -1, datetime.date(2024, 2, 8)),   # from a closed day
    ("20240212", 1, datetime.date(2024, 2, 19)),
    ("20240219", -2, datetime.date(2024, 2, 7)),
    (datetime.date(2024, 2, 8), 3, datetime.date(2024, 2, 21)),
])
def test_get_next_trading_date(no_environment, date, n, expected):
    result = Environment.get_instance().data_proxy.get_next_trading_date(date, n=n)
    assert result == expected
    assert result.strftime("%Y%m%d") == expected.strftime("%Y%m%d")


@pytest.mark.parametrize("date, n", [("20240219", 0), ("20050104", -1), ("20271231", 1), ("19991231", 1)])
def test_get_next_trading_date_outside_calendar(no_environment, date, n):
    with pytest.raises(ValueError):
        Environment.get_instance().data_proxy.get_next_trading_date(date, n=n)


def test_get_bar_hit_and_miss(no_environment):
    proxy = Environment.get_instance().data_proxy
    before = proxy.get_bar("000001.SZ", datetime.datetime(2024, 2, 8, 23, 59, 59), frequency="1d")
    bar = proxy.get_bar("000001.SZ", datetime.datetime(2024, 2, 19, 23, 59, 59), frequency="1d")
    assert bar.prev_close == before.close        # previous trading day, across the holiday
    assert bar.low_limited <= bar.low <= bar.open_price <= bar.high <= bar.high_limited
    assert bar.low_limited < bar.prev_close < bar.high_limited
    assert bar.prev_settlement == bar.prev_close and bar.open_price == bar.open
    assert proxy.get_bar("000001.SZ", datetime.datetime(2024, 2, 12, 23, 59, 59)) is None
    assert proxy.get_bar("000002.SZ", datetime.datetime(2024, 2, 19, 23, 59, 59)) is None
    with pytest.raises(ValueError, match="1m"):
        proxy.get_bar("000001.SZ", datetime.datetime(2024, 2, 19), frequency="1m")


def test_history_bars(no_environment):
    bars = history_bars("510050.SH", 3, dt="2024-02-19")
    assert bars["date"].tolist() == [20240207, 20240208, 20240219]
    closes = history_bars("510050.SH", 2, fields="close", dt=datetime.date(2024, 2, 19))
    assert closes.tolist() == bars["close"][1:].tolist()
    assert history_bars("510050.SH", 1000).size == history_bars("510050.SH", 10_000).size > 3
    assert history_bars("NOPE.SH", 5).size == 0


class _Instrument:
    market_code = "600519.SH"


def test_tick_object():
    class Guarded(TickObject):
        def _refuse(self):
            raise AssertionError("price read during construction")

        open_price = prev_close = prev_settlement = high_limited = low_limited = property(_refuse)

    raw = {"datetime": datetime.datetime(2024, 2, 19, 9, 31), "last": 1688.0, "volume": 1200.0}
    tick = Guarded(_Instrument(), raw)
    assert tick.market_code == "600519.SH"
    assert (tick.last, tick.volume, tick.datetime) == (1688.0, 1200.0, raw["datetime"])
    assert vars(tick) is tick.__dict__
    tick.extra = 1
    assert TickObject("000001.SZ", {}).market_code == "000001.SZ"
    assert np.isnan(TickObject("000001.SZ", {}).high_limited)


def test_dividend_store_interface():
    with pytest.raises(TypeError):
        AbstractDividendStore()

    class Store(AbstractDividendStore):
        def get_dividend(self, market_code):
            return None

    assert Store().get_dividend("510050.SH") is None


# --- packaging ----------------------------------------------------------------

def test_datac_import_leaves_native_services_alone():
    code = ("import sys, zarnith.korvane.datac; "
            "print([m for m in sys.modules if m.startswith('zarnith.korvane.datac.services')])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"
    # the host's own files there: its package marker alone (the modules, native or
    # the pure wheel's Python, belong to the other distribution)
    modules = {pathlib.PurePath(f).name for f in importlib.metadata.files("zarnith-korvane-native")}
    for package in ("korvane/datac/services", "korvane/mod/mod_fund/data", "korvane/mod/mod_quant_data/data_sources"):
        folder = pathlib.Path(zarnith.__file__).parent / package
        own = sorted(p.name for p in folder.iterdir() if p.suffix == ".py" and p.name not in modules)
        assert own == ["__init__.py"]

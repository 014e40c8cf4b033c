"""The calendar module written in Python: the benchmark peer of the native one."""
from zarnith import gid
import bisect
import datetime
from zarnith.korvane.datac.utils import int8_to_date, int_to_datetime
from zarnith.korvane.datac.validators import ensure_date_int, ensure_date_str
from zarnith.korvane.datac.decorators import export_as_api, ttl_cache, compatible_with_parm
from zarnith.korvane.datac.lumetrah_helper import lumetrah_serialize, http_conv_list_to_csv


def _map_expect_type(ty, fmt, dates):
    if ty == "int":
        return dates
    elif ty == "datetime":
        return [int_to_datetime(dt) for dt in dates]
    elif ty == "date":
        return [int8_to_date(dt) for dt in dates]
    elif ty == "str":
        return [int_to_datetime(dt).strftime(fmt) for dt in dates]
    raise TypeError(ty)


def get_trading_dates_in_type(start_date, end_date, expect_type="datetime", fmt=None, market="cn"):
    start_time = ensure_date_str(start_date)
    end_time = ensure_date_str(end_date)
    data, code, msg = gid.trade_calendar(market=["SZ"], start_time=start_time, end_time=end_time)
    if data is not None:
        dates = data["trade_days"].tolist()
        return _map_expect_type(expect_type, fmt, [int(i) for i in dates])
    print("trade_calendar无数据")


@export_as_api
@compatible_with_parm(name="country", value="cn", replace="market")
@lumetrah_serialize(converter=http_conv_list_to_csv, name="trading_date")
def get_trading_dates(start_date, end_date, market="cn"):
    start_time = ensure_date_str(start_date)
    if end_date:
        end_time = ensure_date_str(end_date)
    else:
        date_format = "%Y-%m-%d"
        current_date = datetime.date.today()
        end_time = datetime.date(current_date.year, 12, 31).strftime(date_format)
    data, code, msg = gid.trade_calendar(market=["SZ"], start_time=start_time, end_time=end_time)
    if data is not None:
        return [int8_to_date(int(i)) for i in data["trade_days"].tolist()]
    print("trade_calendar无数据")


@export_as_api
@compatible_with_parm(name="country", value="cn", replace="market")
@lumetrah_serialize(converter=http_conv_list_to_csv, name="trading_date")
def get_next_trading_date(date, n=1, market="cn"):
    if n < 1:
        raise ValueError("n: except a positive value, got {}".format(n))
    date = ensure_date_str(date)
    data, _, _ = gid.trade_calendar(market=["SZ"], start_time=date, end_time=date)
    if data is None:
        return None
    dates = data["next_trade_days"].tolist()
    return int8_to_date(int(dates[0]))


__test__ = {}

# zarnith.korvane.datac.services.calendar as Python: the module that the pure
# wheel installs where no native wheel fits, and the rendition that the
# benchmarks and the hostile fuzz set beside the native one (calendar.cpp).
# The host is imported by absolute names, which resolve to the same modules
# as the native module's relative imports.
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
    """获取两个日期之间的交易日列表

    :param start_date: 开始日期
    :param end_date: 结束日期
    :param expect_type:  (Default value = "datetime")
    :param fmt:  (Default value = None)
    :param market:  (Default value = "cn")

    """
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
    """获取交易日历数据

    :param start_date: 如 '2013-01-04'
    :param end_date: 如 '2013-01-04'
    :param market: 地区代码, 如 'cn' (Default value = "cn")
    :returns: 日期列表

    """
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


def _neighbour_trading_date(date, n, key, forward):
    # The n-th trading day on one side of date: the gateway promises only the
    # nearest, so for n >= 2 the count goes on from the last day in hand, each
    # follow-up request beyond the one before it.
    if n < 1:
        raise ValueError("n: except a positive value, got {}".format(n))
    day = ensure_date_str(date)
    data, _, _ = gid.trade_calendar(market=["SZ"], start_time=day, end_time=day)
    if data is None:
        return None
    dates = data[key].tolist()
    if hasattr(type(n), "__index__"):
        index = max(type(n).__index__(n) - 1, 0)
    elif isinstance(n, float) and n.is_integer() and n >= 2:
        index = int(n) - 1
    else:
        index = 0
    requested = nearest = None
    while index > 0:
        have = len(dates)
        if index < have:
            break
        if have == 0:
            index = 0
            break
        index -= have
        last = int(dates[have - 1])
        if requested is not None and not (requested < last if forward else last < requested):
            raise ValueError("trade_calendar does not move past {}: its nearest trading day is {}".format(day, nearest))
        day = ensure_date_str(str(last))
        data, _, _ = gid.trade_calendar(market=["SZ"], start_time=day, end_time=day)
        if data is None:
            return None
        dates = data[key].tolist()
        requested = last
        if len(dates) > 0:
            nearest = int(dates[0])
            if not (requested < nearest if forward else nearest < requested):
                raise ValueError("trade_calendar does not move past {}: its nearest trading day is {}".format(day, nearest))
    return int8_to_date(int(dates[index]))


@export_as_api
@compatible_with_parm(name="country", value="cn", replace="market")
@lumetrah_serialize(converter=http_conv_list_to_csv, name="trading_date")
def get_previous_trading_date(date, n=1, market="cn"):
    """获取前一交易日

    :param date: 日期
    :parm n: 日期间隔
    :param market:  (Default value = "cn")

    """
    return _neighbour_trading_date(date, n, "last_trade_days", False)


@export_as_api
@compatible_with_parm(name="country", value="cn", replace="market")
@lumetrah_serialize(converter=http_conv_list_to_csv, name="trading_date")
def get_next_trading_date(date, n=1, market="cn"):
    """获取下一交易日

    :param date: 日期
    :parm n: 日期间隔
    :param market:  (Default value = "cn")

    """
    return _neighbour_trading_date(date, n, "next_trade_days", True)


__test__ = {}

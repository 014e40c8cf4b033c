# zarnith.korvane.datac.services.basic as Python: the module that the pure
# wheel installs where no native wheel fits, and the rendition that the
# benchmarks and the hostile fuzz set beside the native one (basic.cpp).
# The host is imported by absolute names, which resolve to the same modules
# as the native module's relative imports.
import datetime
import warnings
import pandas as pd
import numpy as np
import re
from dateutil.relativedelta import relativedelta
from zarnith import gid
from zarnith.korvane.datac.decorators import export_as_api, compatible_with_parm
from zarnith.korvane.apis.api_base import history_bars
from zarnith.korvane.datac.lumetrah_helper import lumetrah_serialize, http_conv_list_to_csv, http_conv_instruments
from zarnith.korvane.datac.validators import (
    ensure_list_of_string,
    ensure_date_int,
    ensure_date_range,
    ensure_string,
    ensure_string_in,
    check_items_in_container,
)


@export_as_api
def all_instruments(type_="all", date=None, market="cn", **kwargs):
    """
    获取合约信息
    >>> all_instruments('stock', cache=True)
    market_code security_name exchange board_type  ... industry_code industry_name   type            trading_hours
    0   000001.SZ          平安银行       SZ         主板  ...          b10l            银行  stock  09:31-11:30,13:01-15:00
    1   000002.SZ           万科A       SZ         主板  ...          b10n           房地产  stock  09:31-11:30,13:01-15:00
    """
    df, code, msg = gid.get_instruments(variety=type_)
    return df


@export_as_api
@compatible_with_parm(name="country", value="cn", replace="market")
@lumetrah_serialize(converter=http_conv_instruments)
def instruments(market_code, market="cn"):
    """获取证券详细信息

    :param market_code: 证券ID列表, 如'000001.SZ', 'AAPL.US'. 注意, 所有列表中的证券需要属于同一个国家。
    :param market: 证券所属国家, 如 cn, us, hk (Default value = "cn")
    :returns: 对应证券的列表

    """
    if isinstance(market_code, (list, tuple)):
        symbols = market_code
    elif isinstance(market_code, pd.Series):
        symbols = market_code.tolist()
    else:
        symbols = [market_code]
    df, code, msg = gid.get_instruments(market_code=symbols, variety="all")
    return df


@export_as_api
def get_share_transformation(predecessor=None, market="cn"):
    """
    获取转股信息
    :param predecessor: 标的名称,格式如[‘600000.SH，600004.SH’],变更前或变更后的标的名称都可以
    :param market:  (Default value = "cn")
    :return pd.DataFrame
    """
    if predecessor:
        predecessor = ensure_list_of_string(predecessor)
    df, code, msg = gid.get_code_change()
    if not gid.is_success_code(code):
        raise ValueError("get_code_change  fail.{}{}".format(code, msg))
    df.columns = ["predecessor", "effective_date", "current_code", "successor"]
    df["share_conversion_ratio"] = 1.0
    df["predecessor_delisted"] = True
    df["discretionary_execution"] = False
    df["predecessor_delisted_date"] = pd.to_datetime(df["effective_date"])
    df["effective_date"] = pd.to_datetime(df["effective_date"])
    df["event"] = "code_change"
    df = df[["predecessor", "successor", "effective_date", "current_code", "share_conversion_ratio",
             "predecessor_delisted", "discretionary_execution", "predecessor_delisted_date", "event"]]
    if predecessor:
        df = df[df["predecessor"].isin(predecessor)]
    return df.sort_values("predecessor").reset_index(drop=True)


@export_as_api(namespace="econ")
def get_reserve_ratio(reserve_type="all", start_date=None, end_date=None, market="cn"):
    """获取存款准备金率

    :param reserve_type: 存款准备金详细类别，默认为'all'，目前仅支持'all'、'major'、'other'类别的查询
    :param start_date: 开始查找时间，如'20180501'，默认为上一年的当天
    :param end_date: 截止查找时间，如'20180501'，默认为当天
    :param market:  (Default value = "cn")
    :return: pd.DataFrame

    """
    check_items_in_container(reserve_type, ["all", "major", "other"], "reserve_type")
    start_date, end_date = ensure_date_range(start_date, end_date, delta=relativedelta(years=1))
    start_time = str(start_date)
    end_time = str(end_date)
    ret, code, msg = gid.get_reserve_ratio(reserve_type, start_time, end_time)
    return ret


__test__ = {"all_instruments (line 23)": all_instruments.__doc__}

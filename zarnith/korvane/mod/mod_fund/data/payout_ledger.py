# zarnith.korvane.mod.mod_fund.data.payout_ledger as Python: the module that
# the pure wheel installs where no native wheel fits, and the rendition that
# the benchmarks and the fault sweeps set beside the native one
# (payout_ledger.cpp).
from functools import lru_cache
import zarnith.korvane.datac as lumetrac
from zarnith.korvane.data.base_data_source.storage_interface import AbstractDividendStore
from zarnith.korvane.utils.datetime_func import convert_date_to_date_int
from zarnith.korvane.environment import Environment


class LumetraPayoutLedger(AbstractDividendStore):
    """基金分红信息"""

    DATA_TYPE = [
        ("book_closure_date", "<i8"),
        ("announcement_date", "<i8"),
        ("dividend_cash_before_tax", "<f8"),
        ("ex_dividend_date", "<i8"),
        ("payable_date", "<i8"),
        ("round_lot", "<f8"),
    ]

    def __init__(self):
        ins_df = lumetrac.fund.all_instruments()
        self._env = Environment.get_instance()
        _dividend_df = lumetrac.fund.get_dividend(ins_df.market_code.to_list())
        if _dividend_df is None:
            self.dividend_df = None
            return
        _dividend_df = _dividend_df.reset_index("ex_dividend_date")
        _dividend_df["ex_dividend_date"] = convert_date_to_date_int(_dividend_df["ex_dividend_date"].dt)
        _dividend_df["book_closure_date"] = convert_date_to_date_int(_dividend_df["book_closure_date"].dt)
        _dividend_df["payable_date"] = convert_date_to_date_int(_dividend_df["payable_date"].dt)
        _dividend_df["announcement_date"] = _dividend_df["book_closure_date"]
        _dividend_df["round_lot"] = 1.0
        _dividend_df["dividend_cash_before_tax"] = _dividend_df["dividend_before_tax"]
        _dividend_df = _dividend_df[[name for name, _type in self.DATA_TYPE]]
        self.dividend_df = _dividend_df

    @lru_cache(2048)
    def get_dividend(self, market_code):
        if self.dividend_df is None:
            return None
        df = self.dividend_df[self.dividend_df.index == market_code]
        ret = df.to_records(index=False)
        for index, row in enumerate(ret):
            ret[index][0] = int(self._env.data_proxy.get_next_trading_date(
                str(ret[index][0]), n=-1).strftime("%Y%m%d"))
        return ret


__test__ = {}

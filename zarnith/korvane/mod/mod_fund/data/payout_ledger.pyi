# Types of zarnith.korvane.mod.mod_fund.data.payout_ledger (a compiled module).
import functools
from typing import Any, Protocol, TypeAlias, overload

import numpy as np
import pandas as pd
from zarnith.korvane.data.base_data_source.storage_interface import AbstractDividendStore
from zarnith.korvane.environment import Environment

__test__: dict[str, str]

_Records: TypeAlias = np.recarray[Any, np.dtype[np.record]]

class _BoundGetDividend(Protocol):
    def __call__(self, market_code: str) -> _Records | None: ...

# LumetraPayoutLedger.get_dividend: functools' LRU cache wrapper of the method,
# one cache of 2048 entries shared by every store; binds to a store like a method.
class _GetDividend(Protocol):
    def __call__(self, self_: LumetraPayoutLedger, market_code: str, /) -> _Records | None: ...
    def cache_info(self) -> functools._CacheInfo: ...
    def cache_clear(self) -> None: ...
    @overload
    def __get__(self, instance: None, owner: type[LumetraPayoutLedger], /) -> _GetDividend: ...
    @overload
    def __get__(self, instance: LumetraPayoutLedger, owner: type[LumetraPayoutLedger] | None = None, /) -> _BoundGetDividend: ...

class LumetraPayoutLedger(AbstractDividendStore):
    # (field name, NumPy type code) of the records that get_dividend returns;
    # read through the instance, so a subclass may choose other columns.
    DATA_TYPE: list[tuple[str, str]]
    # The DATA_TYPE columns indexed by fund code, or None when no fund has a dividend.
    dividend_df: pd.DataFrame | None
    _env: Environment
    def __init__(self) -> None: ...
    # None when the store holds no table; otherwise the fund's records (possibly
    # none), the book-closure date moved to the trading day before it.
    get_dividend: _GetDividend

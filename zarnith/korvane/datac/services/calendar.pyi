# Types of zarnith.korvane.datac.services.calendar (a compiled module).
#
# get_trading_dates, get_previous_trading_date and get_next_trading_date are
# published through the data client's decorators: the module attribute is the
# decorators' wrapper, called with the parameters below.  The wrapper also takes
# the retired keyword `country` in place of `market` (with a DeprecationWarning);
# it is left out here so that a type checker points it out.
import datetime
from typing import Any, Iterable, Literal, TypeAlias, TypeVar, overload

import numpy as np

# What the data client's ensure_date_str accepts: a date or date-time (pandas
# Timestamps included), a NumPy datetime64, "YYYY-MM-DD" or "YYYYMMDD" text, or
# a YYYYMMDD integer.
_DateLike: TypeAlias = str | int | datetime.date | np.datetime64 | np.integer[Any]

_Dates = TypeVar("_Dates", bound=Iterable[int])

__test__: dict[str, str]

@overload
def _map_expect_type(ty: Literal["int"], fmt: object, dates: _Dates) -> _Dates: ...
@overload
def _map_expect_type(ty: Literal["datetime"], fmt: object, dates: Iterable[int]) -> list[datetime.datetime]: ...
@overload
def _map_expect_type(ty: Literal["date"], fmt: object, dates: Iterable[int]) -> list[datetime.date]: ...
@overload
def _map_expect_type(ty: Literal["str"], fmt: str, dates: Iterable[int]) -> list[str]: ...
@overload
def _map_expect_type(
    ty: str, fmt: str | None, dates: _Dates
) -> _Dates | list[datetime.datetime] | list[datetime.date] | list[str]: ...
@overload
def get_trading_dates_in_type(
    start_date: _DateLike,
    end_date: _DateLike,
    expect_type: Literal["datetime"] = "datetime",
    fmt: str | None = None,
    market: str = "cn",
) -> list[datetime.datetime] | None: ...
@overload
def get_trading_dates_in_type(
    start_date: _DateLike, end_date: _DateLike, expect_type: Literal["int"], fmt: str | None = None, market: str = "cn"
) -> list[int] | None: ...
@overload
def get_trading_dates_in_type(
    start_date: _DateLike, end_date: _DateLike, expect_type: Literal["date"], fmt: str | None = None, market: str = "cn"
) -> list[datetime.date] | None: ...
@overload
def get_trading_dates_in_type(
    start_date: _DateLike, end_date: _DateLike, expect_type: Literal["str"], fmt: str, market: str = "cn"
) -> list[str] | None: ...
@overload
def get_trading_dates_in_type(
    start_date: _DateLike, end_date: _DateLike, expect_type: str, fmt: str | None = None, market: str = "cn"
) -> list[datetime.datetime] | list[int] | list[datetime.date] | list[str] | None: ...

# A false end_date (None, "", 0) means 31 December of the current year.
# None: the gateway has no calendar data for the range.
def get_trading_dates(start_date: _DateLike, end_date: _DateLike | None, market: str = "cn") -> list[datetime.date] | None: ...

# n: which trading day before (after) date, 1 for the nearest; below 1 raises ValueError.
def get_previous_trading_date(date: _DateLike, n: int = 1, market: str = "cn") -> datetime.date | None: ...
def get_next_trading_date(date: _DateLike, n: int = 1, market: str = "cn") -> datetime.date | None: ...

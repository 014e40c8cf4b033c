# Types of zarnith.korvane.datac.services.basic (a compiled module).
#
# instruments is published through the data client's decorators: the module
# attribute is the decorators' wrapper, called with the parameters below.  The
# wrapper also takes the retired keyword `country` in place of `market` (with a
# DeprecationWarning); it is left out here so that a type checker points it out.
import datetime
from typing import Any, Literal, TypeAlias

import numpy as np
import pandas as pd

# What the data client's date validators accept.
_DateLike: TypeAlias = str | int | datetime.date | np.datetime64 | np.integer[Any]
# One code, or several as a list, tuple or Series of codes.
_Codes: TypeAlias = str | list[str] | tuple[str, ...] | pd.Series

__test__: dict[str, str]

# The gateway's instrument table for type_ ("all", "stock", "fund", "index");
# date, market and any further keywords have no effect.
def all_instruments(type_: str = "all", date: _DateLike | None = None, market: str = "cn", **kwargs: Any) -> pd.DataFrame: ...

# The instrument table of the given codes.
def instruments(market_code: _Codes, market: str = "cn") -> pd.DataFrame: ...

# Code changes, sorted by predecessor; a false predecessor (None, "", []) means all.
def get_share_transformation(predecessor: _Codes | None = None, market: str = "cn") -> pd.DataFrame: ...

# Deposit reserve ratio changes; the range defaults to the year up to today.
def get_reserve_ratio(
    reserve_type: Literal["all", "major", "other"] = "all",
    start_date: _DateLike | None = None,
    end_date: _DateLike | None = None,
    market: str = "cn",
) -> pd.DataFrame: ...

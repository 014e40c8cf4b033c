"""Data proxy of the engine: trading dates and daily bars from the
embedded calendar and bar sample."""

import functools

import numpy as np

from zarnith import _calendar, _store
from zarnith.korvane.datac.utils import int8_to_date
from zarnith.korvane.datac.validators import ensure_date_int
from zarnith.korvane.model.bar import BarObject

BAR_FIELDS = ("date", "open", "high", "low", "close", "volume", "total_turnover",
              "prev_close", "prev_settlement", "high_limited", "low_limited")
_BAR_DTYPE = np.dtype([("date", "<i8")] + [(name, "<f8") for name in BAR_FIELDS[1:]])


@functools.lru_cache(maxsize=None)
def _daily_bars():
    """The bar table as market_code -> rows of _BAR_DTYPE in date order, and
    market_code -> (YYYYMMDD -> the row's prices, BAR_FIELDS[1:], as floats)."""
    df = _store.table("daily_bars.csv")
    rows = np.zeros(len(df), dtype=_BAR_DTYPE)
    rows["date"] = df["date"].str.replace("-", "").astype("int64")
    for name in BAR_FIELDS[1:]:
        rows[name] = df[name].astype("float64")
    codes = df["market_code"].to_numpy(dtype=object)
    order = np.lexsort((rows["date"], codes.astype(str)))   # by code, then date
    rows, codes = rows[order], codes[order]
    starts = np.flatnonzero(np.r_[True, codes[1:] != codes[:-1]])
    by_code = {codes[a]: rows[a:b] for a, b in zip(starts, np.r_[starts[1:], len(rows)])}
    prices = {}
    for code, bars in by_code.items():
        values = np.column_stack([bars[name] for name in BAR_FIELDS[1:]]).tolist()
        prices[code] = dict(zip(bars["date"].tolist(), values))
    return by_code, prices


_store.on_replace(_daily_bars.cache_clear)


def _check_daily(frequency):
    if frequency != "1d":
        raise ValueError(f"only daily bars ('1d') are available, got frequency {frequency!r}")


class DataProxy:
    """Trading dates and daily bars for the engine."""

    def get_next_trading_date(self, date, n=1):
        """The ``n``-th trading day after ``date`` (``n`` > 0), or the
        ``-n``-th trading day before it (``n`` < 0), as a ``datetime.date``.

        ``date`` is any date the validators take ("YYYYMMDD" text included)
        and need not be a trading day.  Raises ValueError for ``n`` == 0 and
        outside the calendar's coverage.
        """
        return int8_to_date(_calendar.shift(ensure_date_int(date), n))

    def get_bar(self, market_code, dt, frequency="1d"):
        """The daily bar of ``market_code`` on the date of ``dt``, or None."""
        _check_daily(frequency)
        date = ensure_date_int(dt)
        values = _daily_bars()[1].get(market_code, {}).get(date)
        if values is None:
            return None
        return BarObject(market_code, int8_to_date(date), *values)

    def history_bars(self, market_code, bar_count, frequency="1d", fields=None, dt=None):
        """The last ``bar_count`` daily bars of ``market_code`` up to the date
        of ``dt`` (the whole sample when None), oldest first.

        A structured array with the fields of ``BAR_FIELDS`` (``date`` a
        YYYYMMDD int), or those listed in ``fields``; a plain array when
        ``fields`` is one field name.  Empty for an unknown code.
        """
        _check_daily(frequency)
        bars = _daily_bars()[0].get(market_code, np.zeros(0, dtype=_BAR_DTYPE))
        if dt is not None:
            bars = bars[bars["date"] <= ensure_date_int(dt)]
        bars = bars[max(len(bars) - int(bar_count), 0):]
        if fields is None:
            return bars.copy()
        if isinstance(fields, str):
            return bars[fields].copy()
        return bars[list(fields)].copy()

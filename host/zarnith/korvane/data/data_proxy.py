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
    """The bar sample as market_code -> rows of _BAR_DTYPE in date order,
    and (market_code, YYYYMMDD) -> row."""
    df = _store.table("daily_bars.csv")
    rows = np.zeros(len(df), dtype=_BAR_DTYPE)
    rows["date"] = df["date"].str.replace("-", "").astype("int64")
    for name in BAR_FIELDS[1:]:
        rows[name] = df[name].astype("float64")
    by_code = {code: np.sort(rows[(df["market_code"] == code).to_numpy()], order="date")
               for code in df["market_code"].unique()}
    by_key = {(code, int(row["date"])): row for code, bars in by_code.items() for row in bars}
    return by_code, by_key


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
        row = _daily_bars()[1].get((market_code, ensure_date_int(dt)))
        if row is None:
            return None
        values = [float(row[name]) for name in BAR_FIELDS[1:]]
        return BarObject(market_code, int8_to_date(int(row["date"])), *values)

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

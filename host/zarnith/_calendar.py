"""Trading-day arithmetic over the embedded A-share calendar.

Dates are YYYYMMDD integers throughout; searches are binary searches on the
sorted day array of :func:`zarnith._store.trading_calendar`.
"""

import datetime
import re

import numpy as np

from zarnith import _store

_DATE_TEXT = re.compile(r"(\d{4})-(\d{2})-(\d{2})|(\d{4})(\d{2})(\d{2})")


def parse_date_int(value):
    """YYYYMMDD int of a "YYYY-MM-DD" / "YYYYMMDD" text or a YYYYMMDD int;
    None when ``value`` is neither or names no real day."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        value = str(int(value))
    if not isinstance(value, str):
        return None
    match = _DATE_TEXT.fullmatch(value.strip())
    if match is None:
        return None
    year, month, day = (int(part) for part in match.groups() if part is not None)
    try:
        datetime.date(year, month, day)
    except ValueError:
        return None
    return year * 10000 + month * 100 + day


def coverage():
    """First and last calendar day (YYYYMMDD) that the calendar speaks for."""
    _, first, last = _store.trading_calendar()
    return first, last


def days_between(start, end):
    """``(trade_days, before, after)`` for the YYYYMMDD bounds ``start`` and
    ``end``: the trading days in [start, end], those before ``start`` (most
    recent first) and those after ``end`` (ascending); fresh int64 arrays."""
    days = _store.trading_calendar()[0]
    lo = int(np.searchsorted(days, start, side="left"))
    hi = int(np.searchsorted(days, end, side="right"))
    return days[lo:max(lo, hi)].copy(), days[:lo][::-1].copy(), days[hi:].copy()


def shift(date, n):
    """The ``n``-th trading day after the YYYYMMDD ``date`` (``n`` > 0) or
    the ``-n``-th before it (``n`` < 0).

    Raises ValueError for ``n`` == 0 and when ``date`` or the answer lies
    outside the calendar's coverage.
    """
    if n == 0:
        raise ValueError("n must be a non-zero number of trading days, got 0")
    days, first, last = _store.trading_calendar()
    if not first <= date <= last:
        raise ValueError(f"date {date} is outside the trading calendar ({first}-{last})")
    if n > 0:
        position = int(np.searchsorted(days, date, side="right")) + n - 1
    else:
        position = int(np.searchsorted(days, date, side="left")) + n
    if not 0 <= position < len(days):
        raise ValueError(f"{n} trading days from {date} is outside the trading calendar ({first}-{last})")
    return int(days[position])

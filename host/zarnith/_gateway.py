"""The data gateway ``zarnith.gid``, answering from the embedded tables.

Every request returns a triple ``(data, code, msg)``.  ``code`` is one of
``SUCCESS``, ``BAD_REQUEST`` (an argument the gateway cannot use) or
``NO_DATA`` (a valid request that the embedded data cannot answer); only
``SUCCESS`` passes :meth:`Gateway.is_success_code`.  Tables are fresh copies:
a caller may change them in place.
"""

import pandas as pd

from zarnith import _calendar, _store

SUCCESS = 0
BAD_REQUEST = 1
NO_DATA = 2

# Shanghai and Shenzhen close on the same days and share one calendar.
CALENDAR_MARKETS = ("SH", "SZ")
INSTRUMENT_TYPES = ("stock", "fund", "index")
RESERVE_TYPES = ("all", "major", "other")


def _as_list(value):
    return [value] if isinstance(value, str) else list(value)


class Gateway:
    """Request front of the stand-in data service."""

    def is_success_code(self, code):
        """True when ``code`` reports a successful request."""
        return code == SUCCESS

    def trade_calendar(self, market=("SZ",), start_time=None, end_time=None):
        """Trading days of the A-share calendar around [start_time, end_time].

        ``market`` is an exchange code or a list of them ("SH", "SZ");
        ``start_time`` and ``end_time`` are "YYYY-MM-DD" or "YYYYMMDD" texts
        (or YYYYMMDD ints).  Data is a dict of int64 YYYYMMDD arrays:

        * "trade_days": the trading days from start to end, both included
          (empty when start is after end);
        * "last_trade_days": every covered trading day before start, most
          recent first;
        * "next_trade_days": every covered trading day after end, ascending.

        Data is None, with ``BAD_REQUEST``, for an unknown market or a date
        that does not parse, and, with ``NO_DATA``, when the range lies wholly
        outside the calendar's coverage (end before its first day or start
        after its last).  A range that overlaps the coverage is answered for
        the covered part, so the lists may be empty at either edge.
        """
        markets = _as_list(market)
        if not markets or any(m not in CALENDAR_MARKETS for m in markets):
            return None, BAD_REQUEST, f"unknown market: {market!r}"
        start, end = _calendar.parse_date_int(start_time), _calendar.parse_date_int(end_time)
        if start is None or end is None:
            return None, BAD_REQUEST, f"bad date range: {start_time!r} - {end_time!r}"
        first, last = _calendar.coverage()
        if end < first or start > last:
            return None, NO_DATA, f"no trading calendar outside {first}-{last}"
        trade_days, before, after = _calendar.days_between(start, end)
        data = {"trade_days": trade_days, "last_trade_days": before, "next_trade_days": after}
        return data, SUCCESS, "success"

    def get_instruments(self, variety="all", market_code=None):
        """Instrument table, one row per instrument.

        ``variety`` is "all" or one of "stock", "fund", "index";
        ``market_code`` a code or a list/tuple of codes to keep (None keeps
        all; unknown codes are skipped).  An unknown ``variety`` gives an
        empty table with ``BAD_REQUEST``.
        """
        df = _store.table("instruments.csv")
        if variety != "all" and variety not in INSTRUMENT_TYPES:
            return df.iloc[:0].copy(), BAD_REQUEST, f"unknown variety: {variety!r}"
        mask = pd.Series(True, index=df.index)
        if variety != "all":
            mask &= df["type"] == variety
        if market_code is not None:
            mask &= df["market_code"].isin(_as_list(market_code))
        return df[mask].reset_index(drop=True), SUCCESS, "success"

    def get_code_change(self):
        """Code changes: code before, effective date text, current code, code after."""
        return _store.table("code_changes.csv").copy(), SUCCESS, "success"

    def get_reserve_ratio(self, reserve_type, start, end):
        """Deposit reserve ratio changes effective from ``start`` to ``end``.

        ``reserve_type`` is "all", "major" (large institutions) or "other"
        (small and medium ones); ``start`` and ``end`` are date texts as the
        calendar takes them.  Columns: reserve_type, info_date (blank when
        not recorded), effective_date (datetime64), ratio_floor and
        ratio_ceiling (percent).  Bad arguments give an empty table with
        ``BAD_REQUEST``.
        """
        df = _store.table("reserve_ratios.csv", date_columns=("effective_date",))
        df = df.astype({"ratio_floor": "float64", "ratio_ceiling": "float64"})
        first, last = _calendar.parse_date_int(start), _calendar.parse_date_int(end)
        if reserve_type not in RESERVE_TYPES or first is None or last is None:
            return df.iloc[:0], BAD_REQUEST, f"bad request: {reserve_type!r}, {start!r}, {end!r}"
        day = df["effective_date"].dt
        effective = day.year * 10000 + day.month * 100 + day.day
        mask = (effective >= first) & (effective <= last)
        if reserve_type != "all":
            mask &= df["reserve_type"] == reserve_type
        return df[mask].reset_index(drop=True), SUCCESS, "success"

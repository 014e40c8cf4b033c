"""Argument validators of the data client.

Dates are accepted as ``datetime.date``, ``datetime.datetime``,
``pandas.Timestamp``, ``numpy.datetime64``, "YYYY-MM-DD" or "YYYYMMDD"
text and YYYYMMDD integers; anything else raises ValueError naming it.
"""

import datetime

import numpy as np
import pandas as pd
from dateutil.relativedelta import relativedelta

from zarnith._calendar import parse_date_int
from zarnith.korvane.datac.utils import int8_to_date


def _to_date(value):
    if isinstance(value, datetime.datetime):  # pandas.Timestamp included
        if pd.isna(value):
            raise ValueError(f"invalid date: {value!r}")
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError(f"invalid date: {value!r}")
        return pd.Timestamp(value).date()
    day = parse_date_int(value)
    if day is None:
        raise ValueError(f"invalid date: {value!r}")
    return int8_to_date(day)


def ensure_date_str(value):
    """The date ``value`` as "YYYY-MM-DD" text."""
    return _to_date(value).strftime("%Y-%m-%d")


def ensure_date_int(value):
    """The date ``value`` as a YYYYMMDD integer."""
    day = _to_date(value)
    return day.year * 10000 + day.month * 100 + day.day


def ensure_date_range(start, end, delta=relativedelta(months=3)):
    """``(start, end)`` as two ``datetime.date`` values.

    A missing (None) ``end`` is today; a missing ``start`` is ``end`` minus
    ``delta`` (a ``relativedelta`` or ``timedelta``).  Raises ValueError when
    a date is invalid or start falls after end.
    """
    end = datetime.date.today() if end is None else _to_date(end)
    start = end - delta if start is None else _to_date(start)
    if start > end:
        raise ValueError(f"start date {start} is after end date {end}")
    return start, end


def _label(name):
    return name if name else "value"


def ensure_string(value, name=None):
    """``value`` itself when it is a str; TypeError naming ``name`` otherwise."""
    if not isinstance(value, str):
        raise TypeError(f"{_label(name)}: expected a string, got {value!r}")
    return value


def ensure_string_in(value, allowed, name=None):
    """``value`` when it is one of the strings in ``allowed``; else raises."""
    ensure_string(value, name)
    if value not in allowed:
        raise ValueError(f"{_label(name)}: {value!r} is not one of {list(allowed)}")
    return value


def ensure_list_of_string(value, name=None):
    """A list of strings from a str, or a list, tuple or Series of str."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple, pd.Series)):
        items = list(value)
        bad = [item for item in items if not isinstance(item, str)]
        if not bad:
            return items
        raise TypeError(f"{_label(name)}: expected strings, got {bad[0]!r} in {value!r}")
    raise TypeError(f"{_label(name)}: expected a string or a list of strings, got {value!r}")


def check_items_in_container(value, allowed, name):
    """Raise ValueError unless ``value`` (a str or a list of str) is made of
    items in ``allowed``; returns ``value``."""
    items = list(value) if isinstance(value, (list, tuple)) else [value]
    for item in items:
        if not isinstance(item, str) or item not in allowed:
            raise ValueError(f"{name}: {item!r} is not one of {list(allowed)}")
    return value

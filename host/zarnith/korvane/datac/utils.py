"""Date helpers of the data client."""

import datetime
import operator


def _split(value):
    value = operator.index(value)
    return value // 10000, value // 100 % 100, value % 100


def int8_to_date(value):
    """The ``datetime.date`` of a YYYYMMDD integer (20240102 -> 2024-01-02)."""
    return datetime.date(*_split(value))


def int_to_datetime(value):
    """Midnight, as a naive ``datetime.datetime``, of a YYYYMMDD integer."""
    return datetime.datetime(*_split(value))

"""Tick of the engine."""

import math


def _raw_field(key, default=math.nan):
    return property(lambda self: self._raw_tick.get(key, default), doc=f"the raw tick's {key!r}")


class TickObject:
    """A tick of ``instrument`` built from ``raw_tick``, a mapping of the
    quote's fields ("datetime", "last", "volume", ...).

    ``instrument`` is an instrument object with a ``market_code`` or the code
    itself.  Fields missing from the raw tick read as NaN (``datetime`` as
    None).  The initialiser only stores its arguments.
    """

    def __init__(self, instrument, raw_tick):
        self._instrument = instrument
        self._raw_tick = raw_tick

    @property
    def instrument(self):
        return self._instrument

    @property
    def market_code(self):
        if isinstance(self._instrument, str):
            return self._instrument
        return self._instrument.market_code

    datetime = _raw_field("datetime", None)
    last = _raw_field("last")
    open = _raw_field("open")
    high = _raw_field("high")
    low = _raw_field("low")
    volume = _raw_field("volume")
    total_turnover = _raw_field("total_turnover")
    open_interest = _raw_field("open_interest")
    open_price = _raw_field("open")
    prev_close = _raw_field("prev_close")
    prev_settlement = _raw_field("prev_settlement")
    high_limited = _raw_field("high_limited")
    low_limited = _raw_field("low_limited")

    def __repr__(self):
        return f"TickObject({self.market_code!r}, {self.datetime}, last={self.last})"

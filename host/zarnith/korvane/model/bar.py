"""Daily bar of the engine."""


class BarObject:
    """One daily bar of an instrument.

    Prices are floats; ``date`` is a ``datetime.date``.  ``open_price`` is
    the name the engine's ticks read the opening price under.
    """

    def __init__(self, market_code, date, open, high, low, close, volume, total_turnover,
                 prev_close, prev_settlement, high_limited, low_limited):
        self.market_code = market_code
        self.date = date
        self.open = open
        self.high = high
        self.low = low
        self.close = close
        self.volume = volume
        self.total_turnover = total_turnover
        self.prev_close = prev_close
        self.prev_settlement = prev_settlement
        self.high_limited = high_limited
        self.low_limited = low_limited

    @property
    def open_price(self):
        return self.open

    def __repr__(self):
        return f"BarObject({self.market_code!r}, {self.date}, close={self.close})"

# zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as Python:
# the module that the pure wheel installs where no native wheel fits, and the
# rendition that the benchmarks and the hostile fuzz set beside the native one
# (deferred_quote.cpp).
import datetime

from zarnith.korvane.environment import Environment
from zarnith.korvane.model.tick import TickObject


class DeferredQuote(TickObject):
    def __init__(self, instrument, raw_tick, trading_date):
        super(DeferredQuote, self).__init__(instrument, raw_tick)
        self._trading_date = trading_date
        self.__bar = None

    # The bar is asked for on the first read of a price and kept once found;
    # a missing bar (None) is asked for again on the next read.
    @property
    def _bar(self):
        if self.__bar is None:
            dt = datetime.datetime.combine(self._trading_date, datetime.time(23, 59, 59))
            self.__bar = Environment.get_instance().data_proxy.get_bar(self.market_code, dt, frequency="1d")
        return self.__bar

    @property
    def open_price(self):
        return self._bar.open_price

    @property
    def prev_close(self):
        return self._bar.prev_close

    @property
    def prev_settlement(self):
        return self._bar.prev_settlement

    @property
    def high_limited(self):
        return self._bar.high_limited

    @property
    def low_limited(self):
        return self._bar.low_limited


__test__ = {}

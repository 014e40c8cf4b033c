# Types of zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote (a compiled module).
import datetime
from typing import Any, Protocol

from zarnith.korvane.model.tick import TickObject

__test__: dict[str, str]

# What the tick reads of the engine's daily bar; the prices are the bar's own values.
class _DailyBar(Protocol):
    @property
    def open_price(self) -> Any: ...
    @property
    def prev_close(self) -> Any: ...
    @property
    def prev_settlement(self) -> Any: ...
    @property
    def high_limited(self) -> Any: ...
    @property
    def low_limited(self) -> Any: ...

class DeferredQuote(TickObject):
    _trading_date: datetime.date
    # instrument and raw_tick go to TickObject unchanged.
    def __init__(self, instrument: Any, raw_tick: Any, trading_date: datetime.date) -> None: ...
    # The daily bar of the trading day, asked for on the first read and kept once
    # found; None while the engine has none.
    @property
    def _bar(self) -> _DailyBar | None: ...
    # The bar's prices; AttributeError while there is no bar.
    @property
    def open_price(self) -> Any: ...
    @property
    def prev_close(self) -> Any: ...
    @property
    def prev_settlement(self) -> Any: ...
    @property
    def high_limited(self) -> Any: ...
    @property
    def low_limited(self) -> Any: ...

"""Base strategy and research API."""

from zarnith.korvane.environment import Environment


def history_bars(market_code, bar_count, frequency="1d", fields=None, dt=None):
    """The last ``bar_count`` bars of ``market_code`` up to ``dt``, from the
    current environment's data proxy (see ``DataProxy.history_bars``)."""
    return Environment.get_instance().data_proxy.history_bars(
        market_code, bar_count, frequency=frequency, fields=fields, dt=dt)

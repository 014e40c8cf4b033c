"""Interfaces of the engine's data stores."""

import abc


class AbstractDividendStore(abc.ABC):
    """Store of dividend events, queried per instrument."""

    @abc.abstractmethod
    def get_dividend(self, market_code):
        """Dividend events of ``market_code`` as a NumPy record array, or None."""

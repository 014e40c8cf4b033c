"""The engine's environment: what the running session reaches data through."""

from zarnith.korvane.data.data_proxy import DataProxy


class Environment:
    """The current engine environment.

    Constructing one installs it as the current environment; without one,
    :meth:`get_instance` creates a default environment over the embedded
    data.
    """

    _instance = None

    def __init__(self, data_proxy=None):
        self.data_proxy = DataProxy() if data_proxy is None else data_proxy
        Environment._instance = self

    @staticmethod
    def get_instance():
        """The current environment, created on first use when none is installed."""
        if Environment._instance is None:
            Environment()
        return Environment._instance

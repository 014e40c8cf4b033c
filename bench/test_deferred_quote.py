"""The lazily-filled tick: construction, the first price read (the bar
lookup) and price reads on a resolved tick, the hot path of a back-test.

The data proxy is a fake that hands back one host bar at once, so the lookup
groups measure the tick and not the host's bar store.  Memory: the size of a
resolved tick and its ``__dict__``, and what a batch of ticks allocates.
"""
import datetime
import importlib
import sys
import tracemalloc

import pytest

from zarnith.korvane.model.bar import BarObject

IMPLS = ("native", "python", "cython", "floor")
MODULES = {
    "native": "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
    "python": "deferred_quote_peer",
    "cython": "deferred_quote_peer_cy",
    "floor": "deferred_quote_floor",
}
CODE = "000001.SZ"
DAY = datetime.date(2024, 2, 1)
BAR = BarObject(CODE, DAY, 9.78, 9.85, 9.64, 9.69, 27491000.0, 267762340.0, 9.76, 9.76, 10.74, 8.78)


class _Proxy:
    def get_bar(self, market_code, dt, frequency="1d"):
        return BAR


class _Environment:
    instance = None

    def __init__(self):
        self.data_proxy = _Proxy()

    @staticmethod
    def get_instance():
        return _Environment.instance


_Environment.instance = _Environment()


@pytest.fixture(params=IMPLS)
def impl(request, monkeypatch):
    module = importlib.import_module(MODULES[request.param])
    monkeypatch.setattr(module, "Environment", _Environment)
    return module


def resolved(module):
    tick = module.DeferredQuote(CODE, {}, DAY)
    assert tick.prev_close == BAR.prev_close
    return tick


def repeated(statement, times=100):
    """A function running ``statement`` five times on each of ``times`` passes:
    the figures are for 500 operations, with little loop cost around each."""
    namespace = {}
    exec(f"def run(t, D, raw, day):\n    for _ in range({times}):\n        " + "; ".join([statement] * 5),
         namespace)
    return namespace["run"]


@pytest.mark.parametrize("name", ["prev_close", "open_price", "_bar"])
def test_read_resolved(benchmark, impl, name):
    benchmark.group = f"deferred_quote: {name} on a resolved tick (x500)"
    tick = resolved(impl)
    benchmark(repeated(f"t.{name}"), tick, None, None, None)
    assert getattr(tick, name) is getattr(BAR, name, BAR)


def test_construction(benchmark, impl):
    benchmark.group = "deferred_quote: construction (x500)"
    benchmark(repeated("D('000001.SZ', raw, day)"), None, impl.DeferredQuote, {"last": 9.7}, DAY)


def test_first_read(benchmark, impl):
    benchmark.group = "deferred_quote: construction and first prev_close read (x500)"
    benchmark(repeated("D('000001.SZ', raw, day).prev_close"), None, impl.DeferredQuote, {"last": 9.7}, DAY)
    assert impl.DeferredQuote(CODE, {}, DAY).prev_close == BAR.prev_close


def tick_size(tick):
    return sys.getsizeof(tick) + sys.getsizeof(tick.__dict__)


def batch_allocation(module, n=2000):
    cls = module.DeferredQuote
    raw = {}
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        ticks = [cls(CODE, raw, DAY) for _ in range(n)]
        for t in ticks:
            t.prev_close
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return (after - before) / n


def test_memory(monkeypatch, capsys):
    sizes = {}
    for name in IMPLS:
        module = importlib.import_module(MODULES[name])
        monkeypatch.setattr(module, "Environment", _Environment)
        batch_allocation(module)  # the first batch settles the shared dict keys and one-time caches
        sizes[name] = (tick_size(resolved(module)), batch_allocation(module))
    with capsys.disabled():
        print("\ndeferred_quote: bytes per resolved tick (getsizeof tick + __dict__, tracemalloc per tick)")
        for name, (size, allocated) in sizes.items():
            print(f"    {name:<10} {size:6d}   {allocated:8.1f}")
    assert sizes["native"][0] <= sizes["python"][0]
    assert sizes["native"][1] <= sizes["python"][1]

"""The lazily-filled tick: construction, the first price read (the bar
lookup), price reads on a resolved tick (the hot path of a back-test), and
the bytes a tick costs.

The data proxy is a fake that hands back one host bar at once, so the lookup
measures the tick and not the host's bar store."""
import datetime
import gc
import importlib
import sys
import tracemalloc

from harness import Operation, Saved, loop, loop_later
from zarnith.korvane.model.bar import BarObject

NAMES = {
    "native": "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
    "cython": "deferred_quote_peer_cy",
    "python": "deferred_quote_peer",
    "floor": "deferred_quote_floor",
}
MODULES = {name: importlib.import_module(module) for name, module in NAMES.items()}
CODE = "000001.SZ"
DAY = datetime.date(2024, 2, 1)
BAR = BarObject(CODE, DAY, 9.78, 9.85, 9.64, 9.69, 27491000.0, 267762340.0, 9.76, 9.76, 10.74, 8.78)
RAW = {"last": 9.7}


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
SAVED = Saved(MODULES.values(), Environment=_Environment)
enter, leave = SAVED.enter, SAVED.leave


def resolved(module):
    tick = module.DeferredQuote(CODE, RAW, DAY)
    assert tick.prev_close is BAR.prev_close
    return tick


def check_reads():
    for name, m in MODULES.items():
        tick = resolved(m)
        for attribute in ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited"):
            assert getattr(tick, attribute) is getattr(BAR, attribute), (name, attribute)
        assert tick._bar is BAR, name


def operations(quick):
    for name in ("prev_close", "open_price", "_bar"):
        samplers = {flavor: loop_later(f"t.{name}", lambda m=m: {"t": resolved(m)}) for flavor, m in MODULES.items()}
        yield Operation(f"tick_{name}", f"{name} on a resolved tick", "call", samplers, floor_same_work=True,
                        enter=enter, leave=leave, check=check_reads)
    yield Operation("tick_construct", "DeferredQuote(code, raw, day)", "call",
                    {flavor: loop("D(c, raw, day)", D=m.DeferredQuote, c=CODE, raw=RAW, day=DAY)
                     for flavor, m in MODULES.items()},
                    floor_same_work=True, enter=enter, leave=leave, check=check_reads)
    yield Operation("tick_first_read", "DeferredQuote(code, raw, day).prev_close (the bar lookup)", "call",
                    {flavor: loop("D(c, raw, day).prev_close", D=m.DeferredQuote, c=CODE, raw=RAW, day=DAY)
                     for flavor, m in MODULES.items()},
                    floor_same_work=True, enter=enter, leave=leave, check=check_reads)


def scaling(quick):
    return iter(())


def bytes_per_tick(count):
    """Traced bytes per tick of ``count`` ticks, constructed and then resolved,
    for every flavor (one flavor's ticks alive at a time)."""
    enter()
    try:
        result = {}
        for flavor, m in MODULES.items():
            cls = m.DeferredQuote
            [cls(CODE, RAW, DAY).prev_close for _ in range(1000)]   # shared keys and one-time caches settle
            gc.collect()
            tracemalloc.start()
            try:
                before = tracemalloc.get_traced_memory()[0]
                ticks = [cls(CODE, RAW, DAY) for _ in range(count)]
                built = tracemalloc.get_traced_memory()[0]
                for t in ticks:
                    t.prev_close
                read = tracemalloc.get_traced_memory()[0]
            finally:
                tracemalloc.stop()
            list_bytes = sys.getsizeof(ticks)   # the list holding the ticks is not the ticks'
            result[flavor] = {"constructed": (built - before - list_bytes) / count,
                              "resolved": (read - before - list_bytes) / count}
            del ticks
            gc.collect()
        return result
    finally:
        leave()

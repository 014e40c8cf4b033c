"""Sixteen threads calling every function of the four modules and reading the
prices of shared, unresolved ticks at once, on the stand-in host wrapped so
that every host call lets other threads run (it sleeps before and after), and
with the interpreter switching threads as often as it can: each result equals
the single-threaded one, and nothing is kept per call."""
import datetime
import gc
import random
import sys
import threading
import time
import types

import numpy as np
import pandas as pd
import pytest

import zarnith.korvane.datac.services.basic as basic
import zarnith.korvane.datac.services.calendar as calendar
import zarnith.korvane.mod.mod_fund.data.payout_ledger as payout_ledger
import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as deferred_quote

THREADS = 16
ROUNDS = 2  # of the whole job list, per thread
TICKS = 48  # shared among the threads, read while unresolved


def host_object(value):
    return isinstance(value, (types.ModuleType, types.FunctionType, types.MethodType, type)) or \
        type(value).__module__.startswith("zarnith.")


class Yielding:
    """A host object whose calls release the interpreter lock before and after
    they run; what they return is wrapped alike when it is a host object."""

    def __init__(self, target):
        object.__setattr__(self, "target", target)

    def __getattr__(self, name):
        value = getattr(self.target, name)
        return Yielding(value) if host_object(value) else value

    def __call__(self, *args, **kwargs):
        time.sleep(0)
        result = self.target(*args, **kwargs)
        time.sleep(0)
        return Yielding(result) if host_object(result) else result


HOST_NAMES = {
    calendar: ("gid", "ensure_date_str", "int8_to_date", "int_to_datetime"),
    basic: ("gid", "ensure_list_of_string", "check_items_in_container", "ensure_date_range"),
    payout_ledger: ("lumetrac", "Environment", "convert_date_to_date_int"),
    deferred_quote: ("Environment",),
}

FUNDS = ("510050.SH", "510300.SH", "159919.SZ", "000000.XX")
DAYS = (datetime.date(2024, 2, 1), datetime.date(2024, 2, 2), datetime.date(2024, 2, 5), datetime.date(2024, 2, 6))


def jobs(store):
    """(label, call) pairs covering every function, constructor and property."""
    D = deferred_quote.DeferredQuote
    work = [
        ("dates", lambda: calendar.get_trading_dates("2024-02-01", "2024-02-29")),
        ("previous", lambda: calendar.get_previous_trading_date("2024-02-19")),
        ("next 3", lambda: calendar.get_next_trading_date("2024-02-08", n=3)),
        ("in type str", lambda: calendar.get_trading_dates_in_type("2024-02-05", "2024-02-20", "str", "%Y/%m/%d")),
        ("in type int", lambda: calendar.get_trading_dates_in_type(20240205, 20240220, expect_type="int")),
        ("map", lambda: calendar._map_expect_type("date", None, [20240102, 20240103])),
        ("n refused", lambda: calendar.get_next_trading_date("2024-02-08", 0)),
        ("binding refused", lambda: calendar.get_trading_dates_in_type("2024-02-05", country="cn")),
        ("all instruments", lambda: basic.all_instruments("index")),
        ("instruments", lambda: basic.instruments(["000001.SZ", "600519.SH"])),
        ("share transformation", lambda: basic.get_share_transformation(["000024.SZ", "600991.SH"])),
        ("reserve ratio", lambda: basic.get_reserve_ratio("major", "20180101", "20181231")),
        ("new ledger", lambda: payout_ledger.LumetraPayoutLedger().dividend_df),
        ("new tick", lambda: D("600519.SH", {"last": 1.0}, DAYS[0]).prev_close),
    ]
    work += [(f"dividend {code}", lambda code=code: store.get_dividend(code)) for code in FUNDS]
    return work


def run(call):
    try:
        return ("value", call())
    except Exception as error:
        return ("error", type(error), str(error))


def equal(a, b):
    if isinstance(a, pd.DataFrame):
        return isinstance(b, pd.DataFrame) and a.equals(b) and list(a.columns) == list(b.columns)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def price_reads(tick):
    return [tick.open_price, tick.prev_close, tick.prev_settlement, tick.high_limited, tick.low_limited]


@pytest.fixture
def yielding_host(monkeypatch):
    for module, names in HOST_NAMES.items():
        for name in names:
            monkeypatch.setattr(module, name, Yielding(getattr(module, name)))
    payout_ledger.LumetraPayoutLedger.get_dividend.cache_clear()
    yield
    payout_ledger.LumetraPayoutLedger.get_dividend.cache_clear()


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # the interpreter's minimum is one microsecond
    yield
    sys.setswitchinterval(interval)


def concurrently(work, ticks, seed):
    """Every thread runs the job list ROUNDS times in an order of its own and
    reads the prices of every shared tick; returns each thread's results."""
    start = threading.Barrier(THREADS)
    results = [None] * THREADS

    def worker(k):
        order = random.Random(seed * 100 + k)
        mine = []
        start.wait()
        for _ in range(ROUNDS):
            for label, call in order.sample(work, len(work)):
                mine.append((label, run(call)))
            for i in order.sample(range(len(ticks)), len(ticks)):
                mine.append((("tick", i), run(lambda: price_reads(ticks[i]))))
        results[k] = mine

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    return results


def new_ticks():
    codes = ("600519.SH", "000001.SZ")
    return [deferred_quote.DeferredQuote(codes[i % 2], {"last": 1.0}, DAYS[i % len(DAYS)]) for i in range(TICKS)]


def live(kinds):
    gc.collect()
    objects = gc.get_objects()
    return [sum(type(o) is kind for o in objects) for kind in kinds]


def compared(results, expected, expected_prices):
    """Checks every thread's results; returns how many there were."""
    calls = 0
    for mine in results:
        for label, got in mine:
            want = expected_prices[label[1]] if isinstance(label, tuple) else expected[label]
            assert got[0] == want[0] and all(equal(x, y) for x, y in zip(got[1:], want[1:])), (label, got, want)
            calls += 1
    return calls


def test_threads_get_the_single_threaded_results(yielding_host, fast_switching):
    store = payout_ledger.LumetraPayoutLedger()
    work = jobs(store)
    expected = {label: run(call) for label, call in work}
    expected_prices = [run(lambda: price_reads(t)) for t in new_ticks()]
    assert expected["n refused"][0] == expected["binding refused"][0] == "error"
    assert all(p[0] == "value" for p in expected_prices)
    payout_ledger.LumetraPayoutLedger.get_dividend.cache_clear()

    kinds = [pd.DataFrame, pd.Series, np.ndarray, deferred_quote.DeferredQuote]
    counts = []
    for seed in (1, 2):  # the first run fills the libraries' caches; the second must keep nothing
        ticks = new_ticks()
        assert compared(concurrently(work, ticks, seed), expected, expected_prices) == \
            THREADS * ROUNDS * (len(work) + TICKS)
        # every shared tick ends resolved, holding a bar
        assert all(t._DeferredQuote__bar is not None for t in ticks)
        del ticks
        payout_ledger.LumetraPayoutLedger.get_dividend.cache_clear()
        counts.append(live(kinds))
    assert counts[1] == counts[0]

"""The modules in worker processes started with the spawn method: function
objects and classes travel to the workers by reference (pickled by module and
name) and the workers' answers equal those of the same calls run here."""
import concurrent.futures
import datetime
import multiprocessing
import pickle

import numpy as np
import pytest

from zarnith.korvane.datac.services import calendar
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote

from conftest import binding_text

FUNDS = ("510050.SH", "159919.SZ", "510300.SH", "512880.SH")
PRICES = ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited")


# The callables below run in the workers; they get the module's function objects
# and classes as arguments, so those are pickled with each task.

def call(function, *args, **kwargs):
    return function(*args, **kwargs)


def dividends(store_class, codes):
    store = store_class()
    return [store.get_dividend(code) for code in codes]


def tick_loop(tick_class, code, start, end):
    """One tick per trading day, its prices read from the daily bar."""
    days = calendar.get_trading_dates(start, end)
    return [(day, *(getattr(tick_class(code, {"last": 0.0}, day), name) for name in PRICES)) for day in days]


TASKS = [
    (call, calendar.get_trading_dates, "2024-02-01", "2024-02-29"),
    (call, calendar.get_trading_dates_in_type, 20240205, 20240220, "str", "%Y/%m/%d"),
    (call, calendar.get_trading_dates_in_type, "2023-12-25", "2024-01-05", "int"),
    (call, calendar.get_previous_trading_date, datetime.date(2024, 2, 19)),
    (call, calendar.get_next_trading_date, "2024-02-08", 3),
    (dividends, LumetraPayoutLedger, FUNDS),
    (tick_loop, DeferredQuote, "600519.SH", "2024-02-01", "2024-02-29"),
    (tick_loop, DeferredQuote, "000001.SZ", "2024-01-29", "2024-03-01"),
]


def same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.tolist() == b.tolist()
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def test_function_objects_and_classes_pickle_by_reference():
    for thing in (calendar.get_trading_dates, calendar.get_trading_dates_in_type, calendar._map_expect_type,
                  LumetraPayoutLedger, DeferredQuote):
        data = pickle.dumps(thing)
        assert thing.__qualname__.encode() in data and len(data) < 200
        assert pickle.loads(data) is thing


@pytest.fixture(scope="module")
def pool():
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as executor:
        yield executor


def test_spawned_workers_answer_as_a_serial_run(pool):
    serial = [task(*args) for task, *args in TASKS]
    futures = [pool.submit(task, *args) for task, *args in TASKS]
    parallel = [future.result(timeout=120) for future in futures]
    for (task, *args), here, there in zip(TASKS, serial, parallel):
        assert same(here, there), (task.__name__, args[0])
    # The calls did reach real data: a whole month, the dividends of three funds, priced ticks.
    assert len(serial[0]) == 15 and sum(r is not None and len(r) > 0 for r in serial[5]) == 3
    assert all(isinstance(price, float) for row in serial[6] for price in row[1:])


def test_worker_errors_reach_the_caller(pool):
    with pytest.raises(ValueError, match="n: except a positive value, got 0"):
        pool.submit(calendar.get_next_trading_date, "2024-02-08", 0).result()
    with pytest.raises(TypeError, match=binding_text("__init__() takes exactly 4 positional arguments (3 given)")):
        pool.submit(DeferredQuote, "600519.SH", {}).result()

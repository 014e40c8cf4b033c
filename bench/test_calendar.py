"""Calendar calls: the function-object call path, argument binding and
module-global lookups."""
import types

import numpy as np
import pytest

import calendar_floor
import calendar_peer
import calendar_peer_cy
import zarnith.korvane.datac.services.calendar as native

IMPLS = {"native": native, "python": calendar_peer, "cython": calendar_peer_cy}
DAYS = [20240102, 20240103, 20240104, 20240105, 20240108]
REPLY = ({"trade_days": np.array(DAYS, dtype=np.int64)}, 0, "ok")


@pytest.fixture(autouse=True)
def fast_gateway():
    """A gateway and validator that cost next to nothing, so the module's own work shows."""
    fake = types.SimpleNamespace(trade_calendar=lambda **kw: REPLY)
    saved = {m: (m.gid, m.ensure_date_str) for m in IMPLS.values()}
    for m in IMPLS.values():
        m.gid, m.ensure_date_str = fake, str
    yield
    for m, (g, e) in saved.items():
        m.gid, m.ensure_date_str = g, e


@pytest.mark.parametrize("impl", ["native", "python", "cython", "floor"])
def test_positional_call(benchmark, impl):
    benchmark.group = "calendar: _map_expect_type('int', None, days)"
    f = calendar_floor.map_positional if impl == "floor" else IMPLS[impl]._map_expect_type
    assert benchmark(f, "int", None, DAYS) is DAYS


@pytest.mark.parametrize("impl", ["native", "python", "cython", "floor"])
def test_keyword_call(benchmark, impl):
    benchmark.group = "calendar: _map_expect_type(ty=, fmt=, dates=)"
    f = calendar_floor.map_keywords if impl == "floor" else IMPLS[impl]._map_expect_type
    assert benchmark(lambda: f(ty="int", fmt=None, dates=DAYS)) is DAYS


@pytest.mark.parametrize("impl", ["native", "python", "cython"])
def test_days_in_type(benchmark, impl):
    benchmark.group = "calendar: get_trading_dates_in_type(s, e, 'date'), 5 days"
    f = IMPLS[impl].get_trading_dates_in_type
    assert len(benchmark(f, "2024-01-02", "2024-01-08", "date")) == 5


@pytest.mark.parametrize("impl", ["native", "python", "cython"])
def test_next_trading_date_published(benchmark, impl):
    benchmark.group = "calendar: published get_next_trading_date(d) through its decorators"
    f = IMPLS[impl].get_next_trading_date
    reply = ({"next_trade_days": np.array(DAYS, dtype=np.int64)}, 0, "ok")
    IMPLS[impl].gid = types.SimpleNamespace(trade_calendar=lambda **kw: reply)
    benchmark(f, "2024-01-01")

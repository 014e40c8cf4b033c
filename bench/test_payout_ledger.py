"""The fund dividend store over 10,000 funds with 20 dividend events each:
construction, a cache miss for one fund, and a cache hit."""
import datetime
import functools
import types

import numpy as np
import pandas as pd
import pytest

import payout_ledger_floor
import payout_ledger_peer
import payout_ledger_peer_cy
from zarnith.korvane.mod.mod_fund.data import payout_ledger as native

# The compiled peer writes its columns holding the table by one reference
# fewer than interpreted code does, which pandas reports as a chained
# assignment; the warning is not what is measured.
pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning")

IMPLS = {"native": native, "python": payout_ledger_peer, "cython": payout_ledger_peer_cy}
FUNDS, EVENTS = 10_000, 20
CODES = [f"{500000 + i:06d}.SH" for i in range(FUNDS)]
QUERIED = CODES[FUNDS // 2]


def dividend_table():
    """The data client's answer: (fund code, ex-dividend date) index, fund by
    fund, with the two date columns and the cash column."""
    rng = np.random.default_rng(7)
    ex = pd.Timestamp("2005-01-04") + pd.to_timedelta(
        np.sort(rng.integers(0, 7000, size=(FUNDS, EVENTS)), axis=1).ravel(), unit="D")
    index = pd.MultiIndex.from_arrays([np.repeat(CODES, EVENTS), ex], names=["market_code", "ex_dividend_date"])
    return pd.DataFrame({
        "book_closure_date": ex - pd.Timedelta(days=1),
        "payable_date": ex + pd.Timedelta(days=3),
        "dividend_before_tax": rng.uniform(0.01, 0.1, FUNDS * EVENTS),
    }, index=index)


TABLE = dividend_table()
INSTRUMENTS = pd.DataFrame({"market_code": CODES, "type": "fund"})
DAYS = {str(int(d.strftime("%Y%m%d"))): d.date() - datetime.timedelta(days=1)
        for d in TABLE["book_closure_date"].drop_duplicates()}


def previous_day(text, n):
    return DAYS[text]


PROXY = types.SimpleNamespace(get_next_trading_date=previous_day)
ENV = types.SimpleNamespace(data_proxy=PROXY)
FUND = types.SimpleNamespace(all_instruments=lambda: INSTRUMENTS, get_dividend=lambda codes: TABLE)


@pytest.fixture(autouse=True, scope="module")
def cheap_host():
    """A data client answering the prepared table and an environment whose
    calendar is a dict lookup, so the store's own work and pandas show."""
    saved = {m: (m.lumetrac, m.Environment) for m in IMPLS.values()}
    for m in IMPLS.values():
        m.lumetrac = types.SimpleNamespace(fund=FUND)
        m.Environment = types.SimpleNamespace(get_instance=lambda: ENV)
    yield
    for m, (lumetrac, environment) in saved.items():
        m.lumetrac, m.Environment = lumetrac, environment


@pytest.fixture(scope="module")
def stores(cheap_host):
    return {name: m.LumetraPayoutLedger() for name, m in IMPLS.items()}


@pytest.mark.parametrize("impl", ["native", "python", "cython"])
def test_construct(benchmark, impl):
    benchmark.group = "payout_ledger: construct over 10,000 funds x 20 events"
    store = benchmark.pedantic(IMPLS[impl].LumetraPayoutLedger, rounds=30, warmup_rounds=3)
    assert store.dividend_df.shape == (FUNDS * EVENTS, 6)


@pytest.mark.parametrize("impl", ["native", "python", "cython", "floor"])
def test_miss(benchmark, stores, impl):
    benchmark.group = "payout_ledger: get_dividend miss, one fund of 10,000"
    if impl == "floor":
        table = stores["native"].dividend_df
        records = benchmark.pedantic(payout_ledger_floor.miss, args=(table, PROXY.get_next_trading_date, QUERIED),
                                     rounds=200, warmup_rounds=5)
    else:
        store, cache = stores[impl], IMPLS[impl].LumetraPayoutLedger.get_dividend
        records = benchmark.pedantic(store.get_dividend, args=(QUERIED,), setup=cache.cache_clear, rounds=200,
                                     warmup_rounds=5)
    assert len(records) == EVENTS
    assert (records["book_closure_date"] != records["announcement_date"]).all()


class Plain:
    """A plain Python method under functools.lru_cache: what a hit costs
    without the store."""

    @functools.lru_cache(2048)
    def get_dividend(self, market_code):
        return market_code


@pytest.mark.parametrize("impl", ["native", "python", "cython", "lru_cache", "floor"])
def test_hit(benchmark, stores, impl):
    benchmark.group = "payout_ledger: get_dividend hit"
    if impl == "floor":
        payout_ledger_floor.remember(stores["native"], QUERIED, "cached")
        benchmark(payout_ledger_floor.hit, stores["native"], QUERIED)
        return
    store = Plain() if impl == "lru_cache" else stores[impl]
    first = store.get_dividend(QUERIED)
    assert benchmark(store.get_dividend, QUERIED) is first

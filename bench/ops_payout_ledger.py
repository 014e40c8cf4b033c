"""The fund dividend store: construction over 10,000 funds with 20 dividend
events each and a cache miss for one fund (pandas-bound: the Python peer
makes exactly the same pandas calls), a cache hit (call-bound), and how
construction and a miss grow from 1,000 to 100,000 funds.

The data client answers a prepared table and the environment's calendar is a
dict lookup, so the store's own work and pandas show."""
import datetime
import types

import numpy as np
import pandas as pd

import payout_ledger_floor
import payout_ledger_peer
import payout_ledger_peer_cy
from harness import PANDAS_ROUNDS, Operation, Saved, each, loop_later, without_future_warnings as quiet
from zarnith.korvane.mod.mod_fund.data import payout_ledger as native

MODULES = {"native": native, "cython": payout_ledger_peer_cy, "python": payout_ledger_peer}
EVENTS = 20


class Host:
    """Tables of ``funds`` funds and the fakes that hand them out."""

    def __init__(self, funds):
        self.funds = funds
        codes = [f"{500000 + i:06d}.SH" for i in range(funds)]
        self.queried = codes[funds // 2]
        rng = np.random.default_rng(7)
        ex = pd.Timestamp("2005-01-04") + pd.to_timedelta(
            np.sort(rng.integers(0, 7000, size=(funds, EVENTS)), axis=1).ravel(), unit="D")
        index = pd.MultiIndex.from_arrays([np.repeat(codes, EVENTS), ex], names=["market_code", "ex_dividend_date"])
        table = pd.DataFrame({
            "book_closure_date": ex - pd.Timedelta(days=1),
            "payable_date": ex + pd.Timedelta(days=3),
            "dividend_before_tax": rng.uniform(0.01, 0.1, funds * EVENTS),
        }, index=index)
        instruments = pd.DataFrame({"market_code": codes, "type": "fund"})
        days = {str(int(d.strftime("%Y%m%d"))): d.date() - datetime.timedelta(days=1)
                for d in table["book_closure_date"].drop_duplicates()}
        self.shift = lambda text, n: days[text]
        env = types.SimpleNamespace(data_proxy=types.SimpleNamespace(get_next_trading_date=self.shift))
        self.client = types.SimpleNamespace(fund=types.SimpleNamespace(all_instruments=lambda: instruments,
                                                                       get_dividend=lambda codes: table))
        self.environment = types.SimpleNamespace(get_instance=lambda: env)

    def installer(self, m):
        """An untimed step putting this host's fakes into module ``m``."""
        def install():
            m.lumetrac, m.Environment = self.client, self.environment
        return install


SAVED = Saved(MODULES.values(), "lumetrac", "Environment")


def stores_of(hosts, stores, prime=False):
    """enter/leave hooks building one store of every flavor per host into
    ``stores`` (keyed by flavor and fund count); ``prime`` queries each once."""
    @quiet
    def enter():
        SAVED.enter()
        for host in hosts:
            for name, m in MODULES.items():
                host.installer(m)()
                store = stores[name, host.funds] = m.LumetraPayoutLedger()
                if prime:
                    store.get_dividend(host.queried)

    def leave():
        stores.clear()
        SAVED.leave()

    return enter, leave


def miss_sampler(stores, name, host):
    cache = MODULES[name].LumetraPayoutLedger.get_dividend
    return each(lambda: stores[name, host.funds].get_dividend(host.queried),
                setup=lambda: (cache.cache_clear(), ())[1])


def check_miss(hosts, stores):
    def check():
        for host in hosts:
            first = None
            for name, m in MODULES.items():
                m.LumetraPayoutLedger.get_dividend.cache_clear()
                records = stores[name, host.funds].get_dividend(host.queried)
                assert len(records) == EVENTS, name
                assert (records["book_closure_date"] != records["announcement_date"]).all(), name
                if first is None:
                    first = records
                np.testing.assert_array_equal(records, first)
    return check


def check_construction(hosts):
    @quiet
    def check():
        for host in hosts:
            tables = []
            for name, m in MODULES.items():
                host.installer(m)()
                tables.append(m.LumetraPayoutLedger().dividend_df)
                assert tables[-1].shape == (host.funds * EVENTS, 6), name
                pd.testing.assert_frame_equal(tables[-1], tables[0], obj=name)
    return check


def operations(quick):
    host = Host(10_000)
    yield Operation(
        "dividend_construct", "LumetraPayoutLedger() over 10,000 funds x 20 events", "pandas",
        {name: quiet(each(m.LumetraPayoutLedger, prepare=host.installer(m))) for name, m in MODULES.items()},
        enter=SAVED.enter, leave=SAVED.leave, check=check_construction([host]), target=0.1,
        rounds=PANDAS_ROUNDS[quick])

    stores = {}
    enter, leave = stores_of([host], stores)
    samplers = {name: miss_sampler(stores, name, host) for name in MODULES}
    samplers["floor"] = each(lambda: payout_ledger_floor.miss(stores["native", host.funds].dividend_df, host.shift,
                                                              host.queried))
    yield Operation("dividend_miss", "get_dividend(code) miss, one fund of 10,000", "pandas", samplers,
                    floor_same_work=True, enter=enter, leave=leave, check=check_miss([host], stores),
                    target=0.02, rounds=PANDAS_ROUNDS[quick])

    enter, leave = stores_of([host], stores, prime=True)

    def enter_hit():
        enter()
        payout_ledger_floor.remember(stores["native", host.funds], host.queried, "cached")

    def check_hit():
        for name in MODULES:
            store = stores[name, host.funds]
            assert store.get_dividend(host.queried) is store.get_dividend(host.queried), name

    samplers = {name: loop_later("f(c)", lambda name=name: {"f": stores[name, host.funds].get_dividend,
                                                           "c": host.queried})
                for name in MODULES}
    samplers["floor"] = loop_later("f(s, c)", lambda: {"f": payout_ledger_floor.hit, "s": stores["native", host.funds],
                                                      "c": host.queried})
    yield Operation("dividend_hit", "get_dividend(code) cache hit", "call", samplers,
                    enter=enter_hit, leave=leave, check=check_hit)


def scaling(quick):
    """Construction and a miss from 1,000 to 100,000 funds: one operation
    each, all sizes and flavors measured in turns."""
    hosts = [Host(funds) for funds in ([1_000, 10_000, 30_000] if quick else [1_000, 10_000, 100_000])]
    items = {str(host.funds): host.funds for host in hosts}
    samplers = {f"{name}@{host.funds}": quiet(each(m.LumetraPayoutLedger, prepare=host.installer(m)))
                for host in hosts for name, m in MODULES.items()}
    yield Operation("dividend_construct_by_funds", "LumetraPayoutLedger() per fund", "scale", samplers,
                    enter=SAVED.enter, leave=SAVED.leave, check=check_construction(hosts),
                    target=0.1, series="LumetraPayoutLedger(): cost per fund", items=items)
    stores = {}
    enter, leave = stores_of(hosts, stores)
    samplers = {f"{name}@{host.funds}": miss_sampler(stores, name, host) for host in hosts for name in MODULES}
    yield Operation("dividend_miss_by_funds", "get_dividend(code) miss per fund in the store", "scale", samplers,
                    enter=enter, leave=leave, check=check_miss(hosts, stores), target=0.02,
                    series="get_dividend(code) miss: cost per fund in the store", items=items)

"""The stand-in host's seeded synthetic universe: the same fields give the same
data, the bars keep the price rules the modules rely on, and once installed
the data proxy, the fund store and the native modules answer from it; the
sweep over it gives the same table on a cluster as here."""
import datetime
import math
import pathlib
import sys

import distributed
import numpy as np
import pandas as pd
import pytest

from zarnith import _store, synthetic
from zarnith.korvane.datac import fund
from zarnith.korvane.environment import Environment
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import sweep  # noqa: E402

SMALL = synthetic.Universe(instruments=8, first_year=2019, last_year=2020, seed=3)


@pytest.fixture
def installed():
    synthetic.install(SMALL)
    try:
        yield SMALL
    finally:
        synthetic.uninstall()


def test_same_fields_same_data_other_seed_other_data():
    first, again = SMALL.tables(), synthetic.Universe(instruments=8, first_year=2019, last_year=2020, seed=3).tables()
    other = synthetic.Universe(instruments=8, first_year=2019, last_year=2020, seed=4).tables()
    for name in first:
        pd.testing.assert_frame_equal(first[name], again[name])
    assert not first["daily_bars.csv"]["close"].equals(other["daily_bars.csv"]["close"])


def test_bars_cover_every_trading_day_within_the_price_rules():
    tables = SMALL.tables()
    bars = tables["daily_bars.csv"]
    days = SMALL.days()
    assert len(bars) == len(SMALL.codes()) * len(days) and days[0] // 10000 == 2019 and days[-1] // 10000 == 2020
    assert set(bars["date"].str.replace("-", "").astype(int)) == set(days.tolist())
    assert (bars["low_limited"] <= bars["low"]).all() and (bars["high"] <= bars["high_limited"]).all()
    assert (bars["low"] <= bars[["open", "close"]].min(axis=1)).all()
    assert (bars[["open", "close"]].max(axis=1) <= bars["high"]).all()
    for _, one in bars.groupby("market_code"):
        assert (one["prev_close"].to_numpy()[1:] == one["close"].to_numpy()[:-1]).all()
    funds = tables["instruments.csv"].query("type == 'fund'")["market_code"]
    dividends = tables["fund_dividends.csv"]
    assert len(funds) == 2 and set(dividends["market_code"]) == set(funds)
    ex_days = set(int(d.strftime("%Y%m%d")) for d in dividends["ex_dividend_date"])
    assert ex_days <= set(days.tolist()) and (dividends["dividend_before_tax"] > 0).all()


def test_installed_universe_answers_everywhere_and_uninstall_restores(installed):
    fund_code, stock = installed.codes()[0], installed.codes()[-1]
    bar = Environment.get_instance().data_proxy.get_bar(stock, datetime.date(2020, 3, 2))
    row = installed.tables()["daily_bars.csv"].query("market_code == @stock and date == '2020-03-02'").iloc[0]
    assert (bar.open, bar.high_limited) == (row["open"], row["high_limited"])
    tick = DeferredQuote(stock, {"last": math.nan}, datetime.datetime(2020, 3, 2))
    assert (tick.open_price, tick.prev_close) == (row["open"], row["prev_close"])
    assert set(fund.all_instruments()["market_code"]) == set(installed.codes()[:2])
    records = LumetraPayoutLedger().get_dividend(fund_code)
    assert records is not None and len(records) == len(fund.get_dividend(fund_code))

    synthetic.uninstall()
    assert synthetic.installed() is None
    assert Environment.get_instance().data_proxy.get_bar(stock, datetime.date(2020, 3, 2)) is None
    assert "510050.SH" in set(fund.all_instruments()["market_code"])


@pytest.mark.parametrize("fields, message", [({"instruments": 0}, "instruments"),
                                             ({"first_year": 1990, "last_year": 1991}, "no trading days"),
                                             ({"fund_share": 2.0}, "fund_share")])
def test_bad_fields_are_refused(fields, message):
    with pytest.raises(ValueError, match=message):
        synthetic.Universe(**fields)


def test_sweep_over_a_universe_on_a_cluster_equals_the_serial_sweep():
    codes, windows = SMALL.codes(), (2, 5)
    try:
        serial = sweep.run_serial(codes, windows, "2019-01-01", "2020-12-31", universe=SMALL)
    finally:
        synthetic.uninstall()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        on_cluster = sweep.run_on_cluster(client, codes, windows, progress=False, start="2019-01-01",
                                          end="2020-12-31", universe=SMALL, batch=3)
    pd.testing.assert_frame_equal(on_cluster, serial)
    assert len(serial) == 16 and (serial["trades"] > 0).all()
    assert (serial.loc[serial["code"].isin(codes[:2]), "dividend_cash"] > 0).any()
    assert (serial.loc[~serial["code"].isin(codes[:2]), "dividend_cash"] == 0).all()
    assert np.isfinite(serial["total_return"]).all()

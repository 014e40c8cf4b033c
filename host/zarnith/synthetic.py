"""A seeded synthetic universe in place of the embedded sample, for work that
needs more data than the sample holds (a sweep of thousands of back-tests).

    from zarnith import synthetic
    universe = synthetic.Universe(instruments=200, first_year=2010, last_year=2024, seed=0)
    synthetic.install(universe)     # this process answers from the universe from now on

Daily bars for every instrument over the embedded trading calendar's days of
those years: a random walk of the close whose daily move stays inside the
price limits (10% of the previous close), an opening between the previous
close and the limits, high and low around them.  A quarter of the
instruments (by default) are funds, each paying a cash dividend once or twice
a year.  The same universe (equal fields) gives the same bars and dividends
in every process, so workers that install it answer alike.  The instrument,
bar and dividend tables replace the sample's; the calendar, the gateway's
other tables and everything built on them stay as they are.
"""
from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

from zarnith import _store

_DIVIDEND_DATES = ("book_closure_date", "ex_dividend_date", "payable_date")


@dataclasses.dataclass(frozen=True)
class Universe:
    instruments: int = 200
    first_year: int = 2010
    last_year: int = 2024
    fund_share: float = 0.25
    seed: int = 0

    def __post_init__(self):
        if self.instruments < 1:
            raise ValueError(f"instruments: at least 1, got {self.instruments}")
        days = self.days()
        if len(days) < 2:
            raise ValueError(f"no trading days in {self.first_year} to {self.last_year} "
                             f"(the calendar covers {_store.trading_calendar()[1]} to {_store.trading_calendar()[2]})")
        if not 0 <= self.fund_share <= 1:
            raise ValueError(f"fund_share: between 0 and 1, got {self.fund_share}")

    def days(self) -> np.ndarray:
        """The trading days of the universe, YYYYMMDD int64."""
        days = _store.trading_calendar()[0]
        return days[(days >= self.first_year * 10000 + 101) & (days <= self.last_year * 10000 + 1231)]

    def funds(self) -> int:
        return int(round(self.instruments * self.fund_share))

    def codes(self) -> list[str]:
        """Fund codes first (5xxxxx.SH), then stocks (9xxxxx.SZ)."""
        funds = self.funds()
        return ([f"{560000 + i:06d}.SH" for i in range(funds)] +
                [f"{900000 + i:06d}.SZ" for i in range(self.instruments - funds)])

    def tables(self) -> dict[str, pd.DataFrame]:
        """The instrument, daily-bar and dividend tables, as the store holds its own."""
        rng = np.random.default_rng(self.seed)
        days = self.days()
        dates = pd.to_datetime(days.astype(str), format="%Y%m%d")
        date_text = dates.strftime("%Y-%m-%d").to_numpy()
        codes = self.codes()
        funds = self.funds()
        n = len(days)

        # Per instrument: a daily log move inside the limits, as a fraction of the previous close.
        start = rng.uniform(2.0, 80.0, size=len(codes))
        drift = rng.normal(0.0002, 0.0004, size=len(codes))
        vol = rng.uniform(0.008, 0.03, size=len(codes))
        moves = np.clip(rng.normal(drift[:, None], vol[:, None], size=(len(codes), n)), -0.095, 0.095)
        close = np.round(start[:, None] * np.exp(np.cumsum(moves, axis=1)), 2).clip(min=0.01)
        prev_close = np.concatenate([np.round(start, 2)[:, None], close[:, :-1]], axis=1)
        high_limited = np.round(prev_close * 1.1, 2)
        low_limited = np.round(prev_close * 0.9, 2)
        opening = np.round(prev_close * np.exp(np.clip(rng.normal(0, vol[:, None] / 3, size=(len(codes), n)),
                                                       -0.09, 0.09)), 2)
        opening = np.clip(opening, low_limited, high_limited)
        top = np.maximum(opening, close)
        bottom = np.minimum(opening, close)
        high = np.minimum(np.round(top * (1 + np.abs(rng.normal(0, vol[:, None] / 2, size=(len(codes), n)))), 2),
                          high_limited)
        low = np.maximum(np.round(bottom * (1 - np.abs(rng.normal(0, vol[:, None] / 2, size=(len(codes), n)))), 2),
                         low_limited)
        volume = np.round(rng.lognormal(15, 0.6, size=(len(codes), n)))
        bars = pd.DataFrame({
            "market_code": np.repeat(np.array(codes, dtype=object), n),
            "date": np.tile(date_text, len(codes)),
            "open": opening.ravel(), "high": high.ravel(), "low": low.ravel(), "close": close.ravel(),
            "volume": volume.ravel(), "total_turnover": np.round(volume * (high + low) / 2).ravel(),
            "prev_close": prev_close.ravel(), "prev_settlement": prev_close.ravel(),
            "high_limited": high_limited.ravel(), "low_limited": low_limited.ravel(),
        })

        listed = (dates[0] - pd.Timedelta(days=365)).strftime("%Y-%m-%d")
        instruments = pd.DataFrame({
            "market_code": codes,
            "security_name": [f"合成基金{i:04d}" for i in range(funds)] +
                             [f"合成股票{i:04d}" for i in range(len(codes) - funds)],
            "exchange": [code[-2:] for code in codes],
            "board_type": ["" if i < funds else "主板" for i in range(len(codes))],
            "listed_date": listed, "de_listed_date": "", "industry_code": "", "industry_name": "",
            "type": ["fund" if i < funds else "stock" for i in range(len(codes))],
            "trading_hours": "09:31-11:30,13:01-15:00",
        })

        rows = []
        years = sorted({d // 10000 for d in days.tolist()})
        for i in range(funds):
            for year in years:
                in_year = np.flatnonzero(days // 10000 == year)
                count = int(rng.integers(1, 3))
                if len(in_year) < 2 * count + 2:
                    continue
                for k in sorted(rng.choice(np.arange(1, len(in_year) - 1), size=count, replace=False)):
                    book, ex = dates[in_year[k - 1]], dates[in_year[k]]
                    payable = dates[in_year[min(k + 3, len(in_year) - 1)]]
                    cash = round(float(close[i, in_year[k - 1]]) * float(rng.uniform(0.002, 0.02)), 3)
                    rows.append((codes[i], book, ex, payable, max(cash, 0.001)))
        dividends = pd.DataFrame(rows, columns=["market_code", *_DIVIDEND_DATES, "dividend_before_tax"])
        for column in _DIVIDEND_DATES:
            dividends[column] = pd.to_datetime(dividends[column])
        return {"daily_bars.csv": bars, "instruments.csv": instruments, "fund_dividends.csv": dividends}


_installed: Universe | None = None


def install(universe: Universe) -> None:
    """Answer from `universe` in this process from now on, in place of the
    embedded sample or another universe (again for the same: nothing to do)."""
    global _installed
    if universe == _installed:
        return
    _store.replace_tables(universe.tables())
    _installed = universe


def uninstall() -> None:
    """Answer from the embedded sample again."""
    global _installed
    _store.replace_tables({})
    _installed = None


def installed() -> Universe | None:
    """The universe this process answers from, or None for the embedded sample."""
    return _installed

"""Write ``zarnith/_data/daily_bars.csv``: MADE-UP daily bars for a few
instruments over the trading days of 2024-01-29 to 2024-03-01 (a window
that spans the 2024 Spring Festival closure).

The prices are a seeded random walk, not market data; only the rules are
real: each day's ``prev_close`` is the previous trading day's close, the
limits are ``prev_close`` × (1 ± limit) rounded half-up to the price tick
(10% for main-board stocks and funds, 20% for ChiNext), and every price
lies within them.  ``prev_settlement`` repeats ``prev_close``, as stocks
and funds have no settlement price.  Run once, with numpy installed::

    python tools/make_sample_bars.py
"""

import decimal
import pathlib

import numpy as np

DATA = pathlib.Path(__file__).resolve().parent.parent / "zarnith" / "_data"
FIRST, LAST = 20240129, 20240301
# code: (made-up close before the window, price limit, price tick)
INSTRUMENTS = {
    "000001.SZ": ("9.50", "0.10", "0.01"),
    "300750.SZ": ("150.00", "0.20", "0.01"),
    "510050.SH": ("2.350", "0.10", "0.001"),
    "600519.SH": ("1650.00", "0.10", "0.01"),
}
COLUMNS = ("market_code", "date", "open", "high", "low", "close", "volume", "total_turnover",
           "prev_close", "prev_settlement", "high_limited", "low_limited")


def trading_days():
    lines = (DATA / "trading_days.txt").read_text(encoding="utf-8").splitlines()
    days = [int(line) for line in lines if line and not line.startswith("#")]
    return [d for d in days if FIRST <= d <= LAST]


def to_tick(value, tick):
    return decimal.Decimal(value).quantize(decimal.Decimal(tick), rounding=decimal.ROUND_HALF_UP)


def bars(code, start_close, limit, tick, days, rng):
    prev_close = decimal.Decimal(start_close)
    for day in days:
        high_limited = to_tick(prev_close * (1 + decimal.Decimal(limit)), tick)
        low_limited = to_tick(prev_close * (1 - decimal.Decimal(limit)), tick)

        def price(factor):
            value = to_tick(prev_close * decimal.Decimal(f"{factor:.6f}"), tick)
            return min(max(value, low_limited), high_limited)

        open_ = price(1 + rng.normal(0, 0.006))
        close = price(1 + rng.normal(0, 0.018))
        high = max(open_, close, price(float(max(open_, close) / prev_close) + rng.uniform(0, 0.01)))
        low = min(open_, close, price(float(min(open_, close) / prev_close) - rng.uniform(0, 0.01)))
        volume = int(rng.integers(50_000, 500_000)) * 100
        turnover = to_tick((open_ + close + high + low) / 4 * volume, "1")
        yield (code, f"{day // 10000:04d}-{day // 100 % 100:02d}-{day % 100:02d}", open_, high, low, close,
               volume, turnover, prev_close, prev_close, high_limited, low_limited)
        prev_close = close


def main():
    rng = np.random.default_rng(20240129)
    days = trading_days()
    lines = [",".join(COLUMNS)]
    for code, (start_close, limit, tick) in INSTRUMENTS.items():
        lines += [",".join(map(str, row)) for row in bars(code, start_close, limit, tick, days, rng)]
    (DATA / "daily_bars.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {len(lines) - 1} bars for {len(INSTRUMENTS)} instruments")


if __name__ == "__main__":
    main()

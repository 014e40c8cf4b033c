"""The native modules from type-checked code: this file passes `mypy --strict`.

    .venv-3.10/bin/python examples/typed_usage.py
    .venv-3.10/bin/python -m mypy --strict examples/typed_usage.py
"""
from __future__ import annotations

import datetime

from zarnith.korvane.datac.services import basic, calendar
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote


def month_days(year: int, month: int) -> list[datetime.date]:
    days = calendar.get_trading_dates(datetime.date(year, month, 1), datetime.date(year, month, 28))
    return [] if days is None else days


def as_numbers(start: str, end: str) -> list[int]:
    # expect_type="int" gives YYYYMMDD integers; the type follows the literal.
    days = calendar.get_trading_dates_in_type(start, end, expect_type="int")
    return [] if days is None else days


def labels(start: str, end: str) -> list[str]:
    return calendar.get_trading_dates_in_type(start, end, "str", "%d %b") or []


def cash_per_unit(store: LumetraPayoutLedger, code: str) -> float:
    records = store.get_dividend(code)
    if records is None:
        return 0.0
    return float(records["dividend_cash_before_tax"].sum())


def opening_gap(code: str, day: datetime.date) -> float | None:
    tick = DeferredQuote(code, {"last": 0.0}, day)
    if tick._bar is None:  # no daily bar for that day
        return None
    return float(tick.open_price) / float(tick.prev_close) - 1.0


def main() -> None:
    february = month_days(2024, 2)
    print(len(february), "trading days from 1 to 28 February 2024, first", february[0])
    print("as numbers:", as_numbers("2024-02-05", "2024-02-09"))
    print("labels:", labels("2024-02-05", "2024-02-09"))
    nxt = calendar.get_next_trading_date("2024-02-08")
    print("next after the holiday eve:", nxt)

    funds = basic.all_instruments("fund")
    print(len(funds), "funds")

    store = LumetraPayoutLedger()
    print("510050.SH cash per unit:", round(cash_per_unit(store, "510050.SH"), 3))
    LumetraPayoutLedger.get_dividend.cache_clear()

    gap = opening_gap("600519.SH", datetime.date(2024, 2, 19))
    print("600519.SH opening gap on 2024-02-19:", None if gap is None else f"{gap:+.2%}")


if __name__ == "__main__":
    main()

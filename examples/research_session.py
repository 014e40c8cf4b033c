"""A short research session on the stand-in host's embedded data.

    make session
"""
import datetime

from zarnith.korvane.datac.services import calendar


def section(title):
    print(f"\n== {title}")


section("Trading calendar")
days = calendar.get_trading_dates("2024-02-01", "2024-02-29")
print(f"February 2024 has {len(days)} trading days: {days[0]} .. {days[-1]}")
holiday = [d for d in (datetime.date(2024, 2, 9) + datetime.timedelta(i) for i in range(10)) if d.weekday() < 5 and d not in days]
print("weekdays closed for the Spring Festival:", ", ".join(map(str, holiday)))
print("trading day before 2024-02-19:", calendar.get_previous_trading_date("2024-02-19"))
print("trading day after 2024-02-08: ", calendar.get_next_trading_date("2024-02-08"))
print("third trading day after it:   ", calendar.get_next_trading_date("2024-02-08", n=3))
print("as strings:", calendar.get_trading_dates_in_type("2024-02-05", "2024-02-20", "str", "%Y/%m/%d"))
print("as integers:", calendar.get_trading_dates_in_type(20240205, 20240220, expect_type="int"))

section("Reference data")
from zarnith.korvane.datac.services import basic  # noqa: E402

print(basic.all_instruments("index")[["market_code", "security_name", "listed_date"]].to_string(index=False))
changes = basic.get_share_transformation(["000024.SZ", "600991.SH"])
print(changes[["predecessor", "successor", "effective_date"]].to_string(index=False))
print(basic.instruments(changes["successor"])[["market_code", "security_name", "listed_date"]].to_string(index=False))
print("major-bank reserve ratio changes in 2018:")
print(basic.get_reserve_ratio("major", "20180101", "20181231")[["effective_date", "ratio_floor"]].to_string(index=False))

section("Fund dividends")
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger  # noqa: E402

store = LumetraPayoutLedger()  # one request for the dividends of every fund
print(len(store.dividend_df), "dividend events of", store.dividend_df.index.nunique(), "funds")
for r in store.get_dividend("510050.SH"):
    print(f"510050.SH ex {r.ex_dividend_date}, book closure {r.announcement_date} -> engine date "
          f"{r.book_closure_date}, cash {r.dividend_cash_before_tax:.3f} per unit")
print("cached:", store.get_dividend("510050.SH") is store.get_dividend("510050.SH"))

section("Ticks priced from the daily bar")
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote  # noqa: E402

for day in (datetime.date(2024, 2, 1), datetime.date(2024, 2, 2), datetime.date(2024, 2, 5)):
    tick = DeferredQuote("600519.SH", {"last": 1690.0}, day)  # no data access yet
    print(day, "open", tick.open_price, "prev close", tick.prev_close,
          "limits", tick.low_limited, "-", tick.high_limited)  # one bar request per tick

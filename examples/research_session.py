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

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
print("closed for the Spring Festival:", [d for d in (datetime.date(2024, 2, 9) + datetime.timedelta(i) for i in range(10))
                                            if d.weekday() < 5 and d not in days])
print("trading day before 2024-02-19:", calendar.get_previous_trading_date("2024-02-19"))
print("trading day after 2024-02-08: ", calendar.get_next_trading_date("2024-02-08"))
print("third trading day after it:   ", calendar.get_next_trading_date("2024-02-08", n=3))
print("as strings:", calendar.get_trading_dates_in_type("2024-02-05", "2024-02-20", "str", "%Y/%m/%d"))
print("as integers:", calendar.get_trading_dates_in_type(20240205, 20240220, expect_type="int"))

"""Write ``zarnith/_data/trading_days.txt``, the stand-in's A-share calendar.

Run once, from the ``host`` folder, with the ``exchange_calendars`` package
installed (it is needed only here, never at run time)::

    python tools/make_trading_calendar.py

The output is one YYYYMMDD trading day per line, ascending, after a few
``#`` header lines; the ``# coverage:`` line gives the first and last
calendar day that the file speaks for.

Sources, by year:

* 2005-2026: the Shanghai Stock Exchange sessions of ``exchange_calendars``
  (calendar ``XSHG``), which keeps the exchange's announced holidays.  The
  Shenzhen exchange closes on the same days.
* 2027: NOT HOLIDAY-ADJUSTED.  ``exchange_calendars`` 4.13.4 (the latest
  release when this file was written, December 2026) records XSHG holidays
  only through 2026 and refuses to build 2027.  The 2027 lines are therefore
  the weekdays of 2027 less the fixed-date statutory holidays (1 January,
  1-2 May, 1-3 October) that fall on a weekday.  The Spring Festival,
  Qingming, Dragon Boat and Mid-Autumn closures, and the extra bridging days
  that the exchanges announce each year, are missing, so 2027 has more
  trading days here than it will really have.  Regenerate once a release of
  ``exchange_calendars`` carries the 2027 holidays, and drop the
  ``WEEKDAY_ONLY_YEARS`` entry.
"""

import datetime
import pathlib

import exchange_calendars
import pandas as pd

FIRST_DAY = datetime.date(2005, 1, 1)
LAST_DAY = datetime.date(2027, 12, 31)
# Years that exchange_calendars cannot build yet; filled by rule instead.
WEEKDAY_ONLY_YEARS = (2027,)
# Statutory holidays on a fixed Gregorian date (month, day).
FIXED_HOLIDAYS = ((1, 1), (5, 1), (5, 2), (10, 1), (10, 2), (10, 3))

OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "zarnith" / "_data" / "trading_days.txt"


def exchange_days(first, last):
    """Trading days of the XSHG calendar from ``first`` to ``last``."""
    calendar = exchange_calendars.get_calendar("XSHG", start=first.isoformat(), end=last.isoformat())
    return [ts.date() for ts in calendar.sessions]


def rule_days(year):
    """Weekdays of ``year`` less its fixed-date statutory holidays."""
    days = pd.bdate_range(datetime.date(year, 1, 1), datetime.date(year, 12, 31))
    return [d.date() for d in days if (d.month, d.day) not in FIXED_HOLIDAYS]


def main():
    last_exchange_year = min(WEEKDAY_ONLY_YEARS) - 1
    days = exchange_days(FIRST_DAY, datetime.date(last_exchange_year, 12, 31))
    for year in WEEKDAY_ONLY_YEARS:
        days += rule_days(year)
    header = [
        "# Chinese A-share trading days (Shanghai and Shenzhen), one YYYYMMDD a line.",
        f"# Made by tools/make_trading_calendar.py with exchange_calendars {exchange_calendars.__version__} (XSHG).",
        "# " + ", ".join(map(str, WEEKDAY_ONLY_YEARS))
        + ": weekdays less 1 Jan, 1-2 May and 1-3 Oct only; lunar-calendar and bridging closures missing.",
        f"# coverage: {FIRST_DAY:%Y%m%d} {LAST_DAY:%Y%m%d}",
    ]
    lines = header + [f"{d:%Y%m%d}" for d in days]
    OUTPUT.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {len(days)} trading days to {OUTPUT.name}")


if __name__ == "__main__":
    main()

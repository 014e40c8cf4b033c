"""A short research session on the stand-in host's embedded data, printed as
a report that reads without this file beside it.

    make session
"""
import datetime
import unicodedata

from zarnith.korvane.datac.services import basic, calendar
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote

# Price steps of the exchanges, by instrument type: shares are quoted in
# fen, exchange-traded funds in tenths of a fen.
DECIMALS = {"stock": 2, "fund": 3}


def width(text):
    """Columns the text takes in a terminal: East Asian wide and full-width
    characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def pad(text, columns, right=False):
    fill = " " * (columns - width(text))
    return fill + text if right else text + fill


def table(caption, header, rows, right=()):
    """A captioned table; the columns named in `right` (numbers) are aligned
    to the right."""
    cells = [list(header)] + [[str(cell) for cell in row] for row in rows]
    columns = [max(width(row[i]) for row in cells) for i in range(len(header))]
    print(f"\n{caption}")
    for n, row in enumerate(cells):
        line = "  ".join(pad(cell, w, header[i] in right) for i, (cell, w) in enumerate(zip(row, columns)))
        print("  " + line.rstrip())
        if n == 0:
            print("  " + "  ".join("-" * w for w in columns))


def section(title):
    print(f"\n== {title}")


def day(stamp):
    return stamp.strftime("%Y-%m-%d")


def price(value, kind):
    return f"{value:.{DECIMALS[kind]}f}"


print("Research session on the stand-in host")
print("The trading calendar is the exchanges' own; the instruments, code changes and reserve ratios are real\n"
      "but few; the fund dividends and the daily bars are made-up samples of the stand-in host, not market data.")

section("Trading calendar")
days = calendar.get_trading_dates("2024-02-01", "2024-02-29")
print(f"February 2024 has {len(days)} trading days, from {days[0]} to {days[-1]}.")
week = [datetime.date(2024, 2, 9) + datetime.timedelta(i) for i in range(10)]
closed = [d for d in week if d.weekday() < 5 and d not in days]
print("Weekdays closed for the Spring Festival:", ", ".join(map(str, closed)))
print("Trading day before 2024-02-19:          ", calendar.get_previous_trading_date("2024-02-19"))
print("Trading day after 2024-02-08:           ", calendar.get_next_trading_date("2024-02-08"))
print("Third trading day after 2024-02-08:     ", calendar.get_next_trading_date("2024-02-08", n=3))
print("2024-02-05 to 2024-02-20 as text:       ",
      ", ".join(calendar.get_trading_dates_in_type("2024-02-05", "2024-02-20", "str", "%Y/%m/%d")))
print("The same days as YYYYMMDD integers:     ",
      ", ".join(map(str, calendar.get_trading_dates_in_type(20240205, 20240220, expect_type="int"))))

section("Reference data")
indexes = basic.all_instruments("index")
table("Table 1. The indexes of the instrument table",
      ("code", "name", "launched"),
      indexes[["market_code", "security_name", "listed_date"]].itertuples(index=False))
changes = basic.get_share_transformation(["000024.SZ", "600991.SH"])
table("Table 2. Code changes after mergers: the old code is traded under the new one from the effective date",
      ("old code", "new code", "effective"),
      ((row.predecessor, row.successor, day(row.effective_date)) for row in changes.itertuples()))
successors = basic.instruments(changes["successor"])
table("Table 3. The new codes in the instrument table",
      ("code", "name", "listed"),
      successors[["market_code", "security_name", "listed_date"]].itertuples(index=False))
ratios = basic.get_reserve_ratio("major", "20180101", "20181231")
table("Table 4. Reserve requirement ratio of the large banks, changes in 2018",
      ("effective", "ratio %"),
      ((day(row.effective_date), f"{row.ratio_floor:.1f}") for row in ratios.itertuples()), right=("ratio %",))

section("Fund dividends")
store = LumetraPayoutLedger()  # one request for the dividends of every fund
print(f"The store loaded {len(store.dividend_df)} dividend events of {store.dividend_df.index.nunique()} funds "
      "in one request.")
fund = "510050.SH"
records = store.get_dividend(fund)
table(f"Table 5. Dividends of {fund} as the engine receives them (YYYYMMDD dates, yuan per unit before\n"
      "tax): as the book-closure date the store gives the trading day before the announced one, which\n"
      "the record keeps as its announcement date.",
      ("ex-dividend", "book closure announced", "book closure given", "cash per unit"),
      ((r.ex_dividend_date, r.announcement_date, r.book_closure_date, f"{r.dividend_cash_before_tax:.3f}")
       for r in records), right=("cash per unit",))
cached = store.get_dividend(fund) is records
print(f"\nAsked again for {fund}, the store answers", "from its cache, with the same record array."
      if cached else "with a new record array: its cache did not keep the first answer.")

section("Ticks priced from the daily bar")
code = "600519.SH"
details = basic.instruments(code).iloc[0]
kind, name = details["type"], details["security_name"]
rows = []
for trading_day in (datetime.date(2024, 2, 1), datetime.date(2024, 2, 2), datetime.date(2024, 2, 5)):
    tick = DeferredQuote(code, {"last": 1690.0}, trading_day)  # no data access yet
    # the first price read fetches the day's bar, one request per tick
    rows.append((trading_day, price(tick.open_price, kind), price(tick.prev_close, kind),
                 price(tick.low_limited, kind), price(tick.high_limited, kind)))
table(f"Table 6. Ticks of {code} ({name}): prices read from the day's bar when first asked for",
      ("day", "open", "prev close", "lower limit", "upper limit"), rows,
      right=("open", "prev close", "lower limit", "upper limit"))

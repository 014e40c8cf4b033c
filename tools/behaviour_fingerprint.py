"""Prints, as JSON, what the four native modules answer on the stand-in host's
data: every result with its Python types, table dtypes and index, in a form
that does not depend on how the installed pandas or NumPy print values.

noxfile.py writes one document per pandas/NumPy pair and compares them: the
same document on every pair means the same results, types and dtypes.

    python tools/behaviour_fingerprint.py fingerprint.json
"""
import datetime
import json
import sys

import numpy as np
import pandas as pd

from zarnith.korvane.datac.services import basic, calendar
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote


def plain(value):
    """A JSON value naming the type of every leaf."""
    if isinstance(value, pd.DataFrame):
        return {"DataFrame": {"columns": plain(list(value.columns)), "dtypes": [str(t) for t in value.dtypes],
                              "index": plain(value.index), "data": {str(c): plain(value[c].tolist()) for c in value}}}
    if isinstance(value, pd.Index):
        return {type(value).__name__: {"dtype": str(value.dtype), "names": plain(list(value.names)),
                                       "values": plain(value.tolist())}}
    if isinstance(value, pd.Series):
        return {"Series": {"dtype": str(value.dtype), "index": plain(value.index), "values": plain(value.tolist())}}
    if isinstance(value, np.ndarray):
        dtype = plain(value.dtype.descr) if value.dtype.names else str(value.dtype)
        return {type(value).__name__: {"dtype": dtype, "record": value.dtype.type.__name__,
                                       "values": plain(value.tolist())}}
    if isinstance(value, (list, tuple)):
        return {type(value).__name__: [plain(v) for v in value]}
    if isinstance(value, dict):
        return {"dict": {str(k): plain(v) for k, v in value.items()}}
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (float, np.floating)) and value != value:
        return f"{type(value).__name__}:nan"
    if isinstance(value, (int, float, datetime.date, np.generic, pd.Timestamp)):
        return f"{type(value).__name__}:{value}"
    return f"{type(value).__name__}:{value!r}"


def answer(call):
    try:
        return plain(call())
    except Exception as error:  # an error is an answer too: type and text
        return f"raises {type(error).__name__}: {error}"


def cases():
    yield "calendar.get_trading_dates", lambda: calendar.get_trading_dates("2024-01-25", "2024-02-20")
    yield "calendar.get_previous_trading_date", lambda: calendar.get_previous_trading_date("2024-02-19", n=3)
    yield "calendar.get_next_trading_date", lambda: calendar.get_next_trading_date(20240208)
    for expect_type, fmt in (("int", None), ("datetime", None), ("date", None), ("str", "%Y/%m/%d")):
        yield f"calendar.get_trading_dates_in_type {expect_type}", lambda t=expect_type, f=fmt: (
            calendar.get_trading_dates_in_type("2024-02-05", "2024-02-20", t, f))
    for type_ in ("all", "stock", "fund", "index"):
        yield f"basic.all_instruments {type_}", lambda t=type_: basic.all_instruments(t)
    yield "basic.instruments list", lambda: basic.instruments(["600519.SH", "000001.SZ", "nope.XX"])
    yield "basic.instruments Series", lambda: basic.instruments(pd.Series(["510050.SH"]))
    yield "basic.get_share_transformation", lambda: basic.get_share_transformation()
    yield "basic.get_share_transformation codes", lambda: basic.get_share_transformation(["000024.SZ", "600991.SH"])
    for reserve_type in ("all", "major", "other"):
        yield f"basic.get_reserve_ratio {reserve_type}", lambda t=reserve_type: basic.get_reserve_ratio(
            t, "20080101", "20201231")
    store = LumetraPayoutLedger()
    yield "payout_ledger.dividend_df", lambda: store.dividend_df
    for code in dict.fromkeys(store.dividend_df.index):
        yield f"payout_ledger.get_dividend {code}", lambda c=code: store.get_dividend(c)
    yield "payout_ledger.get_dividend without rows", lambda: store.get_dividend("nope.XX")
    for day in (datetime.date(2024, 2, 1), datetime.date(2024, 2, 5)):
        tick = DeferredQuote("600519.SH", {"last": 1690.0}, day)
        for name in ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited", "_bar"):
            yield f"deferred_quote.{name} {day}", lambda t=tick, n=name: getattr(t, n)

def main(path):
    document = {name: answer(call) for name, call in cases()}
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out, ensure_ascii=False, indent=1, sort_keys=True)
        out.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])

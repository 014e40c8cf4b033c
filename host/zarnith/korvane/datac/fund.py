"""Fund queries of the data client, over the embedded sample tables."""

from zarnith import _store

_DIVIDEND_DATES = ("book_closure_date", "ex_dividend_date", "payable_date")


def all_instruments():
    """Every fund of the instrument table, as a fresh DataFrame with a
    ``market_code`` column."""
    df = _store.table("instruments.csv")
    return df[df["type"] == "fund"].reset_index(drop=True)


def get_dividend(codes):
    """Dividends of the funds in ``codes`` (a code or a list of codes).

    None when none of them has a dividend; otherwise a DataFrame indexed by
    (market_code, ex_dividend_date) with the datetime64 columns
    book_closure_date and payable_date and the float64 column
    dividend_before_tax (cash per unit before tax), in code and date order.
    """
    if isinstance(codes, str):
        codes = [codes]
    df = _store.table("fund_dividends.csv", date_columns=_DIVIDEND_DATES)
    df = df[df["market_code"].isin(list(codes))]
    if df.empty:
        return None
    df = df.astype({"dividend_before_tax": "float64"})
    df = df.set_index(["market_code", "ex_dividend_date"]).sort_index()
    return df[["book_closure_date", "payable_date", "dividend_before_tax"]]

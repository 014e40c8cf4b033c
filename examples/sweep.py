"""A parameter sweep of small back-tests on Dask's distributed scheduler.

    make sweep                      # or: .venv-3.13/bin/python examples/sweep.py --workers 4
    python examples/sweep.py --scheduler tcp://10.0.0.5:8786    # a cluster that is already running
    python examples/sweep.py --scheduler-file scheduler.json   # the same, its address from the scheduler's file

Each back-test times one instrument with a moving average of its opening
prices over the stand-in host's daily-bar sample: the trading days come from
the calendar module, one DeferredQuote tick per day reads its opening and limit
prices lazily from the daily bar, and a LumetraPayoutLedger store adds the
dividends that a holder is paid.  The sweep runs every (instrument, window)
pair as one task on a local cluster of worker processes (or on the workers of
a running cluster), gathers the results into a pandas table and draws the grid
of total returns to a PNG.
"""
import argparse
import importlib
import itertools
import math
import sys

import pandas as pd

from zarnith.korvane.datac.services import calendar
from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger
from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote

# The span and instruments of the stand-in host's daily-bar sample.
START, END = "2024-01-29", "2024-03-01"
CODES = ("000001.SZ", "300750.SZ", "510050.SH", "600519.SH")
WINDOWS = (1, 2, 3, 5, 8)
COLUMNS = ["code", "window", "total_return", "trades", "days_held", "dividend_cash"]


def backtest(code, window, start=START, end=END):
    """Hold `code` from one opening to the next while the opening price is
    above the mean of the `window` openings before it.

    A buy at an opening at the upper price limit is not filled.  A holder over
    an ex-dividend date is paid the dividend cash per unit.
    """
    records = LumetraPayoutLedger().get_dividend(code)
    cash_on = {} if records is None else {int(r.ex_dividend_date): float(r.dividend_cash_before_tax) for r in records}
    opens, equity, holding, trades, days_held, dividend_cash = [], 1.0, False, 0, 0, 0.0
    for day in calendar.get_trading_dates(start, end):
        tick = DeferredQuote(code, {"last": math.nan}, day)
        price = tick.open_price
        if holding:
            cash = cash_on.get(day.year * 10000 + day.month * 100 + day.day, 0.0)
            equity *= (price + cash) / opens[-1]
            dividend_cash += cash
            days_held += 1
        wanted = len(opens) >= window and price > sum(opens[-window:]) / window
        if wanted and not holding and price >= tick.high_limited:
            wanted = False
        if wanted != holding:
            trades += 1
            holding = wanted
        opens.append(price)
    return {"code": code, "window": window, "total_return": equity - 1.0, "trades": trades,
            "days_held": days_held, "dividend_cash": dividend_cash}


def grid(codes=CODES, windows=WINDOWS):
    return list(itertools.product(codes, windows))


def table(results):
    return pd.DataFrame(results, columns=COLUMNS).sort_values(["code", "window"]).reset_index(drop=True)


def backtests(pairs, start=START, end=END, universe=None):
    """The back-tests of `pairs` ((code, window) each) in this process, over
    `universe` (a zarnith.synthetic.Universe; None: the embedded sample)."""
    if universe is not None:
        from zarnith import synthetic

        synthetic.install(universe)   # once per process: the same universe again costs nothing
    return [backtest(code, window, start, end) for code, window in pairs]


def run_serial(codes=CODES, windows=WINDOWS, start=START, end=END, universe=None):
    return table(backtests(grid(codes, windows), start, end, universe))


# What a worker imports to run a back-test: the native modules and the host.
WORKER_MODULES = (
    "zarnith.korvane.datac.services.calendar",
    "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
)


def _import_worker_modules():
    """On a worker: None when every module imports, else what failed."""
    for name in WORKER_MODULES:
        try:
            importlib.import_module(name)
        except Exception as e:  # reported to the client, which names the worker
            return f"{name}: {type(e).__name__}: {e}"
    return None


class WorkersLackModules(RuntimeError):
    pass


def check_workers(client):
    """Raises WorkersLackModules, naming each worker and the module it cannot
    import, unless every worker of the cluster can run a back-test."""
    failures = {worker: failure for worker, failure in client.run(_import_worker_modules).items() if failure}
    if failures:
        raise WorkersLackModules("workers that cannot run the back-tests (install the host framework and the "
                                 "native wheel there):\n" + "\n".join(f"  {w}: {f}" for w, f in sorted(failures.items())))


def run_on_cluster(client, codes=CODES, windows=WINDOWS, progress=True, start=START, end=END, universe=None,
                   batch=1):
    """The sweep on `client`'s cluster, `batch` pairs to a task, with Dask's progress bar."""
    import cloudpickle
    import distributed

    if __name__ != "__main__":
        # Imported (by a test, say): the tasks name this module, which the
        # workers import as they import the host; the check travels by value,
        # as every function does when the file runs as a script, so that a
        # worker without the host is told so before any task reaches it.
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    check_workers(client)
    pairs = grid(codes, windows)
    batches = [pairs[i:i + batch] for i in range(0, len(pairs), batch)]
    futures = client.map(backtests, batches, start=start, end=end, universe=universe, pure=False)
    if progress:
        distributed.progress(futures)
        print()
    return table([result for results in client.gather(futures) for result in results])


def plot(results, path):
    """The grid of total returns, instruments by windows, as a PNG at `path`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    grid_ = results.pivot(index="code", columns="window", values="total_return") * 100
    limit = max(abs(grid_.to_numpy()).max(), 1e-9)
    fig, ax = plt.subplots(figsize=(1.3 * len(grid_.columns) + 2.5, 0.7 * len(grid_.index) + 1.8))
    image = ax.imshow(grid_.to_numpy(), cmap="RdYlGn", vmin=-limit, vmax=limit, aspect="auto")
    ax.set_xticks(range(len(grid_.columns)), [str(w) for w in grid_.columns])
    ax.set_yticks(range(len(grid_.index)), list(grid_.index))
    ax.set_xlabel("moving-average window (trading days)")
    for (row, column), value in pd.DataFrame(grid_.to_numpy()).stack().items():
        ax.text(column, row, f"{value:+.1f}%", ha="center", va="center", fontsize=9,
                color="white" if abs(value) > 0.6 * limit else "black")
    fig.colorbar(image, ax=ax, label="total return (%)")
    ax.set_title(f"Moving-average timing at the opening, {START} to {END}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def plot_spread(results, path, title):
    """Total returns of a large sweep, one box per window, as a PNG at `path`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    windows = sorted(results["window"].unique())
    fig, ax = plt.subplots(figsize=(1.1 * len(windows) + 3, 4.5))
    ax.boxplot([results.loc[results["window"] == w, "total_return"] * 100 for w in windows])
    ax.set_xticks(range(1, len(windows) + 1), [str(w) for w in windows])
    ax.axhline(0, color="grey", linewidth=0.8)
    ax.set_xlabel("moving-average window (trading days)")
    ax.set_ylabel("total return (%)")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def years(text):
    first, _, last = text.partition("-")
    return int(first), int(last or first)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    join = parser.add_mutually_exclusive_group()
    join.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler of a running cluster (tcp://host:port)")
    join.add_argument("--scheduler-file", metavar="PATH", help="the file a running scheduler wrote its address to")
    parser.add_argument("--timeout", type=float, default=30, help="seconds to wait for the scheduler and a worker")
    parser.add_argument("--instruments", type=int, default=0,
                        help="back-test a seeded synthetic universe of this many instruments (0: the embedded sample)")
    parser.add_argument("--years", type=years, default=(2010, 2024), metavar="FIRST-LAST",
                        help="the synthetic universe's years (default 2010-2024)")
    parser.add_argument("--seed", type=int, default=0, help="the synthetic universe's seed")
    parser.add_argument("--windows", type=lambda t: tuple(int(w) for w in t.split(",")), default=WINDOWS,
                        metavar="W,W,...", help="moving-average windows (default 1,2,3,5,8)")
    parser.add_argument("--batch", type=int, default=1, help="back-tests per task")
    parser.add_argument("--out", default="sweep.png", help="where to write the plot")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    universe, codes, start, end = None, CODES, START, END
    if args.instruments:
        from zarnith import synthetic

        universe = synthetic.Universe(instruments=args.instruments, first_year=args.years[0],
                                      last_year=args.years[1], seed=args.seed)
        codes, start, end = universe.codes(), f"{args.years[0]}-01-01", f"{args.years[1]}-12-31"
    count = len(codes) * len(args.windows)

    def sweep(client, where):
        print(f"{count} back-tests on {where}, {args.batch} to a task")
        return run_on_cluster(client, codes, args.windows, start=start, end=end, universe=universe,
                              batch=args.batch)

    if args.scheduler or args.scheduler_file:
        with Client(args.scheduler, scheduler_file=args.scheduler_file, timeout=args.timeout) as client:
            client.wait_for_workers(1, timeout=args.timeout)
            workers = len(client.scheduler_info()["workers"])
            try:
                results = sweep(client, f"{workers} workers of {client.scheduler.address}")
            except WorkersLackModules as e:
                sys.exit(str(e))
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            results = sweep(client, f"{args.workers} worker processes")
    with pd.option_context("display.width", 120):
        shown = results if len(results) <= 40 else results.groupby("window")[
            ["total_return", "trades", "days_held", "dividend_cash"]].mean().reset_index()
        if len(results) > 40:
            print(f"means over the {len(codes)} instruments, per window:")
        print(shown.to_string(index=False, float_format=lambda x: f"{x:.4f}"))
    if universe is None:
        plot(results, args.out)
    else:
        plot_spread(results, args.out, f"{len(codes)} synthetic instruments, {start} to {end}")
    print("plot:", args.out)


if __name__ == "__main__":
    main()

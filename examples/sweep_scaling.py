"""How the sweep's throughput grows with Dask worker processes.

    make sweep-scaling      # or: .venv-3.13/bin/python examples/sweep_scaling.py --out sweep-scaling.png

One fixed sweep (by default 200 synthetic instruments x 5 windows over
2010-2024: 1,000 back-tests) runs on local clusters of 1, 2, 4 and 8 worker
processes, one thread each.  Before the clock starts every worker has
installed the synthetic universe (its bars are made once per process) and run
one back-test, so the figures are the sweep's own: back-tests per second and
the parallel efficiency, the throughput on n workers over n times that on one.
Back-tests go to the workers `--batch` at a time, so that the scheduler's cost
per task stays small beside the work of a task.  The results of every run are
checked against those of the first.
"""
import argparse
import time

import pandas as pd

import sweep


def measure(workers, codes, windows, start, end, universe, batch):
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        # Every worker ready: the universe installed and the modules warm.
        warm = [client.submit(sweep.backtests, [(codes[0], windows[0])], start, end, universe, pure=False,
                              workers=[w]) for w in client.scheduler_info()["workers"]]
        client.gather(warm)
        began = time.perf_counter()
        results = sweep.run_on_cluster(client, codes, windows, progress=False, start=start, end=end,
                                       universe=universe, batch=batch)
        seconds = time.perf_counter() - began
    return results, seconds


def plot(rows, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    workers = [r["workers"] for r in rows]
    rate = [r["backtests_per_s"] for r in rows]
    ideal = [rate[0] * w / workers[0] for w in workers]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.2))
    left.plot(workers, ideal, "--", color="grey", label="ideal (linear in workers)")
    left.plot(workers, rate, "o-", color="tab:blue", label="measured")
    left.set_xlabel("worker processes")
    left.set_ylabel("back-tests per second")
    left.set_xticks(workers)
    left.legend()
    right.plot(workers, [r["efficiency"] for r in rows], "o-", color="tab:green")
    right.axhline(0.8, linestyle=":", color="tab:red", label="goal 0.8")
    right.axhline(1.0, color="grey", linewidth=0.8)
    right.set_ylim(0, 1.1)
    right.set_xlabel("worker processes")
    right.set_ylabel("parallel efficiency")
    right.set_xticks(workers)
    right.legend(loc="lower left")
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=200)
    parser.add_argument("--years", type=sweep.years, default=(2010, 2024), metavar="FIRST-LAST")
    parser.add_argument("--windows", type=lambda t: tuple(int(w) for w in t.split(",")), default=sweep.WINDOWS,
                        metavar="W,W,...")
    parser.add_argument("--workers", type=lambda t: [int(w) for w in t.split(",")], default=[1, 2, 4, 8],
                        metavar="N,N,...", help="worker counts to run (default 1,2,4,8)")
    parser.add_argument("--batch", type=int, default=10, help="back-tests per task")
    parser.add_argument("--out", default="sweep-scaling.png")
    args = parser.parse_args()

    from zarnith import synthetic

    universe = synthetic.Universe(instruments=args.instruments, first_year=args.years[0], last_year=args.years[1])
    codes, start, end = universe.codes(), f"{args.years[0]}-01-01", f"{args.years[1]}-12-31"
    count = len(codes) * len(args.windows)
    print(f"{count} back-tests ({len(codes)} instruments x {len(args.windows)} windows, {start} to {end}, "
          f"{len(universe.days())} trading days), {args.batch} to a task")
    rows, first = [], None
    for workers in args.workers:
        results, seconds = measure(workers, codes, list(args.windows), start, end, universe, args.batch)
        if first is None:
            first = results
        else:
            pd.testing.assert_frame_equal(results, first)
        rate = count / seconds
        base = rows[0] if rows else {"workers": workers, "backtests_per_s": rate}
        efficiency = rate / (base["backtests_per_s"] * workers / base["workers"])
        rows.append({"workers": workers, "seconds": seconds, "backtests_per_s": rate, "efficiency": efficiency})
        print(f"  {workers:2d} workers: {seconds:7.2f} s  {rate:7.1f} back-tests/s  "
              f"efficiency {efficiency:.2f}", flush=True)
    plot(rows, args.out, f"{count} back-tests of {len(codes)} synthetic instruments, {start} to {end}, "
                         f"{args.batch} to a task")
    print("plot:", args.out)


if __name__ == "__main__":
    main()

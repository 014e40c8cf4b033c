"""Runs the benchmarks: every hot operation of the four native modules beside
the same code in Python run by CPython, that code compiled by Cython and, where
there is one, a floor (a minimal C function doing only the host operations
the behaviour needs).  Prints the table, the goals and a summary line, and
records the figures with the versions and the CPU count in a JSON file, as
the run of this interpreter beside those of the others.

    python bench/build_peers.py
    python bench/run.py [--quick] [--json bench/results.json] [--only WORD [--record]]
    python bench/run.py --spin KEY [--flavor native] [--seconds 10]

``--spin`` runs one flavor of one operation (fakes installed) for a while and
reports nothing: the process to put under a profiler, e.g.
``perf record -g -- .venv-3.10/bin/python bench/run.py --spin binding_error``.
"""
from __future__ import annotations

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"   # before NumPy loads its BLAS, for every flavor alike

import argparse
import datetime
import importlib
import json
import pathlib
import platform
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import Cython
import numpy
import pandas

import harness
import imports
import renditions
import report

sys.path.insert(1, str(harness.BUILD))
renditions.install()

SECTIONS = ("ops_calendar", "ops_basic", "ops_payout_ledger", "ops_deferred_quote")


def environment():
    try:
        commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=HERE, capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = ""
    return {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "numpy": numpy.__version__,
        "pandas": pandas.__version__,
        "cython": Cython.__version__,
        "cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        "machine": platform.machine(),
        "system": platform.platform(),
        "openblas_num_threads": os.environ.get("OPENBLAS_NUM_THREADS"),
        "commit": commit,
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }


def interpreter():
    """The run's name in the results: the interpreter's version, "-dbg" for a debug build."""
    return "%d.%d" % sys.version_info[:2] + ("-dbg" if hasattr(sys, "gettotalrefcount") else "")


def records(op, section, figures):
    """The table rows of one measured operation: one, or one per size of a series."""
    common = {"key": op.key, "title": op.title, "kind": op.kind, "module": section.removeprefix("ops_"),
              "rounds": figures["rounds"]}
    if not op.series:
        return [{**common, "floor_same_work": op.floor_same_work, "n": figures["n"], "seconds": figures["seconds"]}]
    rows = []
    for size, items in op.items.items():
        pick = {key.partition("@")[0]: value for key, value in figures["seconds"].items()
                if key.partition("@")[2] == size}
        calls = {key.partition("@")[0]: value for key, value in figures["n"].items() if key.partition("@")[2] == size}
        rows.append({**common, "series": op.series, "items": items, "n": calls, "seconds": pick})
    return rows


def spin(key, flavor, seconds, quick):
    for section in SECTIONS:
        module = importlib.import_module(section)
        for generator in (module.operations, module.scaling):
            for op in generator(quick):
                if op.key != key:
                    continue
                if op.enter:
                    op.enter()
                try:
                    sampler = op.samplers[flavor]
                    n = harness.calibrate(sampler, 0.05, 10_000_000)
                    end = time.perf_counter() + seconds
                    while time.perf_counter() < end:
                        sampler(n)
                finally:
                    if op.leave:
                        op.leave()
                return
    raise SystemExit(f"no operation {key!r}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds, shorter samples, smaller sizes")
    parser.add_argument("--json", default=str(HERE / "results.json"),
                        help="where to record the figures (as this interpreter's run; other interpreters' stay)")
    parser.add_argument("--only", default="", help="only operations whose key contains this text")
    parser.add_argument("--record", action="store_true", help="record an --only run as well")
    parser.add_argument("--spin", metavar="KEY", help="run one operation's flavor for a while, for a profiler")
    parser.add_argument("--flavor", default="native", help="the flavor --spin runs (sampler key of a series)")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long --spin runs")
    args = parser.parse_args()
    if args.spin:
        spin(args.spin, args.flavor, args.seconds, args.quick)
        return
    quick = args.quick
    settings = harness.Settings(rounds=5, target=0.01) if quick else harness.Settings(rounds=11, target=0.03)
    started = time.perf_counter()
    data = {"quick": quick, "rounds": settings.rounds, "environment": environment(), "operations": [],
            "scaling": []}
    for section in SECTIONS:
        module = importlib.import_module(section)
        for part, generator in (("operations", module.operations), ("scaling", module.scaling)):
            for op in generator(quick):
                if args.only and args.only not in op.key:
                    continue
                clock = time.perf_counter()
                figures = harness.measure(op, settings)
                data[part] += records(op, section, figures)
                print(f"  measured {op.key:<32} in {time.perf_counter() - clock:5.1f} s", file=sys.stderr)
    data["series"] = report.series_of(data)
    if not args.only:
        data["import_rounds"] = 3 if quick else 9
        clock = time.perf_counter()
        data["imports"] = imports.measure(data["import_rounds"])
        print(f"  measured imports                 in {time.perf_counter() - clock:5.1f} s", file=sys.stderr)
        data["memory_ticks"] = 200_000 if quick else 1_000_000
        clock = time.perf_counter()
        data["memory"] = importlib.import_module("ops_deferred_quote").bytes_per_tick(data["memory_ticks"])
        print(f"  measured tick memory             in {time.perf_counter() - clock:5.1f} s", file=sys.stderr)
    data["seconds_taken"] = time.perf_counter() - started
    goals, means = report.render(data)
    data["goals"], data["geometric_means"] = goals, means
    if args.only and not args.record:
        print(f"run took {data['seconds_taken']:.0f} s (a partial run: not recorded)", file=sys.stderr)
        return
    report.save_run(args.json, interpreter(), data)
    print(f"figures in {args.json} as the run of {interpreter()}; run took {data['seconds_taken']:.0f} s",
          file=sys.stderr)


if __name__ == "__main__":
    main()

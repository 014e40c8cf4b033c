"""Instructions per call of every call-bound operation, native beside the
Cython-compiled peer, counted by callgrind: the steady figure on a machine
whose clock varies from run to run.

    python bench/build_peers.py
    python bench/instructions.py [--calls 10000] [--window 1.0] [--json bench/instructions.json]
    python bench/instructions.py --table     the table of the runs recorded, no new run

Each module's operations run in one process per flavor under valgrind's
callgrind.  For each operation the process warms it up, collects garbage and
turns the collector off, then runs it N times and 2N times (N up to
``calls``, fewer for a costly operation) in two windows that callgrind counts
on their own (zeroed before ``os.getppid()`` and dumped before
``os.getpgrp()``).  The difference of the two windows over N is the cost of
one call, with the loop's set-up and the clock reads taken out.  The figures of this interpreter replace its
entry in the JSON file; the table printed shows every interpreter recorded.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import gc
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SECTIONS = ("ops_calendar", "ops_basic", "ops_payout_ledger", "ops_deferred_quote")
FLAVORS = ("native", "cython")
WINDOW_SECONDS = 1.0

sys.path.insert(0, str(HERE))
import renditions  # noqa: E402
import report  # noqa: E402

renditions.install()


def child(section: str, flavor: str, calls: int, window: float) -> None:
    """Runs inside callgrind: two counted windows per call-bound operation;
    prints each operation's key, title and calls, in the order they ran."""
    import harness
    sys.path.insert(1, str(harness.BUILD))
    module = __import__(section)
    done = []
    for op in module.operations(True):
        if op.kind not in ("call", "error") or flavor not in op.samplers:
            continue
        if op.enter:
            op.enter()
        try:
            sample = op.samplers[flavor]
            # Fewer calls for the costly operations: a window of about a
            # second under callgrind, from 200 calls up to ``calls``.
            each = sample(200) / 200
            n = max(200, min(calls, int(window / each) if each > 0 else calls))
            n -= n % harness.UNROLL   # whole passes of the loop in both windows
            sample(n)
            gc.collect()
            gc.disable()
            for factor in (1, 2):
                os.getppid()
                sample(n * factor)
                os.getpgrp()
        finally:
            gc.enable()
            if op.leave:
                op.leave()
        done.append({"key": op.key, "title": op.title, "calls": n})
    print(json.dumps(done))


def window_total(path: pathlib.Path) -> int:
    for line in path.read_text().splitlines():
        if line.startswith("summary:"):
            return int(line.split()[1])
    raise ValueError(f"{path}: no summary line")


def count(section: str, flavor: str, calls: int, window: float, folder: pathlib.Path) -> list[dict]:
    out = folder / f"{section}.{flavor}"
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--zero-before=getppid", "--dump-before=getpgrp",
         f"--callgrind-out-file={out}", sys.executable, __file__, "--child", section, flavor, str(calls), str(window)],
        capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1"})
    if run.returncode != 0:
        raise RuntimeError(f"{section} {flavor}: callgrind run failed:\n{run.stderr[-2000:]}")
    ops = json.loads(run.stdout.splitlines()[-1])
    # Dump i (from 1) is window i; operation k has windows 2k+1 and 2k+2.
    for k, op in enumerate(ops):
        first, second = (window_total(pathlib.Path(f"{out}.{2 * k + i}")) for i in (1, 2))
        op[flavor] = (second - first) / op.pop("calls")
    return ops


def measure(calls: int, window: float) -> dict:
    folder = pathlib.Path(tempfile.mkdtemp(prefix="instructions-"))
    try:
        jobs = [(section, flavor) for section in SECTIONS for flavor in FLAVORS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1)) as pool:
            counted = list(pool.map(lambda job: count(*job, calls, window, folder), jobs))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    ops: dict[str, dict] = {}
    for measured in counted:
        for op in measured:
            ops.setdefault(op.pop("key"), {}).update(op)
    return ops


def table(runs: dict) -> str:
    versions = sorted(runs, key=lambda v: tuple(map(int, v.split("."))))
    titles: dict[str, str] = {}
    for version in versions:
        titles.update((key, op["title"]) for key, op in runs[version].items() if key not in titles)
    width = 22
    lines = [f"{'instructions per call: native/Cython':62}" + "".join(f"{v:>{width}}" for v in versions)]
    for key, title in titles.items():
        row = f"{title[:61]:62}"
        for version in versions:
            figures = runs[version].get(key, {})
            native, cython = figures.get("native"), figures.get("cython")
            cell = f"{native:.0f}/{cython:.0f} {native / cython:.3f}" if native and cython else "-"
            row += f"{cell:>{width}}"
        lines.append(row)
    row = f"{'geometric mean of native/Cython (host errors apart)':62}"
    for version in versions:
        mean = report.geomean([op["native"] / op["cython"] for key, op in runs[version].items()
                               if op.get("native") and op.get("cython") and key not in report.HOST_ERRORS])
        row += f"{mean:>{width}.3f}" if mean else f"{'-':>{width}}"
    lines.append(row)
    return "\n".join(lines)


def main() -> None:
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--window", type=float, default=WINDOW_SECONDS,
                        help="seconds of calls a window holds at most (a large one: every window --calls calls)")
    parser.add_argument("--json", type=pathlib.Path, default=HERE / "instructions.json")
    parser.add_argument("--table", action="store_true", help="only print the table of the runs recorded")
    args = parser.parse_args()
    if args.table:
        print(table(json.loads(args.json.read_text())))
        return
    if not shutil.which("valgrind"):
        sys.exit("bench/instructions.py: valgrind is needed (apt-get install valgrind; inside the Debian root: "
                 "tools/debian-root -- apt-get install -y valgrind)")
    runs = json.loads(args.json.read_text()) if args.json.exists() else {}
    runs[".".join(platform.python_version_tuple()[:2])] = measure(args.calls, args.window)
    args.json.write_text(json.dumps(runs, indent=1) + "\n")
    print(table(runs))


if __name__ == "__main__":
    main()

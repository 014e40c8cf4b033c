"""The benchmark table, the goals and the summary line, from the figures of
the runs in bench/results.json (written by bench/run.py, one run per
interpreter), and one table across the interpreters.

    python bench/report.py [bench/results.json]             every run's table
    python bench/report.py --summary [bench/results.json]   one table across them
"""
from __future__ import annotations

import json
import math
import sys

FLAVORS = ("native", "cython", "python", "floor")
KIND_TITLES = {"call": "call-bound", "error": "errors leaving a function (call-bound)",
               "namespace": "a name read from a crowded namespace (no goal: each flavor asks the dict)",
               "pandas": "pandas-bound (CPython peer = the same pandas calls made directly)"}
CALL_BOUND = ("call", "error")
LIMITS = {"cython": 1.0, "cython_mean": 0.80, "error": 1.0, "floor": 1.0, "pandas": 1.03, "growth": 1.25,
          "import": 1.0, "memory": 1.0, "host_error": 3.0}
# Held to a goal of their own: an error raised by the host and caught by the
# caller leaves the frame by its unwinding (the frame's one error idiom),
# which costs more than the peers' status return; no function of the system
# catches one in a loop.
HOST_ERRORS = {"host_error", "validator_error"}


def goal_rows(ops):
    return [op for op in ops if op["key"] not in HOST_ERRORS]


def limit_note(key):
    return f" (goal <= {LIMITS['host_error']:.0f}x)" if key in HOST_ERRORS else ""


def cython_limit(key, kind="call"):
    if kind == "namespace":
        return None  # no goal: every flavor asks the namespace on each read
    return LIMITS["host_error"] if key in HOST_ERRORS else LIMITS["cython"]


def geomean(values):
    values = [v for v in values if v and v > 0 and math.isfinite(v)]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else None


def duration(seconds):
    if seconds is None or not math.isfinite(seconds):
        return "-"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}" if seconds < 100 * scale else f"{seconds / scale:.0f} {unit}"
    return f"{seconds * 1e9:.1f} ns"


def ratio(a, b):
    return a / b if a and b and math.isfinite(a) and math.isfinite(b) else None


def fmt(r, limit=None):
    if r is None:
        return "-"
    mark = "" if limit is None else (" " if r <= limit else "!")
    return f"{r:.3f}{mark}"


def ratios(op):
    s = op["seconds"]
    return {other: ratio(s.get("native"), s.get(other)) for other in ("cython", "python", "floor")}


def growth(points):
    """The largest rise of per-item cost from a smaller size to a larger one."""
    worst, low = 1.0, math.inf
    for _, per_item in points:
        if low < math.inf:
            worst = max(worst, per_item / low)
        low = min(low, per_item)
    return worst


def evaluate(data):
    ops = goal_rows(data["operations"])
    goals = []

    def goal(text, rows, met):
        goals.append({"goal": text, "met": bool(met), "failing": rows})

    bad = [op["key"] for op in ops if op["kind"] in CALL_BOUND and (ratios(op)["cython"] or 0) > LIMITS["cython"]]
    goal("native/Cython <= 1.00 on every call-bound operation", bad, not bad)
    call_bound = [ratios(op)["cython"] for op in ops if op["kind"] in CALL_BOUND]
    mean = geomean(call_bound)
    goal(f"native/Cython <= {LIMITS['cython_mean']:.2f} as geometric mean of the call-bound operations",
         [f"{mean:.3f}"] if mean and mean > LIMITS["cython_mean"] else [], mean and mean <= LIMITS["cython_mean"])
    bad = [op["key"] for op in ops if op["kind"] == "error"
           and max(ratios(op)["cython"] or 0, ratios(op)["python"] or 0) > LIMITS["error"]]
    goal("binding errors no slower than either peer (native/Cython and native/CPython <= 1.00)", bad, not bad)
    bad = [op["key"] for op in data["operations"]
           if op["key"] in HOST_ERRORS and (ratios(op)["cython"] or 0) > LIMITS["host_error"]]
    goal(f"host errors leaving a function: native/Cython <= {LIMITS['host_error']:.2f}", bad, not bad)
    bad = [op["key"] for op in ops if op.get("floor_same_work") and (ratios(op)["floor"] or 0) > LIMITS["floor"]]
    goal("native/floor <= 1.00 where the floor does the same work", bad, not bad)
    bad = [op["key"] for op in ops if op["kind"] == "pandas" and (ratios(op)["python"] or 0) > LIMITS["pandas"]]
    goal(f"pandas-bound operations within {LIMITS['pandas']} of the same pandas calls made directly", bad, not bad)
    bad = [name for name, series in data.get("series", {}).items()
           if series["growth"].get("native", 1.0) > LIMITS["growth"]]
    goal(f"native cost per item flat across sizes (growth <= {LIMITS['growth']}x)", bad, not bad)
    memory = data.get("memory")
    if memory:
        bad = [f"{state} {m['native'][state]:.0f} > {m['cython'][state]:.0f}" for state in ("constructed", "resolved")
               for m in [memory] if round(m["native"][state]) > LIMITS["memory"] * round(m["cython"][state])]
        goal("bytes per DeferredQuote no more than the Cython peer's", bad, not bad)
    imports = data.get("imports")
    if imports:
        bad = [f"{module} {ratio(f['native'], f['cython']):.2f}" for module, f in imports.items()
               if (ratio(f["native"], f["cython"]) or 0) > LIMITS["import"]]
        goal("import time no more than the Cython-compiled module's, for each module", bad, not bad)
    return goals, mean


def series_of(data):
    """Per-item cost of every flavor at every size, and its growth."""
    out = {}
    for op in data["scaling"]:
        entry = out.setdefault(op["series"], {"sizes": [], "per_item": {}, "growth": {}})
        entry["sizes"].append(op["items"])
        for flavor, seconds in op["seconds"].items():
            entry["per_item"].setdefault(flavor, []).append(seconds / op["items"])
    for entry in out.values():
        for flavor, values in entry["per_item"].items():
            entry["growth"][flavor] = growth(list(zip(entry["sizes"], values)))
    return out


def render(data, out=sys.stdout):
    def p(line=""):
        print(line, file=out)

    env = data["environment"]
    p(f"Python {env['python']}, NumPy {env['numpy']}, pandas {env['pandas']}, Cython {env['cython']}, "
      f"{env['cpus']} CPUs, OPENBLAS_NUM_THREADS={env['openblas_num_threads']}, "
      f"{'quick' if data['quick'] else 'full'} run: flavors in turns, best of {data['rounds']} rounds")
    p("ratios are native/other; '!' marks a ratio over its goal")
    head = f"{'operation':<74} {'native':>9} {'Cython':>9} {'CPython':>9} {'floor':>9} {'n/Cy':>7} {'n/Py':>7} {'n/fl':>7}"
    ops = data["operations"]
    for kind in ("call", "error", "pandas", "namespace"):
        rows = [op for op in ops if op["kind"] == kind]
        if not rows:
            continue
        p()
        p(f"{KIND_TITLES[kind]}")
        p(head)
        for op in rows:
            s, r = op["seconds"], ratios(op)
            py_limit = LIMITS["pandas"] if kind == "pandas" else LIMITS["error"] if kind == "error" else None
            floor_limit = LIMITS["floor"] if op.get("floor_same_work") else None
            floor_text = fmt(r["floor"], floor_limit) + ("" if op.get("floor_same_work") or not r["floor"] else "*")
            if op["key"] in HOST_ERRORS:
                py_limit = None
            title = op["title"] + limit_note(op["key"])
            p(f"{title[:74]:<74} {duration(s.get('native')):>9} {duration(s.get('cython')):>9} "
              f"{duration(s.get('python')):>9} {duration(s.get('floor')):>9} {fmt(r['cython'], cython_limit(op['key'], kind)):>7} "
              f"{fmt(r['python'], py_limit):>7} {floor_text:>7}")
    if any("floor" in op["seconds"] and not op.get("floor_same_work") for op in ops):
        p("  * the floor does less work than the module (no goal)")

    series = data.get("series", {})
    if series:
        p()
        p("cost per item across sizes (growth: largest rise of per-item cost from a smaller size to a larger one)")
        for name, entry in series.items():
            p(f"  {name}")
            for flavor in ("native", "cython", "python"):
                if flavor not in entry["per_item"]:
                    continue
                cells = "  ".join(f"{size:>7,}: {duration(v):>9}" for size, v in zip(entry["sizes"],
                                                                                       entry["per_item"][flavor]))
                g = entry["growth"][flavor]
                mark = "!" if flavor == "native" and g > LIMITS["growth"] else " "
                p(f"    {flavor:<7} {cells}   growth {g:.2f}{mark}")
            if "cython" in entry["per_item"]:
                cells = "  ".join(f"{size:>7,}: {fmt(ratio(a, b)):>9}" for size, a, b in
                                  zip(entry["sizes"], entry["per_item"]["native"], entry["per_item"]["cython"]))
                p(f"    {'n/Cy':<7} {cells}")

    imports = data.get("imports")
    if imports:
        p()
        p(f"import time (fresh interpreter, dependencies imported first, best of {data['import_rounds']})")
        p(f"  {'module':<16} {'native':>9} {'Cython':>9} {'CPython':>9} {'n/Cy':>6} {'n/Py':>6}")
        for module, f in imports.items():
            p(f"  {module:<16} {duration(f['native']):>9} {duration(f['cython']):>9} {duration(f['python']):>9} "
              f"{fmt(ratio(f['native'], f['cython'])):>6} {fmt(ratio(f['native'], f['python'])):>6}")

    memory = data.get("memory")
    if memory:
        p()
        p(f"bytes per DeferredQuote over {data['memory_ticks']:,} ticks (tracemalloc, constructed / resolved)")
        for flavor, m in memory.items():
            p(f"  {flavor:<8} {m['constructed']:8.1f} / {m['resolved']:8.1f}")

    goals, mean = evaluate(data)
    p()
    p("goals")
    for g in goals:
        failing = f"  ({', '.join(g['failing'])})" if g["failing"] and not g["met"] else ""
        p(f"  [{'met' if g['met'] else 'NOT met'}] {g['goal']}{failing}")
    call_bound = [op for op in goal_rows(ops) if op["kind"] in CALL_BOUND]
    means = {
        "native/Cython call-bound": mean,
        "native/CPython call-bound": geomean(ratios(op)["python"] for op in call_bound),
        "native/floor same work": geomean(ratios(op)["floor"] for op in ops if op.get("floor_same_work")),
        "native/direct pandas": geomean(ratios(op)["python"] for op in ops if op["kind"] == "pandas"),
    }
    p()
    met = sum(g["met"] for g in goals)
    p("summary: geometric means " + ", ".join(f"{k} {v:.3f}" for k, v in means.items() if v)
      + f" ({len(call_bound)} call-bound operations); goals met {met} of {len(goals)}: "
      + ", ".join(f"{i + 1} {'met' if g['met'] else 'NOT met'}" for i, g in enumerate(goals)))
    return goals, means


def load_runs(path):
    """The runs recorded in a results file, by interpreter ("3.13"), oldest first."""
    try:
        with open(path) as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    runs = data.get("runs", {})
    return dict(sorted(runs.items(), key=lambda item: version_key(item[0])))


def version_key(label):
    major, _, rest = label.partition(".")
    minor, _, flavor = rest.partition("-")
    return int(major), int(minor), flavor


def save_run(path, label, data):
    """Records `data` as the run of interpreter `label`, keeping the others."""
    runs = load_runs(path)
    runs[label] = data
    with open(path, "w") as f:
        json.dump({"runs": dict(sorted(runs.items(), key=lambda item: version_key(item[0])))}, f, indent=1)


def summary(runs, out=sys.stdout):
    """One table over the runs of several interpreters: native/Cython of every
    operation per interpreter, the import and memory ratios, the goals."""
    def p(line=""):
        print(line, file=out)

    labels = list(runs)
    width = 8
    head = f"{'native/Cython':<62}" + "".join(f"{label:>{width}}" for label in labels)
    p(", ".join(f"{label}: Python {r['environment']['python']}, pandas {r['environment']['pandas']}, "
                f"NumPy {r['environment']['numpy']}, Cython {r['environment']['cython']}"
                + (" (quick)" if r["quick"] else "") for label, r in runs.items()))
    p("'!' marks a ratio over its goal")
    keys = list(dict.fromkeys(op["key"] for r in runs.values() for op in r["operations"]))
    for kind in ("call", "error", "pandas", "namespace"):
        rows = [k for k in keys if any(op["key"] == k and op["kind"] == kind for r in runs.values()
                                       for op in r["operations"])]
        if not rows:
            continue
        p()
        p(head.replace("native/Cython", KIND_TITLES[kind].partition(" (")[0] + ": native/Cython"
                       + ("  (native/CPython)" if kind == "pandas" else ""), 1)[:62].ljust(62)
          + head[62:])
        for key in rows:
            cells, title = [], key
            for r in runs.values():
                op = next((op for op in r["operations"] if op["key"] == key), None)
                if op is None:
                    cells.append("-")
                    continue
                title = op["title"] + limit_note(key)
                rs = ratios(op)
                if kind == "pandas":
                    cells.append(f"{fmt(rs['cython'])}({fmt(rs['python'], LIMITS['pandas']).strip()})")
                else:
                    cells.append(fmt(rs["cython"], cython_limit(key, kind)))
            cell_width = 16 if kind == "pandas" else width
            p(f"{title[:62]:<62}" + "".join(f"{c:>{cell_width}}" for c in cells))
    p()
    p(f"{'geometric mean, call-bound (goal <= %.2f)' % LIMITS['cython_mean']:<62}"
      + "".join(f"{fmt(r.get('geometric_means', {}).get('native/Cython call-bound'), LIMITS['cython_mean']):>{width}}"
                for r in runs.values()))
    p(f"{'geometric mean native/CPython, call-bound':<62}"
      + "".join(f"{fmt(r.get('geometric_means', {}).get('native/CPython call-bound')):>{width}}"
                for r in runs.values()))
    modules = list(dict.fromkeys(m for r in runs.values() for m in r.get("imports", {})))
    for module in modules:
        cells = []
        for r in runs.values():
            f = r.get("imports", {}).get(module)
            cells.append(fmt(ratio(f["native"], f["cython"]), LIMITS["import"]) if f else "-")
        p(f"{'import ' + module + ': native/Cython':<62}" + "".join(f"{c:>{width}}" for c in cells))
    cells = []
    for r in runs.values():
        m = r.get("memory")
        # Whole bytes, as the goal compares them: tracemalloc's averages carry a fraction of noise.
        cells.append(fmt(ratio(round(m["native"]["resolved"]), round(m["cython"]["resolved"])), LIMITS["memory"])
                     if m else "-")
    p(f"{'bytes per resolved DeferredQuote: native/Cython':<62}" + "".join(f"{c:>{width}}" for c in cells))
    p()
    p("goals (met / NOT met per interpreter)")
    texts = list(dict.fromkeys(g["goal"] for r in runs.values() for g in r.get("goals", [])))
    for text in texts:
        cells = []
        for r in runs.values():
            g = next((g for g in r.get("goals", []) if g["goal"] == text), None)
            cells.append("-" if g is None else "met" if g["met"] else "NOT")
        p(f"  {text[:60]:<60}" + "".join(f"{c:>{width}}" for c in cells))
    for label, r in runs.items():
        failing = [f"{g['goal'].partition(' (')[0]}: {', '.join(g['failing'])}" for g in r.get("goals", [])
                   if not g["met"] and g["failing"]]
        if failing:
            p(f"  {label} not met: " + "; ".join(failing))


def main(argv) -> None:
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", nargs="?", default="bench/results.json")
    parser.add_argument("--summary", action="store_true", help="one table across the interpreters' runs")
    args = parser.parse_args(argv)
    runs = load_runs(args.path)
    if not runs:
        raise SystemExit(f"no runs in {args.path}")
    if args.summary:
        summary(runs)
        return
    for label, data in runs.items():
        print(f"== {label}")
        render(data)
        print()


if __name__ == "__main__":
    main(sys.argv[1:])

"""Draws the runs of bench/results.json: native/Cython and native/CPython of
every operation, one bar per interpreter, the line at 1.0 drawn (left of it
the native module is faster).

    python bench/plot.py [bench/results.json] [bench/results.png]
"""
from __future__ import annotations

import math
import sys

import report

KINDS = ("call", "error", "pandas", "namespace")


def rows_of(runs):
    """(key, label, kind) of every operation of the runs, call-bound first."""
    seen = {}
    for run in runs.values():
        for op in run["operations"]:
            if op["key"] not in seen:
                title, note = op["title"], report.limit_note(op["key"])
                if len(title) + len(note) > 58:
                    title = title[:55 - len(note)] + "..."
                seen[op["key"]] = (op["key"], title + note, op["kind"])
    return sorted(seen.values(), key=lambda row: KINDS.index(row[2]) if row[2] in KINDS else len(KINDS))


def draw(runs, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedFormatter, FixedLocator, NullFormatter

    rows = rows_of(runs)
    labels = list(runs)
    colours = plt.get_cmap("viridis")(
        [0.5] if len(labels) == 1 else [i / (len(labels) - 1) * 0.9 for i in range(len(labels))])
    height = 0.8 / len(labels)
    fig, axes = plt.subplots(1, 2, figsize=(17, 0.42 * len(rows) * max(1, len(labels) / 3) + 2.5), sharey=True)
    panels = (("cython", "native / Cython-compiled peer"),
              ("python", "native / the module's Python on CPython\n(pandas-bound: / the same pandas calls made directly)"))
    for axis, (other, title) in zip(axes, panels):
        values_seen = [1.0]
        for j, (label, colour) in enumerate(zip(labels, colours)):
            ops = {op["key"]: op for op in runs[label]["operations"]}
            ys, xs = [], []
            for i, (key, _, _) in enumerate(rows):
                r = report.ratios(ops[key])[other] if key in ops else None
                if r:
                    ys.append(i - 0.4 + height * (j + 0.5))
                    xs.append(r)
            values_seen += xs
            env = runs[label]["environment"]
            axis.barh(ys, [x - 1 for x in xs], left=1, height=height, color=colour,
                      label=f"{label} (pandas {env['pandas']})")
        low, high = min(values_seen), max(values_seen)
        axis.set_xscale("log")
        axis.set_xlim(min(0.5, low / 1.2), max(2.0, high * 1.2))
        ticks = [t for t in (0.1, 0.2, 0.3, 0.5, 0.8, 1.0, 1.25, 2, 3, 5, 10) if low / 1.3 <= t <= high * 1.3 or t == 1.0]
        axis.xaxis.set_major_locator(FixedLocator(ticks))
        axis.xaxis.set_major_formatter(FixedFormatter([f"{t:g}" for t in ticks]))
        axis.xaxis.set_minor_formatter(NullFormatter())
        axis.axvline(1.0, color="black", linewidth=1.2)
        if other == "cython":
            axis.axvline(report.LIMITS["cython_mean"], color="grey", linewidth=0.8, linestyle="--")
        axis.set_title(title, fontsize=10)
        axis.grid(axis="x", which="major", alpha=0.3)
        for i in range(1, len(rows)):
            if rows[i][2] != rows[i - 1][2]:
                axis.axhline(i - 0.5, color="grey", linewidth=0.6)
    axes[0].set_yticks(range(len(rows)))
    axes[0].set_yticklabels([f"{title}" for _, title, _ in rows], fontsize=8)
    axes[0].invert_yaxis()
    axes[1].legend(loc="lower right", fontsize=8)
    means = ", ".join(f"{label} {m:.2f}" for label, run in runs.items()
                      if (m := run.get("geometric_means", {}).get("native/Cython call-bound")) and math.isfinite(m))
    fig.suptitle("native module against its peers, per operation (left of 1.0: native faster; dashed: the "
                 f"geometric-mean goal)\ngeometric mean native/Cython over the call-bound operations: {means}",
                 fontsize=11)
    # Room above the panels for the two-line title, whatever the figure's height.
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.6 / fig.get_figheight()))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv):
    source = argv[0] if argv else "bench/results.json"
    target = argv[1] if len(argv) > 1 else source.removesuffix(".json") + ".png"
    runs = report.load_runs(source)
    if not runs:
        raise SystemExit(f"no runs in {source}")
    draw(runs, target)
    print(f"drawn {len(runs)} run(s) into {target}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])

"""Prints, per benchmark group, each contender's median and its ratio to native.

    python bench/report.py bench/results.json
"""
import collections
import json
import sys


def main(path: str) -> None:
    with open(path) as f:
        data = json.load(f)
    groups = collections.defaultdict(dict)
    for b in data["benchmarks"]:
        contender = b["params"].get("impl") if b.get("params") else None
        groups[b["group"] or b["name"]][contender or b["name"]] = b["stats"]["median"]
    for group in sorted(groups):
        runs = groups[group]
        base = runs.get("native")
        print(group)
        for name, median in sorted(runs.items(), key=lambda kv: kv[1]):
            ratio = f"{median / base:6.2f}x native" if base else ""
            print(f"    {name:<10} {median * 1e9:12.1f} ns   {ratio}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "bench/results.json")

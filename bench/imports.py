"""Import time of each module, native against its Python and Cython peers.

Every sample is a fresh interpreter that first imports everything the
module imports (read from the peer's import statements) and the native
module's parent package, and finds every module (so that the finder of each
folder has read its listing, whichever flavor comes first), then times the
first import of each of the twelve modules (four modules x three flavors),
the order rotating from process to process.  The figure is a module's own
set-up: loading it, binding its imports, making its functions and classes,
running its decorators."""
from __future__ import annotations

import ast
import json
import math
import os
import pathlib
import subprocess
import sys

import harness
import renditions

HERE = pathlib.Path(__file__).resolve().parent
MODULES = {
    "calendar": "zarnith.korvane.datac.services.calendar",
    "basic": "zarnith.korvane.datac.services.basic",
    "payout_ledger": "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "deferred_quote": "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
}

CHILD = r"""
import importlib, importlib.util, json, sys, time
sys.path[:0] = PATHS
import renditions
renditions.install()
for name in DEPENDENCIES:
    importlib.import_module(name)
for _, name in ORDER:   # every folder's finder made and its listing cached, for all flavors alike
    importlib.util.find_spec(name)
clock = time.perf_counter
seconds = {}
for key, name in ORDER:
    start = clock()
    importlib.import_module(name)
    seconds[key] = clock() - start
print(json.dumps(seconds))
"""


def dependencies(path: pathlib.Path) -> list[str]:
    names = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.append(node.module)
    return names


def targets() -> list[tuple[str, str]]:
    """(module/flavor key, import name) of the twelve timed imports."""
    out = []
    for short, name in MODULES.items():
        out += [(f"{short}/native", name), (f"{short}/python", f"{short}_peer"), (f"{short}/cython", f"{short}_peer_cy")]
    return out


def measure(rounds: int) -> dict:
    deps = []
    for short, name in MODULES.items():
        deps += dependencies(renditions.SOURCES[short]) + [name.rpartition(".")[0]]
    deps = list(dict.fromkeys(deps))
    order = targets()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONDONTWRITEBYTECODE="")
    paths = [str(harness.BUILD), str(HERE)]
    best = {key: math.inf for key, _ in order}
    for r in range(rounds + 1):   # the first process writes the peers' bytecode caches and is not counted
        k = r % len(order)
        rotated = order[k:] + order[:k]
        code = f"PATHS = {paths!r}\nDEPENDENCIES = {deps!r}\nORDER = {rotated!r}\n" + CHILD
        done = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
        if r == 0:
            continue
        for key, seconds in json.loads(done.stdout.strip().splitlines()[-1]).items():
            best[key] = min(best[key], seconds)
    result = {}
    for short in MODULES:
        result[short] = {flavor: best[f"{short}/{flavor}"] for flavor in ("native", "cython", "python")}
    return result


if __name__ == "__main__":
    for short, figures in measure(int(sys.argv[1]) if len(sys.argv) > 1 else 5).items():
        print(short, {k: f"{v * 1e6:.0f} us" for k, v in figures.items()})

"""Timing core of the benchmarks: flavors of one operation measured in turns.

An operation has one sampler per flavor ("native", "cython", "python",
"floor", ...).  A sampler runs the operation ``n`` times and returns the
seconds spent in it.  ``measure`` calibrates ``n`` on the first flavor so that
one sample lasts about ``target`` seconds, then takes ``rounds`` samples of
every flavor, the flavors alternating within each round (and the order
rotating from round to round), and keeps each flavor's best sample: machine
noise falls on all flavors alike and the best of the rounds is the figure.
"""
from __future__ import annotations

import dataclasses
import gc
import math
import pathlib
import sys
import time
import warnings
from typing import Callable, Iterable

Sampler = Callable[[int], float]
# The compiled peers and floors of the running interpreter (each version
# compiles its own, by its own Cython, into its own folder).
BUILD = pathlib.Path(__file__).resolve().parent / "_build" / sys.implementation.cache_tag

UNROLL = 10
# Rounds of the pandas-bound operations (quick run, full run): samples of one
# or a few calls each, many of them, so the best is a quiet one.
PANDAS_ROUNDS = {True: 9, False: 25}


def loop(statement: str | list[str], prepare: Callable[[], None] | None = None, **names) -> Sampler:
    """A sampler running ``statement`` (one or more lines) ``n`` times, with
    ``names`` as local variables.  The statement is written out ``UNROLL``
    times per pass so the loop around it costs next to nothing.  ``prepare``
    runs, untimed, before each sample."""
    lines = [statement] if isinstance(statement, str) else statement
    body = "".join("        " + line + "\n" for _ in range(UNROLL) for line in lines)
    params = ", ".join(["_n", "_clock", *names])
    source = (f"def run({params}):\n"
              f"    _start = _clock()\n"
              f"    for _ in range(_n):\n{body}"
              f"    return _clock() - _start\n")
    namespace: dict = {}
    exec(compile(source, f"<bench loop: {lines[0]}>", "exec"), namespace)
    run = namespace["run"]
    values = tuple(names.values())

    def sample(n: int) -> float:
        if prepare:
            prepare()
        passes = max(1, n // UNROLL)
        return run(passes, time.perf_counter, *values) * n / (passes * UNROLL)

    return sample


def loop_later(statement: str | list[str], names: Callable[[], dict]) -> Sampler:
    """A ``loop`` sampler whose local variables are made by ``names()`` when
    it first runs, for objects that exist only once the operation has been
    entered (its fakes installed)."""
    made: list[Sampler] = []

    def sample(n: int) -> float:
        if not made:
            made.append(loop(statement, **names()))
        return made[0](n)

    return sample


def each(call: Callable, setup: Callable[[], tuple] | None = None,
         prepare: Callable[[], None] | None = None) -> Sampler:
    """A sampler timing ``call(*setup())`` one call at a time; the set-up of
    each call, and ``prepare`` before each sample, are not timed."""
    def sample(n: int) -> float:
        if prepare:
            prepare()
        total = 0.0
        clock = time.perf_counter
        for _ in range(n):
            args = setup() if setup else ()
            start = clock()
            call(*args)
            total += clock() - start
        return total

    return sample


@dataclasses.dataclass
class Operation:
    """One row of the table.

    kind: "call" (call-bound: the module's own work dominates), "pandas"
    (pandas-bound: the ``python`` flavor makes exactly the same pandas calls
    directly), "error" (an exception leaving the function, also call-bound).
    floor_same_work: the floor does all the work the module does, so the
    native figure is held to it.
    """
    key: str
    title: str
    kind: str
    samplers: dict[str, Sampler]
    floor_same_work: bool = False
    enter: Callable[[], None] | None = None
    leave: Callable[[], None] | None = None
    check: Callable[[], None] | None = None
    # A cost-growth series: sampler keys are "flavor@size", ``items`` maps
    # each size to the work items of one operation, and every sampler is
    # calibrated on its own.
    series: str | None = None
    items: dict[str, int] | None = None
    target: float | None = None   # seconds per sample, overriding the run's
    rounds: int | None = None     # rounds, overriding the run's


@dataclasses.dataclass
class Settings:
    rounds: int
    target: float          # seconds per sample
    max_n: int = 10_000_000


def calibrate(sampler: Sampler, target: float, max_n: int) -> int:
    n = 1
    while True:
        elapsed = sampler(n)
        if elapsed >= target / 8 or n >= max_n:
            break
        n *= 8 if elapsed < target / 64 else 2
    return max(1, min(max_n, math.ceil(n * target / max(elapsed, 1e-9))))


def measure(op: Operation, settings: Settings) -> dict:
    """Best seconds per operation of every flavor, measured in turns."""
    if op.enter:
        op.enter()
    try:
        if op.check:
            op.check()
        flavors = list(op.samplers)
        target = op.target or settings.target
        if op.series:
            n = {f: calibrate(op.samplers[f], target, settings.max_n) for f in flavors}
        else:
            n = dict.fromkeys(flavors, calibrate(op.samplers[flavors[0]], target, settings.max_n))
        best = {f: math.inf for f in flavors}
        gc_was_enabled = gc.isenabled()
        rounds = op.rounds or settings.rounds
        for r in range(rounds):
            order = flavors[r % len(flavors):] + flavors[:r % len(flavors)]
            for flavor in order:
                gc.disable()
                try:
                    elapsed = op.samplers[flavor](n[flavor])
                finally:
                    if gc_was_enabled:
                        gc.enable()
                best[flavor] = min(best[flavor], elapsed / n[flavor])
        gc.collect()
        return {"n": n, "rounds": rounds, "seconds": best}
    finally:
        if op.leave:
            op.leave()



class Saved:
    """The named globals of some modules, saved by ``enter`` (which then sets
    those given as keywords) and put back by ``leave``: the fakes an operation
    installs never outlive it."""

    def __init__(self, modules: Iterable, *names: str, **fakes):
        self.modules, self.names, self.fakes, self.values = list(modules), names + tuple(fakes), fakes, {}

    def enter(self) -> None:
        for m in self.modules:
            self.values[m] = tuple(getattr(m, name) for name in self.names)
            for name, fake in self.fakes.items():
                setattr(m, name, fake)

    def leave(self) -> None:
        for m, values in self.values.items():
            for name, value in zip(self.names, values):
                setattr(m, name, value)


def without_future_warnings(function: Callable) -> Callable:
    """``function`` with FutureWarning not shown.  The compiled peer holds a
    table by one reference fewer than interpreted code does, which pandas takes
    for a chained assignment and warns of; the warning is still made (and paid
    for) by that flavor, it is only not listed."""
    def run(*args):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            return function(*args)
    return run

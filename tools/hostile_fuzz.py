"""A seeded fuzz of the native modules under hostile hosts and callers.

Every case builds, from its seed, a host whose objects keep in their instance
dicts a key that collides with a name the module reads, and a plan of actions
that run whenever host code runs (a colliding key compared, a host function
called): replace or empty an instance dict, delete an attribute, change an
object's class, rebind a module global, store it again under an equal str
made at run time, bind it by a lazy import (3.15), give a property another
getter, reset the partial being called, call the module again (re-entrance),
answer the tick itself as its bar (a self-referential host) or a chain of
ticks whose prices are one another's getters (a read through many different
function objects), collect garbage, raise.  From 3.12 a case may also have another extension's dict watcher on the module's
namespace run the plan while a store is on its way (between the interpreter's
notice and the store itself), and a case may run the native side in a thread
with a small stack (256 KiB to 1 MiB; the Python side keeps the default, which
its own recursion count is sized for). The same case runs against the native
module and against its Python rendition (the file beside the module's C++
source, bench/renditions.py); the outcomes (value, or exception type and
message) are compared. Cases run in worker interpreters with the debug
allocator (PYTHONMALLOC=debug), so that a read of freed memory shows; a worker
that dies is rerun case by case to name the seed that kills it.

    python tools/hostile_fuzz.py [--cases 20000] [--seed 0] [--jobs 8] [--show 10]

Exit status 1 when a case crashed the interpreter on the native side; a crash
of the Python side (the interpreter's own defects: 3.12 and 3.13 specialise an
attribute read by a lookup that does not hold the dict it searches) is listed
apart.  Differences from Python are listed.
"""
from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BLOCK = 250  # cases per worker interpreter


# ---- the worker: cases run in this process ---------------------------------------

def worker(first, count):
    import datetime
    import functools
    import gc
    import importlib
    import random
    import threading
    import types

    sys.path.insert(0, str(ROOT / "bench"))
    import renditions
    renditions.install()
    sys.setrecursionlimit(400)
    native = {
        "dq": importlib.import_module("zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote"),
        "cal": importlib.import_module("zarnith.korvane.datac.services.calendar"),
    }
    python = {"dq": importlib.import_module("deferred_quote_peer"), "cal": importlib.import_module("calendar_peer")}
    day = datetime.date(2024, 2, 19)
    prices = ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited")
    actions = ("replace_dict", "copy_dict", "delete", "class", "rebind", "reenter", "collect", "raise", "getter",
               "self_bar", "reset_partial", "runtime_key", "lazy", "chain", "nothing")
    names = ("gid", "ensure_date_str", "int8_to_date", "int_to_datetime", "Environment")

    class Host:
        def __repr__(self):
            return "<Host>"

    class OtherHost:
        def __repr__(self):
            return "<OtherHost>"

    compared = {"count": 0}  # the colliding keys' comparisons of the side running

    class Collider:
        def __init__(self, name, fire):
            self.name, self.fire = name, fire

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            compared["count"] += 1
            return self.fire()

    class Case:
        def __init__(self, seed, mod, kind):
            self.rng = random.Random(seed)
            self.mod, self.kind = mod, kind
            # Each action with the numbers it chooses by, drawn now: the two sides
            # then take the same actions wherever the same host code runs.
            self.plan = [(self.rng.choice(actions), self.rng.random(), self.rng.random())
                         for _ in range(self.rng.randint(1, 5))]
            self.live = False  # actions run only while the module is at work
            self.watched = False  # and, when set, from a watcher of the module's namespace
            self.storing = False  # but not while an action of the plan changes that namespace itself
            self.taken = []
            self.depth = 0
            self.hosts = []
            self.bar = None
            self.tick = None
            self.partial = None
            self.saved = dict(vars(mod))
            self.getters = {}

        def host(self, **attrs):
            obj = Host()
            for name, value in attrs.items():
                setattr(obj, name, value)
            for i in range(self.rng.randint(0, 12)):
                setattr(obj, f"field{i}", i)
            if attrs and self.rng.random() < 0.7:
                name = self.rng.choice(sorted(attrs))
                obj.__dict__[Collider(name, lambda o=obj: self.hook(o))] = attrs[name]
            self.hosts.append(obj)
            return obj

        def hook(self, obj=None):
            """Host code runs: the next action of the plan.  Returns what a
            colliding key's __eq__ answers."""
            if not self.plan or not self.live:
                return False
            action, r, answer = self.plan.pop(0)
            self.taken.append(action)

            def pick(items):
                return items[int(r * len(items))]

            target = obj if obj is not None else (pick(self.hosts) if self.hosts else None)
            if action == "replace_dict" and target is not None:
                target.__dict__ = {}
            elif action == "copy_dict" and target is not None:
                target.__dict__ = dict(target.__dict__)
            elif action == "delete" and target is not None and target.__dict__:
                del target.__dict__[pick(sorted(target.__dict__, key=str))]
            elif action == "class" and target is not None:
                target.__class__ = OtherHost
            elif action in ("rebind", "runtime_key", "lazy"):
                # A change of the module's namespace: the watcher, which the
                # interpreter calls in the middle of it, runs no action then
                # (one that changed the same dict there would break the
                # interpreter's own change, on either side).
                name, namespace = pick(names), vars(self.mod)
                self.storing = True
                try:
                    if action == "rebind" and name in namespace:
                        setattr(self.mod, name, self.fake(name))
                    elif action == "runtime_key" and name in namespace:
                        # stored again under an equal str made now, not the interned one
                        namespace["".join(list(name))] = namespace.pop(name)
                    elif action == "lazy" and sys.version_info >= (3, 15) and name in namespace:
                        # bound by a lazy import, resolved where it is read
                        holder = types.ModuleType("fuzz_lazy_holder")
                        setattr(holder, name, self.fake(name))
                        sys.modules["fuzz_lazy_holder"] = holder
                        exec(f"lazy from fuzz_lazy_holder import {name}", namespace)
                finally:
                    self.storing = False
            elif action == "chain" and hasattr(self.mod, "DeferredQuote"):
                self.bar = self.chain(2 + int(r * 40))
            elif action == "reenter" and self.depth < 3:
                self.depth += 1
                try:
                    self.run_target()
                except Exception:
                    pass
                self.depth -= 1
            elif action == "collect":
                gc.collect()
            elif action == "raise":
                raise LookupError("from the host")
            elif action == "getter" and hasattr(self.mod, "DeferredQuote"):
                name = pick(("_bar",) + prices)
                prop = vars(self.mod.DeferredQuote)[name]
                self.getters.setdefault(name, prop.fget)
                prop.__init__(lambda tick: "replaced")
                # Set again on the class, for the Python side's sake: from
                # 3.12 the interpreter's LOAD_ATTR_PROPERTY keeps calling the
                # old getter, which self.getters holds, until the class's
                # version changes.  The modules' reads see the new getter either
                # way (tests/test_specialize.py).
                setattr(self.mod.DeferredQuote, name, prop)
            elif action == "self_bar":
                self.bar = self.tick
            elif action == "reset_partial" and self.partial is not None:
                self.partial.__setstate__((print, (), None, None))
                gc.collect()
            return answer < 0.5

        def chain(self, length):
            """`length` ticks of classes whose price property is the next
            price's getter, each tick's bar the next tick and the last one's
            the bar: a read that goes through many different function objects
            of the module, every one of them on the stack at once.  (A cycle
            of them ends in RecursionError at a depth that the two sides count
            apart: tests/test_hostile.py.)"""
            cls = self.mod.DeferredQuote
            links = [type(f"Link{k}", (cls,), {prices[k - 1]: property(vars(cls)[prices[k]].fget)})
                     for k in range(len(prices))]
            ticks = [links[k % len(links)]("600519.SH", {}, day) for k in range(length)]
            for tick, following in zip(ticks, ticks[1:]):
                tick._DeferredQuote__bar = following
            ticks[-1]._DeferredQuote__bar = self.bar
            return ticks[0]

        def fake(self, name):
            rng = self.rng
            if name == "Environment":
                def get_bar(code, dt, frequency):
                    self.hook()
                    return self.bar
                env = self.host(data_proxy=self.host(get_bar=get_bar))
                return self.host(get_instance=lambda: (self.hook(), env)[1])
            if name == "gid":
                days = [rng.choice([20240219, 20240220, 20240221, 2024, -1]) for _ in range(rng.randint(0, 4))]
                table = self.host(tolist=lambda: (self.hook(), list(days))[1])
                data = {key: table for key in ("trade_days", "next_trade_days", "last_trade_days")}
                if rng.random() < 0.5:
                    data[Collider(rng.choice(sorted(data)), lambda: self.hook())] = table
                answer = rng.choice([(data, 0, "ok"), (data, 0, "ok"), (None, 0, ""), (data, 0)])
                return self.host(trade_calendar=lambda **kw: (self.hook(), answer)[1])
            if name == "ensure_date_str":
                return lambda value: (self.hook(), str(value))[1]
            if name == "int8_to_date":
                return lambda value: (self.hook(), day)[1]
            return lambda value: (self.hook(), datetime.datetime(2024, 2, 19))[1]

        def run_target(self):
            mod, rng = self.mod, self.rng
            if self.kind == "dq":
                tick = mod.DeferredQuote("600519.SH", {}, day)
                self.tick = tick
                return [outcome(lambda name=name: getattr(tick, name))
                        for name in rng.sample(("_bar",) + prices, rng.randint(1, 4))]
            name = rng.choice(["_map_expect_type", "get_trading_dates_in_type", "get_trading_dates",
                               "get_next_trading_date"])
            args = {
                "_map_expect_type": (rng.choice(["int", "datetime", "date", "str", "other"]), "%Y%m%d",
                                     [20240219, 20240220][: rng.randint(0, 2)]),
                "get_trading_dates_in_type": ("2024-02-19", "2024-02-21", rng.choice(["int", "date", "str"]),
                                              "%Y"),
                "get_trading_dates": ("2024-02-19", rng.choice(["2024-02-21", ""])),
                "get_next_trading_date": ("2024-02-19",),
            }[name]
            function = getattr(mod, name)
            if rng.random() < 0.4:
                self.partial = functools.partial(function, *[self.copy(a) for a in args])
                return outcome(self.partial)
            return outcome(lambda: function(*args))

        def copy(self, value):
            # arguments only the partial holds
            return list(value) if isinstance(value, list) else "".join(value) if isinstance(value, str) else value

        def run(self):
            try:
                if self.kind == "dq":
                    self.mod.Environment = self.fake("Environment")
                    self.bar = self.host(**{name: float(i) for i, name in enumerate(prices)})
                else:
                    for name in ("gid", "ensure_date_str", "int8_to_date", "int_to_datetime"):
                        setattr(self.mod, name, self.fake(name))
                self.live = True
                return outcome(self.run_target)
            finally:
                self.live = False
                for name, fget in self.getters.items():
                    prop = vars(self.mod.DeferredQuote)[name]
                    prop.__init__(fget)
                    setattr(self.mod.DeferredQuote, name, prop)
                vars(self.mod).update(self.saved)

    address = re.compile(r" at 0x[0-9a-f]+")

    def outcome(read):
        try:
            value = read()
        except RecursionError:
            return "RecursionError"
        except Exception as e:  # noqa: BLE001 - the error is the outcome compared
            return address.sub("", f"{type(e).__name__}: {e}")
        if isinstance(value, list):
            return [outcome(lambda v=v: v) for v in value]
        if isinstance(value, (int, float, str, type(None), datetime.date)):
            return repr(value)
        return type(value).__name__

    # One watcher of the modules' namespaces for the whole worker (watchers
    # are a scarce resource of the interpreter): it runs the plan of the case
    # whose module's namespace is changing, if that case asked for it.
    running = {"case": None}
    watcher = None
    if sys.version_info >= (3, 12):
        import ctypes
        api = ctypes.pythonapi
        api.PyDict_AddWatcher.argtypes, api.PyDict_AddWatcher.restype = [ctypes.c_void_p], ctypes.c_int
        api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
        api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]

        def on_change(event, namespace, key, value):
            case = running["case"]
            if case is not None and case.watched and not case.storing and namespace == id(vars(case.mod)):
                try:
                    case.hook()
                except Exception:  # noqa: BLE001 - the watcher cannot pass it on; neither side sees it
                    pass
            return 0

        callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                    ctypes.c_void_p)(on_change)
        watcher = api.PyDict_AddWatcher(ctypes.cast(callback, ctypes.c_void_p))
        for module in (*native.values(), *python.values()):
            api.PyDict_Watch(watcher, vars(module))

    def run_case(case, stack_kib):
        running["case"] = case
        try:
            if not stack_kib:
                return case.run()
            result = []
            threading.stack_size(stack_kib * 1024)
            try:
                thread = threading.Thread(target=lambda: result.append(case.run()))
            finally:
                threading.stack_size(0)
            thread.start()
            thread.join()
            return result[0]
        finally:
            running["case"] = None

    for seed in range(first, first + count):
        kind = "dq" if seed % 2 else "cal"
        cases = [Case(seed, side[kind], kind) for side in (native, python)]
        # Drawn apart from the case's own numbers, which both sides share.
        extras = random.Random(f"extras {seed}")
        watched = watcher is not None and extras.random() < 0.5
        stack_kib = extras.choice([0, 0, 256, 512, 1024])
        for case in cases:
            case.watched = watched
        results, comparisons = [], []
        for side, case, stack in (("native", cases[0], stack_kib), ("python", cases[1], 0)):
            # Which side a worker that dies was running, for the driver.
            print(f"running {seed} {side}", file=sys.stderr, flush=True)
            compared["count"] = 0
            results.append(run_case(case, stack))
            comparisons.append(compared["count"])
        print(f"running {seed} both", file=sys.stderr, flush=True)  # a crash in the collection counts as ours
        gc.collect()
        print(json.dumps({"seed": seed, "kind": kind, "native": results[0], "python": results[1],
                          "compared": comparisons, "taken": cases[0].taken, "watched": watched,
                          "stack_kib": stack_kib}), flush=True)
    if watcher is not None:
        api.PyDict_ClearWatcher(watcher)


# ---- the driver ------------------------------------------------------------------

def run_block(first, count):
    env = dict(os.environ, PYTHONMALLOC="debug")
    proc = subprocess.run([sys.executable, __file__, "--worker", str(first), str(count)], capture_output=True,
                          text=True, env=env, timeout=900)
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return proc.returncode, records, proc.stderr


def run_cases(first, count):
    """Runs the cases in worker interpreters; a worker that dies names the
    case it died in (the first without a record), and the rest of its block
    runs in a new worker."""
    records, crashed = [], []
    end = first + count
    while first < end:
        code, found, stderr = run_block(first, end - first)
        records += found
        if code == 0:
            break
        seed = first + len(found)
        running = [line.split()[2] for line in stderr.splitlines() if line.startswith(f"running {seed} ")]
        others = [line for line in stderr.strip().splitlines() if not line.startswith("running ")]
        side = "python" if running and running[-1] == "python" else "native"
        crashed.append((seed, code, side, others[-1:]))
        first = seed + 1
    return records, crashed


# Differences the modules are meant to have: the frame's unpacking error keeps
# its own text.
KNOWN = [(re.compile(r"ValueError: (need more than \d+ values? to unpack|not enough values to unpack \(expected "
                     r"\d+, got \d+\))"), "ValueError: (too few values to unpack)")]


def known(outcome):
    if isinstance(outcome, list):
        return [known(o) for o in outcome]
    for pattern, replacement in KNOWN:
        outcome = pattern.sub(replacement, outcome)
    return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=0, help="the first case's seed")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--show", type=int, default=10, help="differences shown per kind")
    parser.add_argument("--worker", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return 0
    blocks = [(s, min(BLOCK, args.seed + args.cases - s)) for s in range(args.seed, args.seed + args.cases, BLOCK)]
    records, crashed = [], []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for found, died in pool.map(lambda b: run_cases(*b), blocks):
            records += found
            crashed += died
    # The interpreter itself compares a colliding key a second time where one
    # of its reads specialises (docs/interpreters.md), and the plan's next
    # action then runs at another moment: a case whose Python side compared
    # the keys more often than the native side is listed apart.  The native
    # side compares once a read, as the generic lookup does.
    # A case that differs only in its worker, after other cases, and agrees
    # when it runs alone with the native side's outcome unchanged, met the
    # Python side's caches of hot code (3.10: its opcache, which skips the
    # lookup where it hits); it is listed apart too.
    differences, respecialised, warmed = collections.defaultdict(list), [], []
    for r in records:
        if known(r["native"]) != known(r["python"]):
            native_compares, python_compares = r["compared"]
            if python_compares > native_compares:
                respecialised.append(r)
                continue
            code, alone, _ = run_block(r["seed"], 1)
            if code == 0 and alone and alone[0]["native"] == r["native"] and \
                    known(alone[0]["python"]) == known(alone[0]["native"]):
                warmed.append(r)
            else:
                differences[r["kind"]].append(r)
    kinds = collections.Counter(r["kind"] for r in records)
    taken = collections.Counter(a for r in records for a in r["taken"])
    ours = [c for c in crashed if c[2] == "native"]
    print(f"{len(records)} cases ({', '.join(f'{k} {n}' for k, n in sorted(kinds.items()))}), seeds "
          f"{args.seed}..{args.seed + args.cases - 1}: {len(ours)} crashed, "
          f"{sum(map(len, differences.values()))} differ from Python"
          + (f"; the Python rendition crashed the interpreter in {len(crashed) - len(ours)}" if len(ours) < len(crashed)
             else "")
          + (f"; {len(respecialised)} differ where the Python side compared a key more often than the native side "
             "(the interpreter's second lookup when a read specialises)" if respecialised else "")
          + (f"; {len(warmed)} differ only after earlier cases of the worker and agree alone, the native outcome the "
             "same (the Python side's caches of hot code)" if warmed else ""))
    print(f"  actions taken inside the modules' calls: {sum(taken.values())} "
          f"({', '.join(f'{a} {n}' for a, n in taken.most_common())})")
    stacks = collections.Counter(r["stack_kib"] for r in records if r["stack_kib"])
    print(f"  with a dict watcher on the module's namespace: {sum(r['watched'] for r in records)}; "
          f"native side in a small-stack thread: {sum(stacks.values())} "
          f"({', '.join(f'{k} KiB {n}' for k, n in sorted(stacks.items()))})")
    for seed, code, side, last in crashed:
        print(f"  crash: seed {seed}, {side} side, exit status {code}: {' '.join(last)}")
    for kind, found in sorted(differences.items()):
        for r in found[: args.show]:
            print(f"  differs ({kind}), seed {r['seed']}: native {r['native']!r} python {r['python']!r}")
    for r in warmed[: args.show]:
        print(f"  differs after earlier cases alone ({r['kind']}), seed {r['seed']}: native {r['native']!r} "
              f"python {r['python']!r}")
    for r in respecialised[: args.show]:
        print(f"  compared more often on the Python side ({r['kind']}), seed {r['seed']}, "
              f"{r['compared'][1]} comparisons against {r['compared'][0]}: native {r['native']!r} python {r['python']!r}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())

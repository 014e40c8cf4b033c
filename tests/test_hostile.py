"""Hostile hosts and callers: objects that change or free what the modules are
reading while they read it, callers whose arguments die during the call,
cycles that never pass through a Python frame, and daemon threads inside a
call when the interpreter exits.  Each case runs in a fresh interpreter with
the debug allocator (freed memory is filled at once, so a read of it shows),
and ends with the result Python gives for the same code."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import run_python

pytestmark = pytest.mark.compiled("the frame against hostile hosts, compared with the modules' Python")

PRELUDE = """\
import datetime, functools, gc, sys, types
import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as dq
from zarnith.korvane.datac.services import calendar

DAY = datetime.date(2024, 2, 19)

def install_proxy(get_bar):
    proxy = types.SimpleNamespace(get_bar=get_bar)
    dq.Environment = types.SimpleNamespace(get_instance=lambda: types.SimpleNamespace(data_proxy=proxy))

def outcome(read):
    try:
        value = read()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return repr(value) if isinstance(value, (int, float, str, list, type(None))) else type(value).__name__

class Collider:
    # A dict key equal in hash to `name`; on the armed comparison it runs `act`
    # and claims to be equal.
    def __init__(self, name, act):
        self.name, self.act, self.armed = name, act, False
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.act()
            return True
        return False
"""


def run_hostile(code, timeout=120):
    """Runs PRELUDE + code in a fresh interpreter with the debug allocator (on
    malloc under the sanitizer build, whose checks see every block)."""
    allocator = "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"
    return run_python(PRELUDE + textwrap.dedent(code), env=dict(os.environ, PYTHONMALLOC=allocator), timeout=timeout)


def assert_prints(code, expected):
    proc = run_hostile(code)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().splitlines()[-1] == expected, proc.stdout


# ---- a dict searched by a cached read is held while the search runs ----------------

DICT_CASES = {
    # the bar's instance dict replaced by a key's __eq__ while prev_close is looked up in it
    "instance dict of an attribute read": ("""
        class Bar: pass
        tick = dq.DeferredQuote("600519.SH", {}, DAY)
        warm = Bar(); warm.prev_close = 1.0
        tick._DeferredQuote__bar = warm; tick.prev_close
        bar = Bar()
        for i in range(20): setattr(bar, f"field{i}", i)
        key = Collider("prev_close", lambda: setattr(bar, "__dict__", {}))
        bar.__dict__[key] = Bar()
        del warm
        tick._DeferredQuote__bar = bar; key.armed = True
        print(outcome(lambda: tick.prev_close))
    """, "Bar"),
    # the gateway's instance dict replaced while trade_calendar is looked up in it for the call
    "instance dict of a method call": ("""
        class Days:
            def tolist(self): return [20240219]
        class Gateway:
            def trade_calendar(self, market, start_time, end_time):
                return {"trade_days": Days()}, 0, "ok"
        calendar.ensure_date_str = str
        calendar.gid = gateway = Gateway()
        calendar.get_trading_dates_in_type(1, 2, "int")
        for i in range(20): setattr(gateway, f"field{i}", i)
        key = Collider("trade_calendar", lambda: setattr(gateway, "__dict__", {}))
        gateway.__dict__[key] = lambda **kw: ({"trade_days": Days()}, 0, "shadowed")
        key.armed = True
        print(outcome(lambda: calendar.get_trading_dates_in_type(1, 2, "int")))
    """, "[20240219]"),
}


@pytest.mark.parametrize("code, expected", DICT_CASES.values(), ids=DICT_CASES)
def test_cached_lookup_holds_the_dict_it_searches(code, expected):
    assert_prints(code, expected)


# ---- a cached value is read where the dict keeps it, never after it went -----------------

# A dict watcher of another extension's (here through ctypes), registered after
# the modules have read the dict: the interpreter calls it between its notice
# of a change and the store, and it calls the module there.
WATCHER = """
import ctypes
WATCH = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)

def watch(d, name, on_change):
    api = ctypes.pythonapi
    api.PyDict_AddWatcher.argtypes, api.PyDict_AddWatcher.restype = [ctypes.c_void_p], ctypes.c_int
    api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
    key = id(sys.intern(name))
    callback = WATCH(lambda event, dict_, changed, value: (changed == key and on_change(), 0)[1])
    assert api.PyDict_Watch(api.PyDict_AddWatcher(ctypes.cast(callback, ctypes.c_void_p)), d) == 0
    return callback

class Days:
    def __init__(self, day):
        self.day = day
    def tolist(self):
        return [self.day]
"""

WATCHER_CASES = {
    # gid rebound while a watcher calls the module: each rebinding frees the
    # gateway before it, which only the namespace held
    "a module global": ("""
        class Gateway:
            def __init__(self, day):
                self.day = day
            def trade_calendar(self, **request):
                return {"last_trade_days": Days(self.day)}, 0, ""
        calendar.ensure_date_str = str
        calendar.gid = Gateway(20240101)
        previous = lambda: calendar.get_previous_trading_date("2024-02-20")
        previous()
        during = []
        kept = watch(vars(calendar), "gid", lambda: during.append(previous()))
        calendar.gid = Gateway(20240102)
        calendar.gid = Gateway(20240103)
        print(during, previous())
    """, "[datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)] 2024-01-03"),
    # datetime.date read from a module whose date is rebound the same way; the
    # read ends the call at once (today() raises), so nothing else the call
    # does touches a dict between the read and the store
    "a module attribute": ("""
        class Dates:
            def __init__(self, tag):
                self.tag = tag
            def today(self):
                raise LookupError(self.tag)
        calendar.datetime = fake = types.ModuleType("fake_datetime")
        fake.date = Dates("first")
        to_year_end = lambda: outcome(lambda: calendar.get_trading_dates("2024-02-19", ""))
        to_year_end()
        during = []
        kept = watch(vars(fake), "date", lambda: during.append(to_year_end()))
        fake.date = Dates("second")
        fake.date = Dates("third")
        print(during, to_year_end())
    """, "['LookupError: first', 'LookupError: second'] LookupError: third"),
}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers come with 3.12")
@pytest.mark.parametrize("code, expected", WATCHER_CASES.values(), ids=WATCHER_CASES)
def test_a_watcher_between_notice_and_store_sees_the_old_value_and_then_the_new(code, expected):
    assert_prints(WATCHER + textwrap.dedent(code), expected)


# ---- a read that misses searches each dict once ----------------------------------------

# Each case runs against the module and against its Python rendition; a key of
# the name's hash counts the comparisons, which a second search of the same
# dict would make twice (and a key whose __eq__ changes things could answer
# otherwise the second time).
COUNTING = """
sys.path.insert(0, {bench!r})
import renditions
renditions.install()
import calendar_peer, deferred_quote_peer

class Counter:
    def __init__(self, name, seen):
        self.name, self.seen = name, seen
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        self.seen.append(other)
        return False

def context(read):
    try:
        read()
    except AttributeError as e:
        return e.name, type(e.obj).__name__

def case(dq, calendar):
    seen, results = [], []
{body}
    return results, len(seen)

native, python = case(dq, calendar), case(deferred_quote_peer, calendar_peer)
print(native == python, native, python)
"""

MISS_CASES = {
    # 3.11 on keep a plain class's instance dict themselves; an exception's dict is at an offset
    "an attribute read": """
        for base in (object, Exception):
            class Bar(base): pass
            tick = dq.DeferredQuote("600519.SH", {}, DAY)
            warm = Bar(); warm.prev_close = 1.0
            tick._DeferredQuote__bar = warm; tick.prev_close; tick.prev_close
            bar = Bar(); bar.__dict__[Counter("prev_close", seen)] = 0
            tick._DeferredQuote__bar = bar
            results += [outcome(lambda: tick.prev_close), context(lambda: tick.prev_close)]
    """,
    "a method lookup": """
        for base in (object, Exception):
            class Proxy(base): pass
            holder = types.SimpleNamespace(data_proxy=Proxy())
            holder.data_proxy.get_bar = lambda code, dt, frequency: types.SimpleNamespace(open_price=1.0)
            dq.Environment = types.SimpleNamespace(get_instance=lambda: holder)
            price = lambda: dq.DeferredQuote("600519.SH", {}, DAY).open_price
            price(); price()
            holder.data_proxy = Proxy(); holder.data_proxy.__dict__[Counter("get_bar", seen)] = 0
            results += [outcome(price), context(price)]
    """,
    # the module's own lookup goes on to its __getattr__, and words its error by its spec
    "a module attribute": """
        calendar.ensure_date_str = str
        days = types.SimpleNamespace(tolist=lambda: [20240219])
        calendar.gid = types.SimpleNamespace(trade_calendar=lambda **request: ({"trade_days": days}, 0, ""))
        to_year_end = lambda: calendar.get_trading_dates("2024-02-19", "")
        to_year_end(); to_year_end()
        calendar.datetime = fake = types.ModuleType("fake_datetime")
        vars(fake)[Counter("date", seen)] = 0
        results += [outcome(to_year_end), context(to_year_end)]
        fake.__spec__ = types.SimpleNamespace(_initializing=True)
        results.append(outcome(to_year_end))
        del fake.__name__
        results.append(outcome(to_year_end))
        fake.__getattr__ = lambda name: f"from __getattr__: {name}"
        results += [outcome(to_year_end), context(to_year_end)]
    """,
}


@pytest.mark.parametrize("body", MISS_CASES.values(), ids=MISS_CASES)
def test_a_miss_searches_the_dict_once_as_python_does(body):
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
    code = COUNTING.format(bench=bench, body=textwrap.indent(textwrap.dedent(body), "    "))
    proc = run_hostile(code)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().splitlines()[-1].startswith("True "), proc.stdout


# ---- a function object is held while its body runs ------------------------------------

FUNCTION_CASES = {
    # the property's getter, our function, replaced while it runs
    "property getter replaced": ("""
        prop = vars(dq.DeferredQuote)["open_price"]
        def get_bar(code, dt, frequency):
            prop.__init__(lambda self: "replaced")
            return types.SimpleNamespace()
        install_proxy(get_bar)
        print(outcome(lambda: dq.DeferredQuote("600519.SH", {}, DAY).open_price))
    """, "AttributeError: 'types.SimpleNamespace' object has no attribute 'open_price'"),
    # the only holder of the function, a partial, given another function while it runs; the
    # body then fails and reports through the function object
    "partial's function replaced, then an error": ("""
        f = calendar._map_expect_type
        del calendar._map_expect_type
        p = functools.partial(f)
        del f
        def convert(dt):
            p.__setstate__((print, (), None, None))
            raise LookupError("from the host")
        calendar.int_to_datetime = convert
        print(outcome(lambda: p("datetime", None, [20240219])))
    """, "LookupError: from the host"),
}


@pytest.mark.parametrize("code, expected", FUNCTION_CASES.values(), ids=FUNCTION_CASES)
def test_function_is_held_for_its_call(code, expected):
    assert_prints(code, expected)


# ---- the arguments are owned by the call ------------------------------------------------

ARGUMENT_CASES = {
    # positional arguments borrowed from a partial's state, which a host callback resets
    "exact positional call": ("""
        p = functools.partial(calendar._map_expect_type, "str", "%Y/" + "%m/%d".lower(), [20240219, 20240220])
        def convert(dt):
            p.__setstate__((calendar._map_expect_type, (), None, None))
            gc.collect()
            return datetime.datetime.strptime(str(dt), "%Y%m%d")
        calendar.int_to_datetime = convert
        print(outcome(p))
    """, "['2024/02/19', '2024/02/20']"),
    # fewer positionals than parameters: the defaults complete the call
    "call completed by defaults": ("""
        start, end = "".join(["2024", "0219"]), "".join(["2024", "0220"])
        p = functools.partial(calendar.get_trading_dates_in_type, start, end)
        del start, end
        seen = []
        def ensure(value):
            seen.append(value)
            p.__setstate__((print, (), None, None))
            gc.collect()
            return value
        calendar.ensure_date_str = ensure
        calendar.gid = types.SimpleNamespace(trade_calendar=lambda **kw: (None, 0, ""))
        print(outcome(p), seen)
    """, "None ['20240219', '20240220']"),
    # a method call: the object itself is among the arguments the partial holds
    "method call through a partial": ("""
        from zarnith.korvane.model.tick import TickObject
        tick = dq.DeferredQuote.__new__(dq.DeferredQuote)
        p = functools.partial(dq.DeferredQuote.__init__, tick, "".join(["600519", ".SH"]), {}, DAY)
        del tick
        def base_init(self, instrument, raw_tick):
            p.__setstate__((print, (), None, None))
            gc.collect()
            self._instrument = instrument
        TickObject.__init__ = base_init
        print(outcome(p))
    """, "None"),
}


@pytest.mark.parametrize("code, expected", ARGUMENT_CASES.values(), ids=ARGUMENT_CASES)
def test_arguments_are_owned_for_the_body(code, expected):
    assert_prints(code, expected)


# ---- cycles through our own functions end in RecursionError --------------------------------

RECURSION_CASES = {
    "the tick answered as its own bar": """
        tick = dq.DeferredQuote("600519.SH", {}, DAY)
        install_proxy(lambda code, dt, frequency: tick)
        print(outcome(lambda: tick.open_price))
    """,
    "a property aliased to itself in a subclass": """
        class Looping(dq.DeferredQuote):
            _bar = dq.DeferredQuote.open_price
        print(outcome(lambda: Looping("600519.SH", {}, DAY).open_price))
    """,
    "a partial of _map_expect_type fed to itself": """
        calendar.int_to_datetime = functools.partial(calendar._map_expect_type, "datetime", None)
        dates = []
        dates.append(dates)
        print(outcome(lambda: calendar._map_expect_type("datetime", None, dates)))
    """,
}


AFTER_RECURSION = "print(outcome(lambda: calendar._map_expect_type('int', None, [1])))"


def assert_recursion_error(proc):
    assert proc.returncode == 0, proc.stderr[-3000:]
    error, after = proc.stdout.strip().splitlines()
    # The interpreter's own texts: its recursion limit, and from 3.14 its guard
    # of the C stack, which a cycle through C functions alone meets first
    texts = ("RecursionError: maximum recursion depth exceeded",) + \
        (("RecursionError: Stack overflow (used ",) if sys.version_info >= (3, 14) else ())
    assert error.startswith(texts), error
    assert after == "[1]"  # the interpreter goes on as after any RecursionError


@pytest.mark.parametrize("code", RECURSION_CASES.values(), ids=RECURSION_CASES)
def test_cycles_end_in_recursion_error(code):
    assert_recursion_error(run_hostile(textwrap.dedent(code) + AFTER_RECURSION))


def in_thread(code, stack_kib):
    """The program that runs `code` in a thread of that stack size, and waits."""
    return f"""
import threading
def run():
{textwrap.indent(textwrap.dedent(code), "    ")}
threading.stack_size({stack_kib} * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


# A thread's stack far smaller than the main thread's, for which the
# interpreter's own recursion count is sized: the cycle meets the guard of the
# C stack first (Python's own rendition may crash on the smallest here).
@pytest.mark.parametrize("stack_kib", [256, 512, 1024])
@pytest.mark.parametrize("code", RECURSION_CASES.values(), ids=RECURSION_CASES)
def test_cycles_end_in_recursion_error_on_a_small_thread_stack(code, stack_kib):
    assert_recursion_error(run_hostile(in_thread(code, stack_kib) + AFTER_RECURSION))


# A chain through different function objects of ours, each of them fewer
# calls deep than the per-function count that reaches the interpreter's
# recursion limit: five ticks, each of a class whose price property is the
# getter of the next price, and each tick's bar the next tick.  Every one of
# these calls is on the C stack at once, so the guard of the C stack must stop
# it wherever it is, in threads of any stack size.
CHAIN = """
    prices = ["open_price", "prev_close", "prev_settlement", "high_limited", "low_limited"]
    ticks = []
    for k in range(len(prices)):
        read, answer = prices[k - 1], prices[k]
        cls = type(f"Link{k}", (dq.DeferredQuote,), {read: property(vars(dq.DeferredQuote)[answer].fget)})
        ticks.append(cls("600519.SH", {}, DAY))
    for k, tick in enumerate(ticks):
        tick._DeferredQuote__bar = ticks[(k + 1) % len(ticks)]
    print(outcome(lambda: ticks[0].low_limited))
"""


@pytest.mark.parametrize("stack_kib", [64, 256, 1024])  # 64 KiB: about the least 3.15 takes
def test_a_chain_of_different_functions_ends_in_recursion_error_on_any_stack(stack_kib):
    assert_recursion_error(run_hostile(in_thread(CHAIN, stack_kib) + AFTER_RECURSION))


# The handler of the RecursionError runs where the cycle began, with the
# stack the cycle left: here it formats a value nested 500 deep, which needs
# some C stack of its own, as the Python rendition's handler can.
HANDLER = """
    nested = []
    for _ in range(500):
        nested = [nested]
    try:
        ticks[0].low_limited
    except RecursionError:
        print(len(repr(nested)))
"""


@pytest.mark.parametrize("stack_kib", [256, 1024])
def test_the_recursion_error_handler_has_room_to_run(stack_kib):
    chain = textwrap.dedent(CHAIN).replace("print(outcome(lambda: ticks[0].low_limited))", "")
    assert_prints(in_thread(chain + textwrap.dedent(HANDLER), stack_kib), "1002")


# ---- daemon threads inside a call at exit --------------------------------------------------

DAEMON_CASES = {
    "calendar through the stand-in gateway": """
        def spin():
            while True:
                calendar.get_trading_dates("2024-02-01", "2024-02-29")
    """,
    "tick prices from a host proxy": """
        import zarnith.korvane.environment  # the stand-in's engine, with its data proxy
        def spin():
            while True:
                tick = dq.DeferredQuote("600519.SH", {}, DAY)
                tick.open_price, tick.prev_close
    """,
    "reference data through pandas": """
        from zarnith.korvane.datac.services import basic
        def spin():
            while True:
                basic.get_share_transformation("000024.SZ")
    """,
}


@pytest.mark.parametrize("code", DAEMON_CASES.values(), ids=DAEMON_CASES)
def test_daemon_thread_inside_a_call_at_exit(code):
    start = """
        import threading, time
        started = threading.Event()
        def run():
            started.set()
            spin()
        for _ in range(3):
            threading.Thread(target=run, daemon=True).start()
        started.wait(10)
        time.sleep(0.2)
        print("exiting")
    """
    for _ in range(3):
        proc = run_hostile(textwrap.dedent(code) + textwrap.dedent(start))
        assert (proc.returncode, proc.stdout.strip()) == (0, "exiting"), proc.stderr[-3000:]


def test_seeded_fuzz_of_hostile_hosts():
    # A short run of the fuzz (`make fuzz-hostile` runs a long one): no case
    # kills its interpreter, and every outcome is the Python rendition's.
    proc = subprocess.run([sys.executable, "tools/hostile_fuzz.py", "--cases", "600", "--jobs", "4", "--show", "5"],
                          capture_output=True, text=True, timeout=600,
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert " 0 crashed, 0 differ from Python" in proc.stdout, proc.stdout

"""The lazily-filled tick: construction, the bar lookup on the first price
read and the kept bar, failures and retries, binding, the class and the
import, against recording fakes of the engine's environment."""
import datetime
import gc
import json
import sys
import traceback
import tracemalloc
import types

import pytest
from hypothesis import given, settings, strategies as st

import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as dq
from zarnith.korvane.environment import Environment
from zarnith.korvane.model.tick import TickObject

from conftest import (PURE, PYTHON_CLASS_KEYS, Recorder, cannot_import, class_keys, import_entry, settle,
                      traceback_entry)

MODULE = "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote"
PRICES = ("open_price", "prev_close", "prev_settlement", "high_limited", "low_limited")
PROPERTIES = ("_bar",) + PRICES
FIRST_LINES = {"__init__": 9, "_bar": 16, "open_price": 23, "prev_close": 27, "prev_settlement": 31,
               "high_limited": 35, "low_limited": 39}
CODE = "600519.SH"
DAY = datetime.date(2024, 2, 1)
END_OF_DAY = datetime.datetime(2024, 2, 1, 23, 59, 59)


def make_bar():
    return types.SimpleNamespace(**{name: object() for name in PRICES})


class Engine:
    """A recording environment installed as the module's ``Environment``:
    ``environment.calls`` holds the get_instance calls, ``proxy.calls`` the
    get_bar calls."""

    def __init__(self, monkeypatch, answer):
        self.proxy = Recorder(get_bar=answer)
        self.environment = Recorder(get_instance=types.SimpleNamespace(data_proxy=self.proxy))
        monkeypatch.setattr(dq, "Environment", self.environment)

    def requests(self):
        return len(self.environment.calls), len(self.proxy.calls)


@pytest.fixture
def bar():
    return make_bar()


@pytest.fixture
def engine(monkeypatch, bar):
    return Engine(monkeypatch, bar)


def new_tick(trading_date=DAY, cls=None):
    return (cls or dq.DeferredQuote)(types.SimpleNamespace(market_code=CODE), {"last": 1.0}, trading_date)


# ---- construction -------------------------------------------------------------


def test_construction_stores_arguments_and_asks_nothing(engine):
    instrument, raw, day = types.SimpleNamespace(market_code=CODE), {"last": 9.5}, object()
    tick = dq.DeferredQuote(instrument, raw, day)
    assert engine.requests() == (0, 0)
    assert tick._trading_date is day
    assert tick._DeferredQuote__bar is None
    assert tick.instrument is instrument and tick.last == 9.5  # the base initialiser got both
    assert list(vars(tick)) == ["_instrument", "_raw_tick", "_trading_date", "_DeferredQuote__bar"]


def test_stores_go_through_the_class_setattr(engine):
    """A subclass's __setattr__ sees every store the tick makes, by the
    attribute's own (interned) name, as a Python class's would."""
    seen = []

    class Recording(dq.DeferredQuote):
        def __setattr__(self, name, value):
            seen.append((name, name is sys.intern(name), type(value).__name__))
            super().__setattr__(name, value)

    tick = new_tick(cls=Recording)
    tick.open_price
    assert seen == [("_instrument", True, "SimpleNamespace"), ("_raw_tick", True, "dict"),
                    ("_trading_date", True, "date"), ("_DeferredQuote__bar", True, "NoneType"),
                    ("_DeferredQuote__bar", True, "SimpleNamespace")]  # the engine fake's bar


def test_constructor_by_keyword(engine):
    instrument, raw = types.SimpleNamespace(market_code=CODE), {}
    tick = dq.DeferredQuote(trading_date=DAY, raw_tick=raw, instrument=instrument)
    assert (tick.instrument, tick._raw_tick, tick._trading_date) == (instrument, raw, DAY)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
        ((), {}, "__init__() takes exactly 4 positional arguments (1 given)"),
        ((1, 2, 3, 4), {}, "__init__() takes exactly 4 positional arguments (5 given)"),
        ((1,), {"trading_date": 3}, "__init__() takes exactly 4 positional arguments (2 given)"),
        ((1, 2), {"instrument": 1, "market": 0}, "__init__() takes exactly 4 positional arguments (3 given)"),
        ((1, 2), {"trading_date": 3, "raw_tick": 2}, "__init__() got multiple values for keyword argument 'raw_tick'"),
        ((1, 2, 3), {"frequency": "1d"}, "__init__() got an unexpected keyword argument 'frequency'"),
    ],
)
def test_constructor_binding_errors(engine, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        dq.DeferredQuote(*args, **kwargs)
    if not PURE:  # Python's own binding has its own words and no entry of the function
        assert str(info.value) == message
        entry = traceback.extract_tb(info.value.__traceback__)[-1]
        assert (entry.name, entry.lineno) == (f"{MODULE}.DeferredQuote.__init__", 9)
    assert engine.requests() == (0, 0)


@pytest.mark.compiled("the compiled getters' binding texts and entry lines")
@pytest.mark.parametrize("name", PROPERTIES)
def test_getter_binding_errors_carry_the_first_line(name):
    getter = vars(dq.DeferredQuote)[name].fget
    with pytest.raises(TypeError) as info:
        getter(new_tick(), 1)
    assert str(info.value) == f"{name}() takes exactly 1 positional argument (2 given)"
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.name, entry.lineno) == (f"{MODULE}.DeferredQuote.{name}", FIRST_LINES[name])


# ---- the bar lookup -------------------------------------------------------------


@pytest.mark.parametrize("first", PROPERTIES)
def test_first_read_makes_one_request_and_keeps_the_bar(engine, bar, first):
    tick = new_tick()
    value = getattr(tick, first)
    assert value is (bar if first == "_bar" else getattr(bar, first))
    assert engine.environment.names() == ["get_instance"] and engine.environment.calls[0].args == ()
    [request] = engine.proxy.calls
    assert (request.name, request.args, request.keywords, request.kwargs) == (
        "get_bar", (CODE, END_OF_DAY), ["frequency"], {"frequency": "1d"})
    assert type(request.args[1]) is datetime.datetime
    assert tick._DeferredQuote__bar is bar
    for _ in range(3):
        assert [getattr(tick, name) for name in PRICES] == [getattr(bar, name) for name in PRICES]
        assert tick._bar is bar
    assert engine.requests() == (1, 1)


@pytest.mark.parametrize(
    "trading_date",
    [
        DAY,
        datetime.datetime(2024, 2, 1, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
        datetime.datetime(2024, 2, 1, 23, 59, 59, 999999, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
        datetime.datetime(2024, 2, 1, 0, 0),
    ],
    ids=["date", "zoned-morning", "zoned-last-microsecond", "midnight"],
)
def test_lookup_time_is_naive_end_of_the_calendar_day(engine, trading_date):
    new_tick(trading_date).open_price
    dt = engine.proxy.calls[0].args[1]
    assert dt == END_OF_DAY and dt.tzinfo is None and type(dt) is datetime.datetime


def test_missing_bar_leaves_the_tick_unresolved_and_asks_again(monkeypatch, bar):
    answers = [None, None, None, bar]
    engine = Engine(monkeypatch, lambda *args, **kwargs: answers.pop(0))
    tick = new_tick()
    assert tick._bar is None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'open_price'"):
        tick.open_price
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'low_limited'"):
        tick.low_limited
    assert engine.requests() == (3, 3) and tick._DeferredQuote__bar is None
    assert tick.prev_close is bar.prev_close
    assert tick.high_limited is bar.high_limited
    assert engine.requests() == (4, 4)


@pytest.mark.parametrize("falsy", [0, "", [], False])
def test_a_falsy_bar_is_kept(monkeypatch, falsy):
    engine = Engine(monkeypatch, falsy)
    tick = new_tick()
    assert tick._bar is falsy
    assert tick._bar is falsy
    assert engine.requests() == (1, 1)


class Boom(Exception):
    pass


def _broken_engines():
    """(id, installs a failing piece, expected exception type)."""

    def fail(*args, **kwargs):
        raise Boom("unavailable")  # a new exception each time, with a traceback of its own

    def get_bar_raises(monkeypatch):
        Engine(monkeypatch, fail)

    def get_instance_raises(monkeypatch):
        monkeypatch.setattr(dq, "Environment", Recorder(get_instance=fail))

    def no_data_proxy(monkeypatch):
        monkeypatch.setattr(dq, "Environment", Recorder(get_instance=object()))

    def no_combine(monkeypatch):
        monkeypatch.setattr(dq, "datetime", types.SimpleNamespace(datetime=object, time=datetime.time))

    def time_raises(monkeypatch):
        def time(*args):
            raise Boom("no time")

        monkeypatch.setattr(dq, "datetime", types.SimpleNamespace(datetime=datetime.datetime, time=time))

    return [
        ("get_bar raises", get_bar_raises, Boom),
        ("get_instance raises", get_instance_raises, Boom),
        ("environment without data_proxy", no_data_proxy, AttributeError),
        ("datetime without combine", no_combine, AttributeError),
        ("time raises", time_raises, Boom),
    ]


BROKEN = _broken_engines()


@pytest.mark.parametrize("install, expected", [b[1:] for b in BROKEN], ids=[b[0] for b in BROKEN])
def test_failing_lookup_reaches_the_reader_and_is_retried(monkeypatch, bar, install, expected):
    install(monkeypatch)
    tick = new_tick()
    for name in ("open_price", "_bar"):
        with pytest.raises(expected) as info:
            getattr(tick, name)
        names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
        entries = [traceback_entry(MODULE, f"DeferredQuote.{n}") for n in dict.fromkeys((name, "_bar"))]
        ours = [n for n in names if (n in entries if PURE else n.startswith(MODULE))]
        assert ours == entries
        assert tick._DeferredQuote__bar is None
    monkeypatch.undo()
    engine = Engine(monkeypatch, bar)
    assert tick.open_price is bar.open_price
    assert engine.requests() == (1, 1)


def test_the_raised_exception_is_passed_on_unchanged(monkeypatch):
    error = Boom("no bar service")
    engine = Engine(monkeypatch, error)
    tick = new_tick()
    for _ in range(2):
        with pytest.raises(Boom) as info:
            tick.prev_settlement
        assert info.value is error
    assert engine.requests() == (2, 2)


@pytest.mark.parametrize("trading_date", [None, "2024-02-01", 20240201, datetime.time(9, 30)])
def test_trading_date_that_is_no_date_fails_in_combine(engine, trading_date):
    tick = new_tick(trading_date)
    with pytest.raises(TypeError, match="combine"):
        tick.open_price
    assert engine.requests() == (0, 0) and tick._trading_date is trading_date


def test_lookup_order(monkeypatch, bar):
    """Every read and call of the lookup, in the order of the Python statement."""
    log = []

    class Logged:
        def __init__(self, label, **attrs):
            self._label, self._attrs = label, attrs

        def __getattr__(self, name):
            log.append(f"{self._label}.{name}")
            return self._attrs[name]

    def logged_call(label, result):
        def call(*args, **kwargs):
            log.append(f"{label}()")
            return result(*args, **kwargs) if callable(result) else result

        return call

    def combine(day, time):
        log.append("combine()")
        return datetime.datetime.combine(day, time)

    proxy = Logged("data_proxy", get_bar=logged_call("get_bar", bar))
    env = Logged("env", data_proxy=proxy)
    monkeypatch.setattr(dq, "Environment", Logged("Environment", get_instance=logged_call("get_instance", env)))
    monkeypatch.setattr(dq, "datetime", Logged(
        "datetime", datetime=Logged("datetime.datetime", combine=combine),
        time=logged_call("time", datetime.time)))

    class Tick(dq.DeferredQuote):
        @property
        def _trading_date(self):
            log.append("self._trading_date")
            return DAY

        @_trading_date.setter
        def _trading_date(self, value):
            pass

        @property
        def market_code(self):
            log.append("self.market_code")
            return CODE

        @property
        def _DeferredQuote__bar(self):
            log.append("self.__bar")
            return self.stored

        @_DeferredQuote__bar.setter
        def _DeferredQuote__bar(self, value):
            log.append("self.__bar =")
            self.stored = value

    tick = Tick(None, {}, DAY)
    assert log == ["self.__bar ="]
    log.clear()
    assert tick.open_price is bar.open_price
    assert log == [
        "self.__bar",
        "datetime.datetime", "datetime.datetime.combine", "self._trading_date", "datetime.time", "time()",
        "combine()", "Environment.get_instance", "get_instance()", "env.data_proxy", "data_proxy.get_bar",
        "self.market_code", "get_bar()",
        "self.__bar =", "self.__bar",
    ]
    log.clear()
    assert tick.prev_close is bar.prev_close
    assert log == ["self.__bar", "self.__bar"]


# ---- subclasses, assignment, incomplete ticks -----------------------------------


def test_subclass_keeps_the_bar_under_the_class_private_name(engine, bar):
    class Sub(dq.DeferredQuote):
        pass

    tick = new_tick(cls=Sub)
    assert tick.open_price is bar.open_price
    assert tick._DeferredQuote__bar is bar and "_Sub__bar" not in vars(tick)


def test_prices_honour_a_redefined_bar(engine):
    other = make_bar()

    class Sub(dq.DeferredQuote):
        _bar = property(lambda self: other)

    tick = new_tick(cls=Sub)
    assert [getattr(tick, name) for name in PRICES] == [getattr(other, name) for name in PRICES]
    assert engine.requests() == (0, 0)


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_refuse_assignment_and_deletion(engine, bar, name):
    tick = new_tick()
    with pytest.raises(AttributeError):
        setattr(tick, name, 1.0)
    with pytest.raises(AttributeError):
        delattr(tick, name)
    assert name not in vars(tick)
    assert getattr(tick, name) is (bar if name == "_bar" else getattr(bar, name))


@pytest.mark.parametrize("name", PROPERTIES)
def test_reading_before_init_completed(engine, name):
    tick = dq.DeferredQuote.__new__(dq.DeferredQuote)
    with pytest.raises(AttributeError, match="_DeferredQuote__bar"):
        getattr(tick, name)
    assert engine.requests() == (0, 0)


@pytest.mark.parametrize("name", ["DeferredQuote", "datetime", "Environment"])
def test_a_vanished_global_fails_with_name_error(engine, monkeypatch, name):
    cls = dq.DeferredQuote
    tick = new_tick()
    monkeypatch.delattr(dq, name)
    action = (lambda: new_tick(cls=cls)) if name == "DeferredQuote" else (lambda: tick.open_price)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        action()
    assert tick._DeferredQuote__bar is None


def test_super_uses_the_class_bound_at_call_time(engine, monkeypatch):
    cls = dq.DeferredQuote
    monkeypatch.setattr(dq, "DeferredQuote", TickObject)
    with pytest.raises(TypeError, match=r"object\.__init__\(\) takes exactly one argument"):
        new_tick(cls=cls)


# ---- the class and the module ---------------------------------------------------


def test_class_shape():
    cls = dq.DeferredQuote
    assert cls.__bases__ == (TickObject,) and type(cls) is type
    assert class_keys(vars(cls)) == ["__module__", "__init__", *PROPERTIES, "__doc__"]
    assert cls.__doc__ is None and cls.__module__ == MODULE and cls.__qualname__ == "DeferredQuote"
    assert "__orig_bases__" not in vars(cls)
    functions = {"__init__": vars(cls)["__init__"]}
    for name in PROPERTIES:
        prop = vars(cls)[name]
        assert type(prop) is property and prop.fset is None and prop.fdel is None and prop.__doc__ is None
        functions[name] = prop.fget
    for name, f in functions.items():
        assert (f.__name__, f.__qualname__, f.__module__) == (name, f"DeferredQuote.{name}", MODULE)
        assert f.__doc__ is None and f.__defaults__ is None and f.__globals__ is vars(dq)


def test_module_namespace():
    assert dq.datetime is datetime and dq.Environment is Environment and dq.TickObject is TickObject
    assert dq.__test__ == {} and dq.__doc__ is None
    names = set(vars(dq)) - {"__name__", "__doc__", "__package__", "__loader__", "__file__", "__spec__",
                             "__builtins__", "__test__"} - ({"__cached__"} if PURE else set())
    assert names == {"datetime", "Environment", "TickObject", "DeferredQuote"}


FAKE_TICK = '''
import sys

class Recording(dict):
    def __setitem__(self, key, value):
        sys.modules["__main__"].log.append(["store", key])
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(meta, name, bases):
        if name == "TickObject":
            return {}
        sys.modules["__main__"].log.append(["prepare", name, [b.__name__ for b in bases]])
        return Recording()

class TickObject(metaclass=Meta):
    market_code = "600519.SH"

    def __init__(self, *args, **kwargs):
        log = sys.modules["__main__"].log
        log.append(["init", list(args), sorted(kwargs)])
        try:
            self.open_price
        except AttributeError as e:
            log.append(["read inside", str(e)])
'''


def test_class_statement_on_a_recording_base(host_copy, python):
    (host_copy / "zarnith/korvane/model/tick.py").write_text(FAKE_TICK)
    out = python(f"""
        import json, datetime
        log = []
        import {MODULE} as dq
        log.append(["class", dq.DeferredQuote.__bases__[0].__name__, type(dq.DeferredQuote).__name__])
        t = dq.DeferredQuote("inst", "raw", datetime.date(2024, 2, 1))
        print(json.dumps(log))
    """, host_copy)
    ours = "'DeferredQuote' object has no attribute '_DeferredQuote__bar'"
    log = [e for e in json.loads(out) if not (PURE and e[0] == "store" and e[1] in PYTHON_CLASS_KEYS)]
    assert log == [
        ["prepare", "DeferredQuote", ["TickObject"]],
        *[["store", key] for key in ("__module__", "__qualname__", "__init__", *PROPERTIES)],
        ["class", "TickObject", "Meta"],
        ["init", ["inst", "raw"], []],
        ["read inside", ours],
    ]


@pytest.mark.parametrize("module, name", [("environment", "Environment"), ("model/tick", "TickObject")])
def test_import_fails_on_a_missing_engine_name(host_copy, python, module, name):
    path = host_copy / f"zarnith/korvane/{module}.py"
    path.write_text(path.read_text().replace(f"class {name}", f"class Not{name}"))
    out = python(f"""
        import traceback
        try:
            import {MODULE}
        except ImportError as e:
            print(str(e))
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        import sys
        print({MODULE!r} in sys.modules)
    """, host_copy)
    message, entry, kept = out.splitlines()
    assert cannot_import(message, name) and (entry, kept) == (import_entry(MODULE), "False")


@pytest.mark.compiled("Python looks a builtin up when it is used, not once at import")
@pytest.mark.parametrize("name", ["property", "super"])
def test_import_needs_the_captured_builtins(python, name):
    out = python(f"""
        import builtins
        import zarnith.korvane.mod.mod_quant_data.data_sources, zarnith.korvane.environment, zarnith.korvane.model.tick
        saved = builtins.{name}
        del builtins.{name}
        try:
            import {MODULE}
        except NameError as e:
            print(e)
        builtins.{name} = saved
        import {MODULE} as dq
        builtins.{name} = None  # captured at import: a later rebinding changes nothing
        class Bar:
            open_price = 9.5
        class Proxy:
            def get_bar(self, code, dt, frequency):
                return Bar
        class Env:
            @staticmethod
            def get_instance():
                return types.SimpleNamespace(data_proxy=Proxy())
        import types, datetime
        dq.Environment = Env
        print(dq.DeferredQuote("X", {{}}, datetime.date(2024, 2, 1)).open_price)
    """)
    assert out.splitlines() == [f"name '{name}' is not defined", "9.5"]


# ---- leaks and arbitrary input --------------------------------------------------


def test_no_leaks_on_success_and_error_paths(monkeypatch, bar):
    answers = {"mode": bar}

    def get_bar(*args, **kwargs):
        mode = answers["mode"]
        if isinstance(mode, BaseException):
            raise mode
        return mode

    # Not a Recorder: its call log would grow.
    proxy = types.SimpleNamespace(get_bar=get_bar)
    environment = types.SimpleNamespace(get_instance=lambda: types.SimpleNamespace(data_proxy=proxy))
    monkeypatch.setattr(dq, "Environment", environment)
    instrument, raw = types.SimpleNamespace(market_code=CODE), {}

    def exercise():
        answers["mode"] = bar
        tick = dq.DeferredQuote(instrument, raw, DAY)
        for name in PROPERTIES:
            getattr(tick, name)
        answers["mode"] = None
        tick = dq.DeferredQuote(instrument, raw, DAY)
        for name in PRICES:
            with pytest.raises(AttributeError):
                getattr(tick, name)
        answers["mode"] = Boom("x")
        with pytest.raises(Boom):
            tick.prev_close
        with pytest.raises(TypeError):
            dq.DeferredQuote(instrument, raw)
        with pytest.raises(TypeError):
            dq.DeferredQuote(instrument, raw, DAY, trading=1)
        with pytest.raises(TypeError):
            dq.DeferredQuote(instrument, raw, "not a date").open_price
        with pytest.raises(AttributeError):
            dq.DeferredQuote.__new__(dq.DeferredQuote)._bar

    for _ in range(200):
        exercise()
    gc.collect()
    counts = [sys.getrefcount(o) for o in (instrument, raw, bar, DAY, *vars(bar).values())]
    tracemalloc.start()
    try:
        for _ in range(2000):
            exercise()
        settle()
        first = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            exercise()
        settle()
        second = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert second - first < 4096
    assert [sys.getrefcount(o) for o in (instrument, raw, bar, DAY, *vars(bar).values())] == counts


anything = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=5), st.binary(max_size=5),
    st.dates(), st.datetimes(timezones=st.none() | st.just(datetime.timezone.utc)), st.times(),
    st.lists(st.integers(), max_size=3), st.dictionaries(st.text(max_size=3), st.integers(), max_size=3),
    st.builds(types.SimpleNamespace, market_code=st.text(max_size=4)), st.builds(object),
)


@settings(max_examples=300, deadline=None)
@given(instrument=anything, raw=anything, trading_date=anything, answer=anything, self_=anything)
def test_arbitrary_objects_give_a_result_or_an_exception(instrument, raw, trading_date, answer, self_):
    saved = dq.Environment
    dq.Environment = Recorder(get_instance=types.SimpleNamespace(data_proxy=Recorder(get_bar=answer)))
    try:
        tick = dq.DeferredQuote(instrument, raw, trading_date)
        for name in PROPERTIES:
            try:
                getattr(tick, name)
            except (AttributeError, TypeError, ValueError, OverflowError):
                pass
        init = vars(dq.DeferredQuote)["__init__"]
        for call in (lambda: init(self_, instrument, raw, trading_date),
                     *(lambda p=p: vars(dq.DeferredQuote)[p].fget(self_) for p in PROPERTIES)):
            try:
                call()
            except (AttributeError, TypeError):
                pass
    finally:
        dq.Environment = saved

"""The frame's per-type caches of attribute reads and method calls never
change an answer.  Each case reads through a hot site of a real module twice
(the second read takes the cached way), with a change to the objects between
the reads, and compares with what Python itself reads at that moment: the
bar's prices behind ``DeferredQuote`` (instance-dict reads), the tick's own
``_bar`` and its private bar slot, the gateway's ``trade_calendar`` and
``get_instruments`` and the calendar table's ``tolist`` (method calls)."""
import datetime
import gc
import sys
import weakref
import types

import numpy as np
import pytest

import zarnith.korvane.datac.services.basic as basic
import zarnith.korvane.datac.services.calendar as calendar
import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as dq

pytestmark = pytest.mark.compiled("the frame's attribute and method caches")

DAY = datetime.date(2024, 2, 1)
MISSING = object()


def python_read(read):
    """What Python's own read gives: the value, or the exception's type and text."""
    try:
        return read()
    except Exception as e:  # noqa: BLE001 - the error is the answer compared
        return type(e), str(e)


# --- attribute reads: a bar's prev_close read by DeferredQuote.prev_close ---------

class Plain:
    def __init__(self, value=1.5):
        self.prev_close = value


class Child(Plain):
    pass


class Base:
    pass


class Derived(Base):
    def __init__(self):
        self.prev_close = 2.5


class WithGetattr:
    def __getattr__(self, name):
        return ("getattr", name)


class WithGetattribute(Plain):
    def __getattribute__(self, name):
        return ("getattribute", name) if name == "prev_close" else object.__getattribute__(self, name)


class Slotted:
    __slots__ = ("prev_close",)

    def __init__(self):
        self.prev_close = 3.5


class NoDict:
    __slots__ = ()


class Defaulted:
    prev_close = "class default"

    def __init__(self):
        self.prev_close = 4.5


def _add_property_to_class(bar):
    type(bar).prev_close = property(lambda self: ("property", type(self).__name__))


def _add_property_to_base(bar):
    Base.prev_close = property(lambda self: ("base property", type(self).__name__))


def _delete_from_instance(bar):
    del bar.prev_close


def _class_value_after_delete(bar):
    del bar.prev_close
    type(bar).prev_close = "class value"


def _empty_slot(bar):
    del bar.prev_close


def _change_class(bar):
    bar.__class__ = Child
    bar.prev_close = "as child"


def _getattr_added(bar):
    del bar.prev_close
    type(bar).__getattr__ = lambda self, name: ("late getattr", name)


def _dict_made(bar):
    vars(bar)
    bar.prev_close = "after the dict"


def _dict_given_other_key(bar):
    vars(bar)[1] = "a key not a str"
    bar.prev_close = "beside it"


def _dict_replaced(bar):
    bar.__dict__ = {"prev_close": "the new dict's"}


def _many_attributes(bar):
    for i in range(40):
        setattr(bar, f"field_{i}", i)
    bar.prev_close = "among many"


def _nothing(bar):
    pass


def fresh(cls):
    """A class of its own per case, so a change made to it stays in the case."""
    return type(cls.__name__, (cls,), {"__slots__": ()} if "__slots__" in cls.__dict__ else {})


READS = [
    (Plain, _nothing),
    (Plain, _add_property_to_class),
    (Plain, _delete_from_instance),
    (Plain, _class_value_after_delete),
    (Plain, _change_class),
    (Plain, _getattr_added),
    (Plain, _dict_made),
    (Plain, _dict_given_other_key),
    (Plain, _dict_replaced),
    (Plain, _many_attributes),
    (Defaulted, _nothing),
    (Defaulted, _delete_from_instance),
    (Derived, _add_property_to_base),
    (WithGetattr, _nothing),
    (WithGetattribute, _nothing),
    (Slotted, _nothing),
    (Slotted, _empty_slot),
    (NoDict, _nothing),
]


@pytest.fixture
def tick(monkeypatch):
    environment = types.SimpleNamespace(get_instance=lambda: environment)
    environment.data_proxy = types.SimpleNamespace(get_bar=lambda *a, **k: None)
    monkeypatch.setattr(dq, "Environment", environment)
    return dq.DeferredQuote("000001.SZ", {}, DAY)


# The site keeps two types, taking turns; one type met before the bar's or two
# put the bar's type in each place once, the first of which is read first.
@pytest.mark.parametrize("others", [1, 2])
@pytest.mark.parametrize("cls, change", READS, ids=[f"{c.__name__}-{f.__name__[1:]}" for c, f in READS])
def test_price_reads_follow_the_bar(tick, cls, change, others):
    saved = Base.__dict__.get("prev_close", MISSING)
    try:
        bar = fresh(cls)()
        warm = [fresh(Plain)() for _ in range(others)]  # the site has seen other types too
        for current in (*warm, bar):
            tick._DeferredQuote__bar = current
            assert python_read(lambda: tick.prev_close) == python_read(lambda: current.prev_close)
        tick._DeferredQuote__bar = bar
        for _ in range(2):
            assert python_read(lambda: tick.prev_close) == python_read(lambda: bar.prev_close)
        change(bar)
        for _ in range(2):
            assert python_read(lambda: tick.prev_close) == python_read(lambda: bar.prev_close)
    finally:
        if saved is MISSING and "prev_close" in Base.__dict__:
            del Base.prev_close


def test_a_bar_moved_to_a_class_whose_instances_keep_other_names_first(tick):
    class First:
        def __init__(self):
            self.prev_close, self.spare = "first", "spare"

    class Second:
        def __init__(self):
            self.open, self.prev_close = "open", "second"

    moved, other = First(), Second()
    for bar in (moved, other, moved, other):  # the site knows both classes
        tick._DeferredQuote__bar = bar
        assert tick.prev_close == bar.prev_close
    moved.__class__ = Second
    tick._DeferredQuote__bar = moved
    for _ in range(2):
        assert python_read(lambda: tick.prev_close) == python_read(lambda: moved.prev_close) == "first"


def test_tick_subclass_with_a_property_over_the_bar_slot(tick, monkeypatch):
    """The tick's own reads of its bar slot and of _bar meet a subclass whose
    class holds data descriptors of those names, added after first use."""
    bar = Plain(7.5)
    tick._DeferredQuote__bar = bar
    assert tick.prev_close == 7.5

    class Tick(dq.DeferredQuote):
        pass

    sub = Tick("000001.SZ", {}, DAY)
    sub._DeferredQuote__bar = Plain(8.5)
    assert sub.prev_close == 8.5
    Tick._DeferredQuote__bar = property(lambda self: Plain(9.5))
    assert sub.prev_close == 9.5
    Tick._bar = property(lambda self: Plain(10.5))
    assert sub.prev_close == 10.5
    del Tick._bar, Tick._DeferredQuote__bar
    assert sub.prev_close == 8.5
    assert tick.prev_close == 7.5  # the base class's site still answers for its own instances


def test_property_getter_replaced_in_place(tick):
    """property.__init__ on the class's own _bar gives it a new getter without
    a new version tag for the class; the old getter still lives.  The reads
    after it call the new getter, as a fresh lookup does (3.12 and 3.13's own
    LOAD_ATTR_PROPERTY keeps calling the old one while it lives)."""
    prop = vars(dq.DeferredQuote)["_bar"]
    old = prop.fget
    tick._DeferredQuote__bar = Plain(1.0)
    for _ in range(3):
        assert tick.prev_close == 1.0
    try:
        prop.__init__(lambda self: Plain(2.0))
        assert [tick.prev_close for _ in range(2)] == [2.0, 2.0]
        assert prop.__get__(tick, type(tick)).prev_close == 2.0
    finally:
        prop.__init__(old)
    assert tick.prev_close == 1.0


def test_a_getter_that_replaces_itself_while_it_runs(tick):
    """The getter is the property's last reference to it: the read holds it
    while it runs, and the next read calls the getter it put in its place."""
    prop = vars(dq.DeferredQuote)["_bar"]
    old = prop.fget
    tick._DeferredQuote__bar = Plain(1.0)
    tick.prev_close
    calls = []

    def once(self):
        prop.__init__(lambda self: Plain(3.0))
        calls.append(len(calls))
        return Plain(2.0)

    try:
        prop.__init__(once)
        del once
        assert [tick.prev_close for _ in range(2)] == [2.0, 3.0]
        assert calls == [0]
    finally:
        prop.__init__(old)
    assert tick.prev_close == 1.0


def test_tick_without_its_bar_slot(tick):
    tick._DeferredQuote__bar = Plain(1.0)
    assert tick.prev_close == 1.0
    del tick._DeferredQuote__bar
    with pytest.raises(AttributeError, match="_DeferredQuote__bar"):
        tick.prev_close


# --- method calls: tolist on the calendar's table, the gateway's methods ----------------

class Days:
    def __init__(self, days=(20240102, 20240103)):
        self.days = list(days)

    def tolist(self):
        return list(self.days)


def _shadow_in_instance(obj):
    obj.tolist = lambda: [20991231]


def _shadow_in_the_dict_made(obj):
    vars(obj)
    obj.tolist = lambda: [20991230]


def _shadow_under_a_run_time_key(obj):
    vars(obj)["".join(["to", "list"])] = lambda: [20991229]


def _replace_on_class(obj):
    type(obj).tolist = lambda self: [20240105]


def _delete_from_class(obj):
    del type(obj).tolist


def _static_method(obj):
    type(obj).tolist = staticmethod(lambda: [20240106])


def _callable_object(obj):
    class Call:
        def __call__(self, *args):
            return [20240107 + len(args)]

    type(obj).tolist = Call()


def _getattr_method(obj):
    type(obj).__getattr__ = lambda self, name: (lambda: [20240108])


def _replace_on_base(obj):
    Days.tolist = lambda self: [20240109]


class NoTolist:
    """Has no tolist until a __getattr__ provides one."""


class SlottedDays:
    __slots__ = ("days",)

    def __init__(self):
        self.days = [20240110]

    def tolist(self):
        return self.days


CALLS = [
    (Days, _nothing),
    (Days, _shadow_in_instance),
    (Days, _shadow_in_the_dict_made),
    (Days, _shadow_under_a_run_time_key),
    (Days, _replace_on_class),
    (Days, _delete_from_class),
    (Days, _static_method),
    (Days, _callable_object),
    (NoTolist, _getattr_method),
    (Days, _replace_on_base),
    (SlottedDays, _nothing),
    (SlottedDays, _replace_on_class),
]


@pytest.fixture
def table_of(monkeypatch):
    holder = {}
    reply = lambda **kw: ({"trade_days": holder["days"]}, 0, "ok")  # noqa: E731
    monkeypatch.setattr(calendar, "gid", types.SimpleNamespace(trade_calendar=reply))
    monkeypatch.setattr(calendar, "ensure_date_str", str)

    def read(obj):
        holder["days"] = obj
        return python_read(lambda: calendar.get_trading_dates_in_type("s", "e", "int"))

    return read


def python_days(obj):
    return python_read(lambda: [int(i) for i in obj.tolist()])


@pytest.mark.parametrize("cls, change", CALLS, ids=[f"{c.__name__}-{f.__name__[1:]}" for c, f in CALLS])
def test_tolist_calls_follow_the_table(table_of, cls, change):
    saved = Days.tolist
    try:
        own = {"tolist": cls.tolist} if hasattr(cls, "tolist") else {}  # so the case can change it
        obj = type(cls.__name__, (cls,), {**own, **({"__slots__": ()} if cls is SlottedDays else {})})()
        assert table_of(np.array([20240111])) == [20240111]  # the site has seen another type too
        for _ in range(2):
            assert table_of(obj) == python_days(obj)
        change(obj)
        for _ in range(2):
            assert table_of(obj) == python_days(obj)
    finally:
        Days.tolist = saved


class Gateway:
    def get_instruments(self, variety="all", market_code=None):
        return ("class method", variety), 0, "ok"

    def trade_calendar(self, **kwargs):
        return {"trade_days": np.array([20240102])}, 0, "ok"


def test_gateway_method_calls_follow_the_gateway(monkeypatch):
    cls = type("Gateway", (Gateway,), {})
    gateway = cls()
    monkeypatch.setattr(basic, "gid", gateway)
    monkeypatch.setattr(calendar, "gid", gateway)
    monkeypatch.setattr(calendar, "ensure_date_str", str)
    for _ in range(2):
        assert basic.all_instruments("stock") == ("class method", "stock")
        assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240102]
    gateway.get_instruments = lambda variety: (("instance", variety), 0, "ok")
    gateway.trade_calendar = lambda **kw: ({"trade_days": np.array([20240103])}, 0, "ok")
    for _ in range(2):
        assert basic.all_instruments("fund") == ("instance", "fund")
        assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240103]
    del gateway.get_instruments, gateway.trade_calendar
    cls.get_instruments = lambda self, variety: (("replaced", variety), 0, "ok")
    assert basic.all_instruments("bond") == ("replaced", "bond")
    del cls.get_instruments
    assert basic.all_instruments("etf") == ("class method", "etf")
    Gateway.get_instruments, saved = (lambda self, variety: (("base", variety), 0, "ok")), Gateway.get_instruments
    try:
        assert basic.all_instruments("lof") == ("base", "lof")
    finally:
        Gateway.get_instruments = saved
    monkeypatch.setattr(basic, "gid", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="get_instruments"):
        basic.all_instruments("stock")


class DaySource(Gateway):
    day = 20240104

    def __init__(self, day):
        self.day = day

    def get_instruments(self, variety="all", market_code=None):
        return (self.day, variety), 0, "ok"

    def trade_calendar(self, **kwargs):
        return {"trade_days": np.array([self.day])}, 0, "ok"


def test_a_bound_method_found_is_called_on_the_object_it_is_bound_to(monkeypatch):
    """A method the lookup finds already bound, to another object or to a
    class, is called with that object, not with the one it was found on."""
    gateway, other = DaySource(20240102), DaySource(20240105)
    monkeypatch.setattr(basic, "gid", gateway)
    monkeypatch.setattr(calendar, "gid", gateway)
    monkeypatch.setattr(calendar, "ensure_date_str", str)
    for _ in range(2):
        assert basic.all_instruments("stock") == (20240102, "stock")
        assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240102]
    gateway.get_instruments, gateway.trade_calendar = other.get_instruments, other.trade_calendar
    for _ in range(2):
        assert basic.all_instruments("fund") == (20240105, "fund")
        assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240105]
    del gateway.get_instruments, gateway.trade_calendar
    cls = type("Source", (DaySource,), {
        "get_instruments": classmethod(DaySource.get_instruments),
        "trade_calendar": classmethod(DaySource.trade_calendar)})
    monkeypatch.setattr(basic, "gid", cls(20240103))
    monkeypatch.setattr(calendar, "gid", cls(20240103))
    for _ in range(2):
        assert basic.all_instruments("bond") == (20240104, "bond")
        assert calendar.get_trading_dates_in_type("s", "e", "int") == [20240104]


# --- module attribute reads: pd.Series as instruments() reads it --------------------

class Codes:
    def tolist(self):
        return ["000002.SZ"]


def test_module_attribute_reads_follow_the_module(monkeypatch):
    """instruments() asks pd.Series whether its argument is a Series; the
    module's attribute is replaced, deleted and then given by the module's
    __getattr__ between calls."""
    asked = []
    monkeypatch.setattr(basic, "gid", types.SimpleNamespace(
        get_instruments=lambda market_code, variety: (asked.append(market_code) or market_code, 0, "ok")))
    fake_pd = types.ModuleType("pd")
    fake_pd.Series = Codes
    monkeypatch.setattr(basic, "pd", fake_pd)
    codes = Codes()
    for _ in range(2):
        assert basic.instruments.__wrapped__(codes) == ["000002.SZ"]
    fake_pd.Series = int
    assert basic.instruments.__wrapped__(codes) == [codes]
    fake_pd.other = 1  # another change to the same dict
    assert basic.instruments.__wrapped__(codes) == [codes]
    del fake_pd.Series
    with pytest.raises(AttributeError, match="Series"):
        basic.instruments.__wrapped__(codes)
    fake_pd.__getattr__ = lambda name: Codes
    assert basic.instruments.__wrapped__(codes) == ["000002.SZ"]
    other_pd = types.ModuleType("pd")
    other_pd.Series = int
    monkeypatch.setattr(basic, "pd", other_pd)  # another module at the same site
    assert basic.instruments.__wrapped__(codes) == [codes]


def run_time_key(name):
    """An equal str that is not the interned name: a key made at run time."""
    key = "".join(list(name))
    assert key == name and key is not sys.intern(name)
    return key


@pytest.mark.parametrize("namespace", ["module global", "module attribute"])
def test_a_name_under_a_run_time_key_reads_what_the_namespace_holds(monkeypatch, namespace):
    """A namespace whose key for the name is an equal str of its own (keys
    loaded at run time: vars(m).update(json.loads(...))) and many other names:
    each read gives what it holds then, after a rebinding and a deletion too."""
    asked = []
    monkeypatch.setattr(basic, "gid", types.SimpleNamespace(
        get_instruments=lambda market_code, variety: (asked.append(market_code) or market_code, 0, "ok")))
    codes = Codes()
    if namespace == "module global":
        target, name = vars(basic), "pd"
        fake_pd = types.ModuleType("pd")
        fake_pd.Series = Codes
        monkeypatch.delitem(target, name)
        monkeypatch.setitem(target, run_time_key(name), fake_pd)
        first, second = fake_pd, types.SimpleNamespace(Series=int)
    else:
        fake_pd = types.ModuleType("pd")
        monkeypatch.setattr(basic, "pd", fake_pd)
        target, name = vars(fake_pd), "Series"
        target[run_time_key(name)] = Codes
        first, second = Codes, int
    target.update({f"filler_{i}": i for i in range(2000)})
    for _ in range(3):
        assert basic.instruments.__wrapped__(codes) == ["000002.SZ"]
    target[run_time_key(name)] = second
    assert basic.instruments.__wrapped__(codes) == [codes]
    target[run_time_key(name)] = first
    assert basic.instruments.__wrapped__(codes) == ["000002.SZ"]
    del target[name]
    with pytest.raises((NameError, AttributeError)):
        basic.instruments.__wrapped__(codes)
    target[run_time_key(name)] = first  # so that the fixture's undo finds it


# --- super(DeferredQuote, self).__init__(instrument, raw_tick) ------------------------

from zarnith.korvane.model.tick import TickObject  # noqa: E402


def test_super_call_follows_the_instance_mro():
    """The base __init__ is found past DeferredQuote in the instance's MRO:
    a mixin placed after it runs, and a change to a class between calls is seen."""
    seen = []

    class Mixin(TickObject):
        def __init__(self, instrument, raw_tick):
            seen.append(("mixin", instrument))
            super().__init__(instrument, raw_tick)

    class Tick(dq.DeferredQuote, Mixin):
        pass

    Tick("A", {}, DAY)
    dq.DeferredQuote("B", {}, DAY)
    assert seen == [("mixin", "A")]
    Mixin.__init__ = lambda self, instrument, raw_tick: seen.append(("replaced", instrument))
    Tick("C", {}, DAY)
    del Mixin.__init__
    t = Tick("D", {"last": 1.0}, DAY)
    assert seen == [("mixin", "A"), ("replaced", "C")]
    assert (t.market_code, t.last) == ("D", 1.0)  # TickObject.__init__ ran


@pytest.mark.parametrize("kind", ["staticmethod", "classmethod", "callable"])
def test_super_call_of_other_callables(kind):
    seen = []

    class Call:
        def __call__(self, *args):
            seen.append(("callable", len(args)))

    init = {"staticmethod": staticmethod(lambda *args: seen.append(("static", len(args)))),
            "classmethod": classmethod(lambda cls, *args: seen.append(("class", cls.__name__, len(args)))),
            "callable": Call()}[kind]
    Base = type("Base", (TickObject,), {"__init__": init})
    Tick = type("Tick", (dq.DeferredQuote, Base), {})
    Tick("A", {}, DAY)
    Tick("A", {}, DAY)
    expected = {"staticmethod": ("static", 2), "classmethod": ("class", "Tick", 2), "callable": ("callable", 2)}[kind]
    assert seen == [expected, expected]


def test_super_call_errors_as_super_does(monkeypatch):
    cls = dq.DeferredQuote
    with pytest.raises(TypeError) as by_python:
        super(cls, object())
    with pytest.raises(TypeError) as ours:
        cls.__init__(object(), "A", {}, DAY)
    assert str(ours.value) == str(by_python.value)
    monkeypatch.setattr(dq, "DeferredQuote", "not a type")  # the global is read at each call
    with pytest.raises(TypeError) as by_python:
        super("not a type", object())
    with pytest.raises(TypeError) as ours:
        cls("A", {}, DAY)
    assert str(ours.value) == str(by_python.value)  # "argument 1 must be a type" from 3.11
    monkeypatch.setattr(dq, "DeferredQuote", TickObject)  # super(TickObject, self) reaches object.__init__
    with pytest.raises(TypeError, match=r"object.__init__\(\) takes exactly one argument"):
        cls("A", {}, DAY)


# --- what the caches keep -------------------------------------------------------------

def _read_through_a_dead_class(tick, kind):
    """Reads through the module's caches on a class made here and returns weak
    references to the class and to the function its cache entry found."""
    if kind == "property":
        def getter(self):
            return 4.5
        cls = type("Bar", (), {"prev_close": property(getter)})
        tick._DeferredQuote__bar = cls()
        assert tick.prev_close == 4.5 and tick.prev_close == 4.5
        tick._DeferredQuote__bar = None
    else:
        def trade_calendar(self, market, start_time, end_time):
            return None, 0, ""
        cls = type("Gateway", (), {"trade_calendar": trade_calendar})
        saved = calendar.gid
        calendar.gid = cls()
        try:
            calendar.get_trading_dates_in_type("2024-02-01", "2024-02-02")
            calendar.get_trading_dates_in_type("2024-02-01", "2024-02-02")
        finally:
            calendar.gid = saved
    func = getter if kind == "property" else trade_calendar
    return weakref.ref(cls), weakref.ref(func)


@pytest.mark.parametrize("kind", ["property", "method"])
def test_a_class_read_through_is_kept_in_the_caches(tick, kind, monkeypatch):
    # The case the other tests rest on: the second read is a cached one.  An
    # entry holds a weak reference to its class; a cache that never fills
    # (a type tag it cannot see, say) leaves the class without one.  (The
    # base's list of subclasses holds another from the start.)
    if kind == "property":
        cls = type("Bar", (), {"prev_close": property(lambda self: 4.5)})
        before = weakref.getweakrefcount(cls)
        tick._DeferredQuote__bar = cls()
        assert tick.prev_close == 4.5 and tick.prev_close == 4.5
    else:
        cls = type("Gateway", (), {"trade_calendar": lambda self, market, start_time, end_time: (None, 0, "")})
        before = weakref.getweakrefcount(cls)
        monkeypatch.setattr(calendar, "gid", cls())
        for _ in range(2):
            calendar.get_trading_dates_in_type("2024-02-01", "2024-02-02")
    assert weakref.getweakrefcount(cls) == before + 1


@pytest.mark.parametrize("kind", ["property", "method"])
def test_a_dead_class_leaves_nothing_in_the_caches(tick, kind, capsys):
    cls_ref, func_ref = _read_through_a_dead_class(tick, kind)
    gc.collect()
    assert cls_ref() is None and func_ref() is None


@pytest.mark.skipif(sys.version_info[:2] != (3, 10), reason="3.10 alone starts its type tags again")
@pytest.mark.parametrize("probed", [False, True], ids=["restart alone", "then the probe looked at"])
def test_a_tag_given_again_after_the_tags_restart(tick, probed):
    # sys._clear_type_cache() does what 3.10 does when its tag counter wraps:
    # every tag is marked invalid and counting starts again, so a type can get
    # back the tag it had when a cache entry was made for other contents.  The
    # frame learns of a restart from a type of its own, which code that walks
    # every class and looks at its attributes gives a tag again (here only
    # those, so that Bar gets its old tag back).
    import ctypes

    tag_offset = 384  # tp_version_tag in 3.10's PyTypeObject on a 64-bit build
    tag = lambda t: ctypes.c_uint.from_address(id(t) + tag_offset).value  # noqa: E731
    Bar = type("Bar", (), {"prev_close": property(lambda self: "old")})
    bar = Bar()
    tick._DeferredQuote__bar = bar
    assert tick.prev_close == "old" and tick.prev_close == "old"
    old_tag = tag(Bar)
    Bar.prev_close = property(lambda self: "new")
    sys._clear_type_cache()
    if probed:  # as a walk of every class would: the modules' probes get tags again
        for cls in object.__subclasses__():
            if cls.__name__ == "type_tag_probe":
                getattr(cls, "__tag_probe__", None)
    Spare = type("Spare", (), {"x": 0})
    while True:  # use up tags until the next one is Bar's old one
        Spare.x = 0
        Spare.x
        if tag(Spare) >= old_tag - 1:
            break
    bar.prev_close
    if tag(Bar) != old_tag:
        pytest.skip("another thread took the tag")
    assert tick.prev_close == "new"

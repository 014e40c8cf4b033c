"""Argument binding of every function object of the four modules against a
model of the binder's rules and against plain Python functions of the same
signatures.

Generated calls (positional counts, keyword sets, repeated and non-string
keywords, ``f(*args, **kw)``, ``functools.partial`` and the C API's vectorcall
with a keyword-name tuple of its own, or with one tuple object for each list of
names, used again by later calls of any function and any positional count, as
the constant tuple of a call site is) go to the compiled function and to the
model.  They must give the same exception type and text, or both bind; a bind
is seen through fakes installed in the module's namespace and through argument
objects that stop the body at its first step, recording what it was given.

The model follows the binder's rules; a plain Python function of the same
signature agrees with it on which calls bind and on the values bound, and on
the text wherever both report an unexpected or non-string keyword.  They
differ, by design, in the texts of wrong positional counts, missing and
repeated arguments, and in their order of checks.  A keyword name that
appears twice in a vectorcall's name tuple is refused as a repeated argument
when it names a parameter, as Python refuses it; a collector of extra keywords
keeps the last value, as Python's does."""
import functools
import sys
import traceback
import types

import numpy as np
import pytest
from dateutil.relativedelta import relativedelta
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zarnith.korvane.datac.services.basic as basic
import zarnith.korvane.datac.services.calendar as calendar
import zarnith.korvane.mod.mod_fund.data.payout_ledger as payout_ledger
import zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote as deferred_quote

pytestmark = pytest.mark.compiled("the frame's binding against its model and a Python function")

_testcapi = pytest.importorskip("_testcapi")

EXAMPLES = 250  # per signature


class Stop(Exception):
    """Raised by a fake or an argument at the body's first step; ``args[0]``
    says what the body did."""


class Base:
    def __init__(self, *args, **kwargs):  # reached through super() from DeferredQuote.__init__
        LOG.append(("super.__init__", (self,) + args, kwargs))


class Token(Base):
    """An argument value: the body's first use of it stops the call."""

    def __init__(self, i):
        object.__setattr__(self, "i", i)

    def __repr__(self):
        return f"T{self.i}"

    __hash__ = object.__hash__

    def __getattr__(self, name):
        raise Stop(("touch", self))

    def __setattr__(self, name, value):
        raise Stop(("set", self, name, value))

    def __bool__(self):
        raise Stop(("touch", self))

    def __eq__(self, other):
        raise Stop(("touch", self))

    def __lt__(self, other):
        raise Stop(("touch", self))


LOG = []


def passes(name, result=lambda *args, **kwargs: args[0] if args else None):
    def fake(*args, **kwargs):
        LOG.append((name, args, kwargs))
        return result(*args, **kwargs)

    return fake


def stops(name):
    def fake(*args, **kwargs):
        raise Stop((name, args, kwargs))

    return fake


def host(**attributes):
    return types.SimpleNamespace(**attributes)


TRADE_DAYS = ({"trade_days": np.array([20240102], dtype=np.int64)}, 0, "")


class Case:
    def __init__(self, module, name, get, params, defaults=(), collects=False, patch=None, observed=None):
        self.module, self.name, self.get, self.params = module, name, get, params
        self.defaults, self.collects = defaults, collects
        self.patch = patch or {}
        self.observed = observed  # bound values -> what the body does first

    def __repr__(self):
        return self.name


def compiled(f):
    while hasattr(f, "__wrapped__"):
        f = f.__wrapped__
    assert type(f).__name__ == "compiled_function"
    return f


DQ = deferred_quote.DeferredQuote
CASES = [
    Case(calendar, "_map_expect_type", lambda: calendar._map_expect_type, ("ty", "fmt", "dates"),
         observed=lambda b: [("touch", b["ty"])]),
    Case(calendar, "get_trading_dates_in_type", lambda: calendar.get_trading_dates_in_type,
         ("start_date", "end_date", "expect_type", "fmt", "market"), ("datetime", None, "cn"),
         patch={"ensure_date_str": passes("ensure_date_str"),
                "gid": host(trade_calendar=lambda **kw: TRADE_DAYS),
                "_map_expect_type": stops("_map_expect_type")},
         observed=lambda b: [("ensure_date_str", (b["start_date"],), {}), ("ensure_date_str", (b["end_date"],), {}),
                             ("_map_expect_type", (b["expect_type"], b["fmt"], [20240102]), {})]),
    Case(calendar, "get_trading_dates", lambda: compiled(calendar.get_trading_dates),
         ("start_date", "end_date", "market"), ("cn",),
         patch={"ensure_date_str": passes("ensure_date_str")},
         observed=lambda b: [("ensure_date_str", (b["start_date"],), {}), ("touch", b["end_date"])]),
] + [
    Case(calendar, name, lambda name=name: compiled(getattr(calendar, name)), ("date", "n", "market"), (1, "cn"),
         patch={"ensure_date_str": stops("ensure_date_str")},
         observed=lambda b: [("touch", b["n"])] if isinstance(b["n"], Token) else [("ensure_date_str", (b["date"],),
                                                                                      {})])
    for name in ("get_previous_trading_date", "get_next_trading_date")
] + [
    Case(basic, "all_instruments", lambda: compiled(basic.all_instruments), ("type_", "date", "market"),
         ("all", None, "cn"), collects=True,
         patch={"gid": host(get_instruments=stops("gid.get_instruments"))},
         observed=lambda b: [("gid.get_instruments", (), {"variety": b["type_"]})]),
    Case(basic, "instruments", lambda: compiled(basic.instruments), ("market_code", "market"), ("cn",),
         patch={"gid": host(get_instruments=stops("gid.get_instruments"))},
         observed=lambda b: [("gid.get_instruments", (), {"market_code": [b["market_code"]], "variety": "all"})]),
    Case(basic, "get_share_transformation", lambda: compiled(basic.get_share_transformation),
         ("predecessor", "market"), (None, "cn"),
         patch={"gid": host(get_code_change=stops("gid.get_code_change"))},
         observed=lambda b: [("touch", b["predecessor"])] if b["predecessor"] is not None
         else [("gid.get_code_change", (), {})]),
    Case(basic, "get_reserve_ratio", lambda: compiled(basic.get_reserve_ratio),
         ("reserve_type", "start_date", "end_date", "market"), ("all", None, None, "cn"),
         patch={"check_items_in_container": passes("check_items_in_container"),
                "ensure_date_range": stops("ensure_date_range")},
         observed=lambda b: [
             ("check_items_in_container", (b["reserve_type"], ["all", "major", "other"], "reserve_type"), {}),
             ("ensure_date_range", (b["start_date"], b["end_date"]), {"delta": relativedelta(years=1)})]),
    Case(payout_ledger, "__init__", lambda: vars(payout_ledger.LumetraPayoutLedger)["__init__"], ("self",),
         patch={"lumetrac": host(fund=host(all_instruments=stops("lumetrac.fund.all_instruments")))},
         observed=lambda b: [("lumetrac.fund.all_instruments", (), {})]),
    Case(payout_ledger, "get_dividend", lambda: compiled(payout_ledger.LumetraPayoutLedger.get_dividend),
         ("self", "market_code"), observed=lambda b: [("touch", b["self"])]),
    Case(deferred_quote, "__init__", lambda: vars(DQ)["__init__"], ("self", "instrument", "raw_tick", "trading_date"),
         patch={"DeferredQuote": Token},
         observed=lambda b: [("super.__init__", (b["self"], b["instrument"], b["raw_tick"]), {}),
                             ("set", b["self"], "_trading_date", b["trading_date"])]),
] + [
    Case(deferred_quote, name, lambda name=name: vars(DQ)[name].fget, ("self",),
         observed=lambda b: [("touch", b["self"])])
    for name in ("_bar", "open_price", "prev_close", "prev_settlement", "high_limited", "low_limited")
]


# ---- the model -------------------------------------------------------------

ARITY = "{}() takes {} {} positional argument{} ({} given)"


def mapped_keywords(keywords, form, split):
    """The keywords that go through the interpreter's check of a ** mapping:
    none for a vectorcall; for a partial from 3.15 only those given at its
    call, since its constructor takes the mapping it is made with as it is."""
    if form.startswith("vectorcall"):
        return []
    if form == "partial" and sys.version_info >= (3, 15):
        return list(dict(keywords).items())[split:]
    return keywords


def model(case, args, keywords, form, split=0):
    """("bound", values) or ("error", text) for a call of ``case`` with the
    positional ``args`` and the (name, value) pairs ``keywords`` in the order
    passed, made in ``form`` (``split``: what a partial is made with)."""
    name, params, n = case.name, case.params, len(case.params)
    nrequired = n - len(case.defaults)
    if not all(isinstance(k, str) for k, _ in mapped_keywords(keywords, form, split)):
        return ("error", "keywords must be strings")  # the interpreter's check of a ** mapping
    if len(args) > n:
        return ("error", ARITY.format(name, "exactly" if nrequired == n else "at most", n, "" if n == 1 else "s",
                                      len(args)))
    bound = dict(zip(params, args))
    used = 0
    for i in range(len(args), n):
        given = [v for k, v in keywords if isinstance(k, str) and k == params[i]]
        if given:
            bound[params[i]] = given[0]
            used += 1
        elif i < nrequired:
            return ("error", ARITY.format(name, "exactly" if nrequired == n else "at least", nrequired,
                                          "" if nrequired == 1 else "s", i))
        else:
            bound[params[i]] = case.defaults[i - nrequired]
    extra = {}
    if used < len(keywords):
        seen = set()
        for k, v in keywords:
            if not isinstance(k, str):
                return ("error", f"{name}() keywords must be strings")
            if k in params:
                if params.index(k) < len(args) or k in seen:
                    return ("error", f"{name}() got multiple values for keyword argument '{k}'")
                seen.add(k)
                continue
            if not case.collects:
                return ("error", f"{name}() got an unexpected keyword argument '{k}'")
            extra[k] = v
    if case.collects:
        bound["kwargs"] = extra
    return ("bound", bound)


def python_twin(case):
    """A plain Python function of the same signature, returning what it bound."""
    defaults = dict(zip(case.params[len(case.params) - len(case.defaults):], case.defaults))
    text = ", ".join(p + (f"=defaults[{p!r}]" if p in defaults else "") for p in case.params)
    text += ", **kwargs" if case.collects else ""
    scope = {"defaults": defaults}
    exec(f"def {case.name}({text}):\n    return dict(locals())\n", scope)
    return scope[case.name]


# ---- calls -----------------------------------------------------------------


# One keyword-name tuple per list of names (by type and value), for the form
# "vectorcall shared".
SHARED_NAMES = {}


def call(f, args, keywords, form, split):
    if form.startswith("vectorcall"):
        names = tuple(k for k, _ in keywords) or None
        if names and form == "vectorcall shared":
            names = SHARED_NAMES.setdefault(tuple((type(k), k) for k in names), names)
        return _testcapi.pyobject_vectorcall(f, tuple(args) + tuple(v for _, v in keywords), names)
    kw = dict(keywords)
    if form == "star":
        return f(*args, **kw)
    # partial: the first `split` positionals and keywords fixed, the rest at the call
    items = list(kw.items())
    return functools.partial(f, *args[:split], **dict(items[:split]))(*args[split:], **dict(items[split:]))


def outcome(f, args, keywords, form, split):
    LOG.clear()
    try:
        result = call(f, args, keywords, form, split)
    except Stop as stop:
        return ("stopped", LOG + [stop.args[0]])
    except TypeError as error:
        return ("error", str(error), error)
    return ("returned", result)


def same(a, b):
    if isinstance(a, Token) or isinstance(b, Token):
        return a is b
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def fresh(text):
    return "".join(list(text))  # equal to the parameter name, not the same object


@st.composite
def calls(draw, case):
    n = len(case.params)
    counter = iter(range(1000))
    args = [Token(next(counter)) for _ in range(draw(st.integers(0, n + 2)))]
    names = st.sampled_from(list(case.params) + ["kwargs", "country", "x"])
    name = st.one_of(names, names.map(fresh), st.sampled_from([0, b"ty", None]))
    keys = draw(st.lists(name, max_size=n + 2))
    form = draw(st.sampled_from(["star", "partial", "vectorcall", "vectorcall shared"]))
    if not form.startswith("vectorcall"):  # a mapping has each key once
        keys = list(dict.fromkeys(keys))
    keywords = [(k, Token(next(counter))) for k in keys]
    return args, keywords, form, draw(st.integers(0, n + 2))


@pytest.fixture
def fakes(monkeypatch):
    def install(case):
        for name, value in case.patch.items():
            monkeypatch.setattr(case.module, name, value)

    return install


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c.module.__name__.rsplit('.', 1)[1]}.{c.name}")
def test_generated_calls_bind_as_the_model_says(case, fakes):
    fakes(case)
    f, twin = case.get(), python_twin(case)
    assert (f.__name__, type(f).__name__) == (case.name, "compiled_function")
    entry = f"{f.__module__}.{f.__qualname__}"

    @settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
    @given(calls(case))
    def check(generated):
        args, keywords, form, split = generated
        expected = model(case, args, keywords, form, split)
        got = outcome(f, args, keywords, form, split)
        python = outcome(twin, args, keywords, form, split)
        if expected[0] == "error":
            assert got[:2] == expected, (got, expected)
            if got[1] != "keywords must be strings":  # the frame's own refusal carries its entry
                assert traceback.extract_tb(got[2].__traceback__)[-1].name == entry
        else:
            assert got[0] == "stopped", got
            assert same(got[1], case.observed(expected[1])), (got[1], expected[1])
        # the Python twin: the same calls bind, with the same values
        assert (python[0] == "returned") == (expected[0] == "bound"), (python, expected)
        if python[0] == "returned" and expected[0] == "bound":
            assert same(python[1], expected[1]), (python[1], expected[1])
        shared = python[0] == "error" and (python[1].endswith("keywords must be strings")
                                           or "unexpected keyword argument" in python[1])
        if shared and expected[0] == "error" and ("keyword" in expected[1] and "multiple" not in expected[1]):
            assert python[1] == expected[1]

    check()


def test_the_generated_calls_reach_every_rule():
    """The generator's calls, run through the model, meet every rule."""
    seen = set()

    @settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None)
    @given(st.sampled_from(CASES).flatmap(lambda c: st.tuples(st.just(c), calls(c))))
    def collect(drawn):
        case, (args, keywords, form, split) = drawn
        result = model(case, args, keywords, form)
        if result[0] == "bound":
            seen.add("bound" + (" kwargs" if result[1].get("kwargs") else ""))
        else:
            seen.add(result[1].replace(f"{case.name}()", "f()").split(" (")[0].split("'")[0])

    collect()
    assert seen >= {"bound", "bound kwargs", "keywords must be strings", "f() keywords must be strings",
                    "f() got multiple values for keyword argument ", "f() got an unexpected keyword argument ",
                    "f() takes exactly 1 positional argument", "f() takes at most 3 positional arguments",
                    "f() takes at least 1 positional argument"}, seen

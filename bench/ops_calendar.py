"""Calendar calls: the function-object call path, argument binding, keyword
calls, per-element loops over the gateway's list, and errors leaving a
function.  The gateway and the date validator are fakes that cost next to
nothing, so the module's own work shows."""
import sys
import types

import numpy as np
import pandas as pd

import calendar_floor
import calendar_peer
import calendar_peer_cy
import zarnith.korvane.datac.services.calendar as native
from harness import Operation, Saved, loop

MODULES = {"native": native, "cython": calendar_peer_cy, "python": calendar_peer}
FIVE = [20240102, 20240103, 20240104, 20240105, 20240108]


def trading_days(count):
    """``count`` weekdays from 2 January 2024 on, as YYYYMMDD integers."""
    days = pd.bdate_range("2005-01-03", periods=count) if count > 260 else pd.bdate_range("2024-01-02",
                                                                                           periods=count)
    return np.array([int(d.strftime("%Y%m%d")) for d in days], dtype=np.int64)


YEAR = trading_days(242)


class GatewayDown(Exception):
    pass


def _raise(**kwargs):
    raise GatewayDown("trade_calendar unavailable")


class Undated:
    """A date argument that the validator (``str``) refuses."""
    def __str__(self):
        raise ValueError("no date")


UNDATED = Undated()


def with_gateway(reply=None, key="trade_days", failing=False):
    """enter/leave hooks putting a fake gateway (answering ``reply`` under
    ``key``, or raising) and ``str`` as the date validator into every flavor."""
    answer = ({key: reply}, 0, "ok")
    fake = types.SimpleNamespace(trade_calendar=_raise if failing else (lambda **kw: answer))
    saved = Saved(MODULES.values(), gid=fake, ensure_date_str=str)
    return saved.enter, saved.leave


def agree(produce):
    """A check: every flavor gives an equal result."""
    def check():
        results = {name: produce(m) for name, m in MODULES.items()}
        first = results["native"]
        for name, r in results.items():
            assert r == first, f"{name} differs from native"
    return check


def flavors(statement, function, floor=None, **names):
    samplers = {name: loop(statement, f=getattr(m, function), **names) for name, m in MODULES.items()}
    if floor is not None:
        samplers["floor"] = loop(statement, f=floor, **names)
    return samplers


def operations(quick):
    enter5, leave5 = with_gateway(np.array(FIVE, dtype=np.int64))
    enter_year, leave_year = with_gateway(YEAR)
    yield Operation(
        "map_positional", "_map_expect_type('int', None, days)", "call",
        flavors("f('int', None, d)", "_map_expect_type", calendar_floor.map_positional, d=FIVE),
        floor_same_work=True, check=agree(lambda m: m._map_expect_type("int", None, FIVE)))
    yield Operation(
        "map_keywords", "_map_expect_type(ty=, fmt=, dates=)", "call",
        flavors("f(ty='int', fmt=None, dates=d)", "_map_expect_type", calendar_floor.map_keywords, d=FIVE),
        floor_same_work=True, check=agree(lambda m: m._map_expect_type(ty="int", fmt=None, dates=FIVE)))
    yield Operation(
        "binding_error", "get_trading_dates_in_type() caught as TypeError", "error",
        flavors(["try:", "    f()", "except TypeError:", "    pass"], "get_trading_dates_in_type"),
        check=lambda: [binding_message(m) for m in MODULES.values()])
    enter_down, leave_down = with_gateway(failing=True)
    yield Operation(
        "host_error", "get_trading_dates_in_type(s, e, 'int'), gateway raises, caught", "error",
        flavors(["try:", "    f('2024-01-02', '2024-12-31', 'int')", "except G:", "    pass"],
                "get_trading_dates_in_type", G=GatewayDown),
        enter=enter_down, leave=leave_down, check=agree(host_error_text))
    enter_next, leave_next = with_gateway(np.array(FIVE, dtype=np.int64), key="next_trade_days")
    yield Operation(
        "validator_error", "get_previous_trading_date(x), the validator raises, caught", "error",
        flavors(["try:", "    f(x)", "except ValueError:", "    pass"], "get_previous_trading_date", x=UNDATED),
        enter=enter_next, leave=leave_next, check=agree(validator_error_text))
    yield Operation(
        "in_type_keywords_242", "get_trading_dates_in_type(start_date=, end_date=, expect_type='int'), 242 days",
        "call",
        flavors("f(start_date='2024-01-02', end_date='2024-12-31', expect_type='int')", "get_trading_dates_in_type"),
        enter=enter_year, leave=leave_year,
        check=agree(lambda m: m.get_trading_dates_in_type(start_date="2024-01-02", end_date="2024-12-31",
                                                          expect_type="int")))
    yield Operation(
        "trading_dates_242", "get_trading_dates(s, e), 242 days", "call",
        flavors("f('2024-01-02', '2024-12-31')", "get_trading_dates"),
        enter=enter_year, leave=leave_year,
        check=agree(lambda m: m.get_trading_dates("2024-01-02", "2024-12-31")))
    yield Operation(
        "in_type_date_5", "get_trading_dates_in_type(s, e, 'date'), 5 days", "call",
        flavors("f('2024-01-02', '2024-01-08', 'date')", "get_trading_dates_in_type"),
        enter=enter5, leave=leave5,
        check=agree(lambda m: m.get_trading_dates_in_type("2024-01-02", "2024-01-08", "date")))
    enter_crowded, leave_crowded = with_crowded_namespace()
    yield Operation(
        "map_date_crowded", "_map_expect_type('date', None, days), 200,000 names, one under a run-time key",
        "namespace", flavors("f('date', None, d)", "_map_expect_type", d=FIVE),
        enter=enter_crowded, leave=leave_crowded,
        check=agree(lambda m: m._map_expect_type("date", None, FIVE)))
    yield Operation(
        "next_trading_date", "published get_next_trading_date(d), through its decorators", "call",
        flavors("f('2024-01-01')", "get_next_trading_date"),
        enter=enter_next, leave=leave_next,
        check=agree(lambda m: m.get_next_trading_date("2024-01-01")))


def with_crowded_namespace(names=200_000):
    """enter/leave hooks that fill every flavor's namespace with ``names``
    other names and store ``int8_to_date`` again under an equal str made at
    run time (keys loaded as ``vars(m).update(json.loads(...))`` are): the
    name is then found by asking the namespace, never where a cache put it."""
    filler = {f"loaded_{i}": i for i in range(names)}

    def enter():
        for m in MODULES.values():
            namespace = vars(m)
            namespace.update(filler)
            namespace["".join(list("int8_to_date"))] = namespace.pop("int8_to_date")

    def leave():
        for m in MODULES.values():
            namespace = vars(m)
            for name in filler:
                del namespace[name]
            namespace[sys.intern("int8_to_date")] = namespace.pop("int8_to_date")

    return enter, leave


def binding_message(m):
    """The binder's message (the interpreter's wording differs from the
    compiled flavors'; each raises TypeError before any work)."""
    try:
        m.get_trading_dates_in_type()
    except TypeError as e:
        return str(e)
    raise AssertionError("no TypeError")


def validator_error_text(m):
    try:
        m.get_previous_trading_date(UNDATED)
    except ValueError as e:
        return str(e)
    raise AssertionError("no error")


def host_error_text(m):
    try:
        m.get_trading_dates_in_type("2024-01-02", "2024-12-31", "int")
    except GatewayDown as e:
        return str(e)
    raise AssertionError("no error")


def scaling(quick):
    """Cost per day of the two loops over the gateway's list, 20 to 5,000 days:
    one operation per loop, all sizes and flavors measured in turns."""
    sizes = [20, 242, 1000, 5000]
    replies = {size: ({"trade_days": trading_days(size)}, 0, "ok") for size in sizes}
    saved = Saved(MODULES.values(), "gid", "ensure_date_str")

    def answering(m, size):
        fake = types.SimpleNamespace(trade_calendar=lambda **kw: replies[size])

        def prepare():
            m.gid, m.ensure_date_str = fake, str
        return prepare

    def check_all(call):
        def check():
            for size in sizes:
                results = {}
                for name, m in MODULES.items():
                    answering(m, size)()
                    results[name] = call(m)
                assert len(results["native"]) == size
                assert all(r == results["native"] for r in results.values()), size
        return check

    for function, statement, call in [
            ("get_trading_dates_in_type", "f('2005-01-03', '2024-12-31', 'int')",
             lambda m: m.get_trading_dates_in_type("2005-01-03", "2024-12-31", "int")),
            ("get_trading_dates", "f('2005-01-03', '2024-12-31')",
             lambda m: m.get_trading_dates("2005-01-03", "2024-12-31"))]:
        samplers = {f"{name}@{size}": loop(statement, prepare=answering(m, size), f=getattr(m, function))
                    for size in sizes for name, m in MODULES.items()}
        yield Operation(f"{function}_by_days", f"{statement.replace('f(', function + '(')} per day", "scale",
                        samplers, enter=saved.enter, leave=saved.leave, check=check_all(call),
                        series=f"{function}: cost per day",
                        items={str(size): size for size in sizes})

"""The trading-calendar functions, against a recording fake gateway and
against the stand-in host's real exchange calendar."""
import datetime
import re
import types

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import zarnith.korvane.datac.services.calendar as calendar
from conftest import PURE, docstring, too_few_values, traceback_entry

MODULE = "zarnith.korvane.datac.services.calendar"
PUBLISHED = ["get_trading_dates", "get_previous_trading_date", "get_next_trading_date"]


class Days:
    """Anything with tolist(), as the gateway's arrays are."""

    def __init__(self, *items):
        self.items = list(items)

    def tolist(self):
        return list(self.items)


def reply(**keys):
    return {k: Days(*v) for k, v in keys.items()}, 0, "ok"


@pytest.fixture
def gateway(monkeypatch, recorder):
    def install(answer):
        fake = recorder(trade_calendar=answer)
        monkeypatch.setattr(calendar, "gid", fake)
        return fake

    return install


@pytest.fixture
def validators(monkeypatch):
    seen = []

    def ensure_date_str(value):
        seen.append(value)
        return f"<{value}>"

    monkeypatch.setattr(calendar, "ensure_date_str", ensure_date_str)
    return seen


def request(fake, i=0):
    call = fake.calls[i]
    assert call.name == "trade_calendar" and call.args == ()
    assert call.keywords == ["market", "start_time", "end_time"]
    return call.kwargs


# ---- get_trading_dates ----------------------------------------------------------


def test_trading_dates_in_a_range(gateway, validators):
    fake = gateway(reply(trade_days=[20240102, "20240103", 20240104.0, np.int64(20240105)]))
    days = calendar.get_trading_dates("2024-01-01", "2024-01-05", market="hk")
    assert days == [datetime.date(2024, 1, d) for d in (2, 3, 4, 5)]
    assert request(fake) == {"market": ["SZ"], "start_time": "<2024-01-01>", "end_time": "<2024-01-05>"}
    assert validators == ["2024-01-01", "2024-01-05"]


@pytest.mark.parametrize("end_date", [None, "", 0, False, []])
def test_false_end_date_means_end_of_this_year(gateway, validators, end_date):
    fake = gateway(reply(trade_days=[]))
    assert calendar.get_trading_dates("2099-06-01", end_date) == []
    assert request(fake)["end_time"] == f"{datetime.date.today().year}-12-31"
    assert validators == ["2099-06-01"]


def test_no_data_prints_once_and_returns_none(gateway, validators, capsys):
    gateway((None, 1, "failed"))
    assert calendar.get_trading_dates("2024-01-01", "2024-01-05") is None
    assert capsys.readouterr().out == "trade_calendar无数据\n"


def test_failure_code_with_data_is_converted(gateway, validators, capsys):
    gateway(({"trade_days": Days(20240102)}, 500, "partial"))
    assert calendar.get_trading_dates("a", "b") == [datetime.date(2024, 1, 2)]
    assert capsys.readouterr().out == ""


def test_market_list_is_new_on_every_call(gateway, validators):
    def mutate(**kw):
        kw["market"].append("changed")
        return reply(trade_days=[])

    fake = gateway(mutate)
    calendar.get_trading_dates("a", "b")
    calendar.get_trading_dates("a", "b")
    assert [c.kwargs["market"] for c in fake.calls] == [["SZ", "changed"], ["SZ", "changed"]]
    assert fake.calls[0].kwargs["market"] is not fake.calls[1].kwargs["market"]


@pytest.mark.parametrize(
    "answer, error",
    [
        (({}, 0, ""), KeyError),
        (({"trade_days": [20240102]}, 0, ""), AttributeError),
        (({"trade_days": Days("2024-01-02")}, 0, ""), ValueError),
        (({"trade_days": Days(None)}, 0, ""), TypeError),
        (({"trade_days": Days(20241345)}, 0, ""), ValueError),  # int8_to_date refuses it
        (RuntimeError("gateway down"), RuntimeError),
    ],
)
def test_range_failures_reach_the_caller(gateway, validators, answer, error):
    gateway(answer)
    with pytest.raises(error) as info:
        calendar.get_trading_dates("a", "b")
    entry = traceback_entry(MODULE, "get_trading_dates")
    assert any(e.name == entry for e in __import__("traceback").extract_tb(info.tb))


# ---- previous and next trading day ----------------------------------------------------


@pytest.mark.parametrize("name, key", [("get_previous_trading_date", "last_trade_days"), ("get_next_trading_date", "next_trade_days")])
def test_neighbour_day(gateway, validators, name, key):
    fake = gateway(reply(**{key: [20240108, 20240105]}))
    assert getattr(calendar, name)("2024-01-06", market="us") == datetime.date(2024, 1, 8)
    assert request(fake) == {"market": ["SZ"], "start_time": "<2024-01-06>", "end_time": "<2024-01-06>"}
    other = "next_trade_days" if key == "last_trade_days" else "last_trade_days"
    gateway(reply(**{other: [20240108]}))
    with pytest.raises(KeyError):
        getattr(calendar, name)("2024-01-06")


class AlwaysBelow(int):
    def __lt__(self, other):
        return True


# ints of one digit (below 2**30 in size) and of more, and an int subclass
# whose own comparison decides
@pytest.mark.parametrize("n", [0, -3, 0.5, False, -(2**30 - 1), -(2**30), -(2**70), AlwaysBelow(5)])
@pytest.mark.parametrize("name", ["get_previous_trading_date", "get_next_trading_date"])
def test_n_below_one_is_refused_before_the_date(gateway, validators, name, n):
    fake = gateway(reply())
    with pytest.raises(ValueError) as info:
        getattr(calendar, name)(object(), n)
    assert str(info.value) == f"n: except a positive value, got {n}"
    assert fake.calls == [] and validators == []


def test_n_that_cannot_be_compared(gateway, validators):
    gateway(reply())
    with pytest.raises(TypeError):
        calendar.get_next_trading_date("d", "3")


@pytest.mark.parametrize(
    "n, expected",
    [
        (1, 20240101),
        (True, 20240101),
        (1.0, 20240101),
        (2, 20240102),
        (3, 20240103),
        (np.int64(3), 20240103),
        (type("Count", (int,), {})(3), 20240103),  # an int subclass, not read in place
        (3.0, 20240103),
        (np.float64(2.0), 20240102),
        (2.5, 20240101),  # not integral: the first neighbour, as for n = 1
        (float("inf"), 20240101),
    ],
)
def test_n_selects_the_nth_neighbour(gateway, validators, n, expected):
    fake = gateway(reply(next_trade_days=[20240101, 20240102, 20240103]))
    assert calendar.get_next_trading_date("d", n) == calendar.int8_to_date(expected)
    assert len(fake.calls) == 1


class Counting:
    """The stand-in's gateway as it is, with its requests recorded."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.requests = []

    def trade_calendar(self, **kwargs):
        self.requests.append(kwargs)
        return self.gateway.trade_calendar(**kwargs)


class NearestOnly(Counting):
    """A gateway that keeps only what the calendar contract promises: the
    nearest trading day on each side of the day asked about."""

    def trade_calendar(self, **kwargs):
        data, code, msg = super().trade_calendar(**kwargs)
        if data is not None:
            data = {key: days[:1] if key != "trade_days" else days for key, days in data.items()}
        return data, code, msg


@pytest.mark.parametrize(
    "name, date, n, expected",
    [
        ("get_previous_trading_date", "2024-02-20", 2, "2024-02-08"),  # across the Spring Festival
        ("get_next_trading_date", "2024-02-07", 3, "2024-02-20"),
        ("get_previous_trading_date", "2024-01-03", 5, "2023-12-26"),  # across a year end
        ("get_next_trading_date", "2023-12-27", 5, "2024-01-04"),
        ("get_next_trading_date", "2023-12-29", 20, "2024-01-29"),
        ("get_previous_trading_date", "2024-02-19", 1, "2024-02-08"),
    ],
)
def test_nth_neighbour_from_either_gateway(monkeypatch, name, date, n, expected):
    host_gateway = calendar.gid
    answers = {}
    for kind in (Counting, NearestOnly):
        fake = kind(host_gateway)
        monkeypatch.setattr(calendar, "gid", fake)
        answers[kind] = getattr(calendar, name)(date, n), len(fake.requests), fake.requests
    assert answers[Counting][:2] == (datetime.date.fromisoformat(expected), 1)
    assert answers[NearestOnly][:2] == (datetime.date.fromisoformat(expected), n)
    # every request is the single-day request of the first, from the last day in hand
    for kwargs in answers[NearestOnly][2]:
        assert list(kwargs) == ["market", "start_time", "end_time"]
        assert kwargs["market"] == ["SZ"] and kwargs["start_time"] == kwargs["end_time"]


def sequence(*answers):
    """A gateway answering the given triples in turn."""
    pending = list(answers)
    return lambda **kwargs: pending.pop(0)


@pytest.mark.parametrize(
    "later, outcome, message",
    [
        ((None, 0, ""), None, None),
        (reply(last_trade_days=[]), IndexError, "list index out of range"),  # the calendar's edge
        (reply(last_trade_days=[20240102, 20231229]), ValueError, "does not move past <20240102>"),
        ((None, 0), ValueError, re.escape(too_few_values(2))),  # malformed, as for n = 1
    ],
)
def test_nth_neighbour_later_answers(gateway, validators, later, outcome, message):
    fake = gateway(sequence(reply(last_trade_days=[20240103, 20240102]), later))
    if outcome is None:
        assert calendar.get_previous_trading_date("d", 3) is None
    else:
        with pytest.raises(outcome, match=message):
            calendar.get_previous_trading_date("d", 3)
    assert [c.kwargs["start_time"] for c in fake.calls] == ["<d>", "<20240102>"]
    assert validators == ["d", "20240102"]


def test_gateway_that_repeats_itself_is_refused(gateway, validators):
    gateway(reply(next_trade_days=[20240105]))
    with pytest.raises(ValueError, match="does not move past <20240105>"):
        calendar.get_next_trading_date("d", 2)
    gateway(reply(last_trade_days=[]))
    with pytest.raises(IndexError):
        calendar.get_previous_trading_date("d")


def day_gateway(shape, first=20240205):
    """A gateway answering, for the day asked about (the validators' "<day>",
    or `first` for the caller's date), the list shape(day)."""
    requests = []

    def trade_calendar(market, start_time, end_time):
        requests.append(start_time)
        if len(requests) > 5:
            raise AssertionError(f"still counting after {requests}")
        day = first if start_time == "<d>" else int(start_time.strip("<>"))
        return {"next_trade_days": Days(*shape(day)), "last_trade_days": Days(*shape(day))}, 0, "ok"

    return trade_calendar, requests


@pytest.mark.parametrize(
    "name, shape, message",
    [
        # ends with the day asked about: each follow-up would ask for that day again
        ("get_next_trading_date", lambda d: [d + 1, d], "past <20240205>: its nearest trading day is 20240206"),
        ("get_previous_trading_date", lambda d: [d - 1, d], "past <20240205>: its nearest trading day is 20240204"),
        # ends on a day before the one asked about
        ("get_next_trading_date", lambda d: [d + 1, d - 3], "past <20240202>: its nearest trading day is 20240203"),
        ("get_previous_trading_date", lambda d: [d - 1, d + 3], "past <20240208>: its nearest trading day is 20240207"),
    ],
)
def test_count_that_would_ask_for_a_day_again_is_refused(monkeypatch, validators, name, shape, message):
    trade_calendar, requests = day_gateway(shape)
    monkeypatch.setattr(calendar, "gid", types.SimpleNamespace(trade_calendar=trade_calendar))
    with pytest.raises(ValueError, match=f"^trade_calendar does not move {message}$"):
        getattr(calendar, name)("d", 2**62)
    assert len(requests) == 2


@settings(max_examples=300, deadline=None)
@given(
    answers=st.lists(st.lists(st.integers(20240101, 20240110), max_size=4), min_size=1, max_size=40),
    name=st.sampled_from(["get_next_trading_date", "get_previous_trading_date"]),
    n=st.sampled_from([2, 3, 7, 2**62]),
)
def test_count_always_ends(answers, name, n):
    # Days come from a set of ten, whatever is asked, so a count that only
    # asks for days beyond the last one it asked for stops within ten requests.
    requests = []

    def trade_calendar(market, start_time, end_time):
        requests.append(start_time)
        if len(requests) > 12:
            raise AssertionError(f"still counting after {requests}")
        days = Days(*answers[min(len(requests), len(answers)) - 1])
        return {"next_trade_days": days, "last_trade_days": days}, 0, "ok"

    saved = calendar.gid
    calendar.gid = types.SimpleNamespace(trade_calendar=trade_calendar)
    try:
        result = getattr(calendar, name)("2024-01-05", n)
        assert isinstance(result, datetime.date)
    except (ValueError, IndexError):
        pass
    finally:
        calendar.gid = saved


def test_neighbour_without_data_is_silent(gateway, validators, capsys):
    gateway((None, 0, ""))
    assert calendar.get_previous_trading_date("d") is None
    assert capsys.readouterr().out == ""


# ---- trading days in a type ------------------------------------------------------------


@pytest.mark.parametrize(
    "expect_type, fmt, expected",
    [
        ("int", None, [20240102, 20240103]),
        ("datetime", None, [datetime.datetime(2024, 1, 2), datetime.datetime(2024, 1, 3)]),
        ("date", None, [datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)]),
        ("str", "%Y/%m/%d", ["2024/01/02", "2024/01/03"]),
    ],
)
def test_days_in_type(gateway, validators, expect_type, fmt, expected):
    fake = gateway(reply(trade_days=["20240102", 20240103.0]))
    days = calendar.get_trading_dates_in_type("a", "b", expect_type, fmt, "hk")
    assert days == expected
    assert all(type(d) is type(expected[0]) for d in days)
    assert request(fake) == {"market": ["SZ"], "start_time": "<a>", "end_time": "<b>"}


@pytest.mark.parametrize("expect_type", ["INT", "Date", None, 3])
@pytest.mark.parametrize("days", [[], [20240102]])
def test_unknown_type_is_refused(gateway, validators, expect_type, days):
    gateway(reply(trade_days=days))
    with pytest.raises(TypeError) as info:
        calendar.get_trading_dates_in_type("a", "b", expect_type)
    assert info.value.args == (expect_type,)


def test_str_without_format_fails_in_strftime(gateway, validators):
    gateway(reply(trade_days=[20240102]))
    with pytest.raises(TypeError, match="strftime"):
        calendar.get_trading_dates_in_type("a", "b", "str")


def test_no_data_ignores_the_type(gateway, validators, capsys):
    gateway((None, 0, ""))
    assert calendar.get_trading_dates_in_type("a", "b", "bogus") is None
    assert capsys.readouterr().out == "trade_calendar无数据\n"


def test_false_end_date_goes_to_the_validator(gateway, validators):
    gateway(reply(trade_days=[]))
    calendar.get_trading_dates_in_type("a", None)
    assert validators == ["a", None]


def test_map_expect_type_directly():
    days = [20240102]
    assert calendar._map_expect_type("int", None, days) is days
    assert calendar._map_expect_type("date", None, (20240102,)) == [datetime.date(2024, 1, 2)]
    assert calendar._map_expect_type("datetime", None, iter([20240102])) == [datetime.datetime(2024, 1, 2)]

    class Anything:
        def __eq__(self, other):
            return other == "date"

    assert calendar._map_expect_type(Anything(), None, [20240102]) == [datetime.date(2024, 1, 2)]


# ---- the published functions ---------------------------------------------------------


def test_published_through_the_decorators():
    from zarnith.korvane.datac import decorators

    for name in PUBLISHED:
        published = getattr(calendar, name)
        assert published.__wrapped__.__wrapped__.__class__.__name__ == ("function" if PURE else "compiled_function")
        assert published.__name__ == name
        # the decorator keeps the old keyword working
        assert decorators.export_as_api is calendar.export_as_api
    with pytest.warns(DeprecationWarning):
        assert calendar.get_next_trading_date("2024-02-08", country="cn") == datetime.date(2024, 2, 19)


def test_docstrings_and_defaults():
    inner = {name: getattr(calendar, name).__wrapped__.__wrapped__ for name in PUBLISHED}
    assert inner["get_trading_dates"].__defaults__ == ("cn",)
    assert inner["get_previous_trading_date"].__defaults__ == (1, "cn")
    assert inner["get_next_trading_date"].__doc__.startswith(
        docstring("获取下一交易日\n\n    :param date: 日期\n    :parm n: 日期间隔\n"))
    assert inner["get_previous_trading_date"].__doc__.endswith(
        docstring(':param market:  (Default value = "cn")\n\n    '))
    assert calendar.get_trading_dates_in_type.__doc__.startswith(
        docstring("获取两个日期之间的交易日列表\n\n    :param start_date: 开始日期"))


# ---- against the stand-in's exchange calendar ----------------------------------------


def test_real_calendar_around_the_spring_festival():
    days = calendar.get_trading_dates("2024-02-01", "2024-02-29")
    assert len(days) == 15
    assert datetime.date(2024, 2, 9) not in days
    assert calendar.get_previous_trading_date("2024-02-19") == datetime.date(2024, 2, 8)
    assert calendar.get_next_trading_date(datetime.date(2024, 2, 8)) == datetime.date(2024, 2, 19)
    assert calendar.get_next_trading_date("20240208", n=3) == datetime.date(2024, 2, 21)
    assert calendar.get_previous_trading_date("2024-02-19", 2) == datetime.date(2024, 2, 7)
    assert len(calendar.get_trading_dates_in_type("2023-01-01", "2023-12-31", "int")) == 242


# ---- any input: a result or an exception, never a crash ------------------------------

anything = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.text(max_size=12),
    st.binary(max_size=8),
    st.dates().map(str),
    st.dates(),
    st.lists(st.integers(), max_size=3),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
    st.just(object()),
)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(PUBLISHED + ["get_trading_dates_in_type", "_map_expect_type"]), st.lists(anything, max_size=6))
def test_any_arguments_give_a_result_or_an_exception(name, args):
    try:
        getattr(calendar, name)(*args)
    except Exception:
        pass


@settings(max_examples=200, deadline=None)
@given(anything, anything)
def test_any_gateway_answer_gives_a_result_or_an_exception(data, day):
    fake = types.SimpleNamespace(trade_calendar=lambda **kw: (data, 0, ""))
    saved = calendar.gid
    calendar.gid = fake
    try:
        for f in (calendar.get_trading_dates, calendar.get_next_trading_date):
            try:
                f("2024-01-02", "2024-01-05") if f is calendar.get_trading_dates else f("2024-01-02")
            except Exception:
                pass
        for d in ({"trade_days": Days(day)}, {"next_trade_days": Days(day)}):
            fake.trade_calendar = lambda **kw: (d, 0, "")
            for call in (lambda: calendar.get_trading_dates_in_type("2024-01-02", "2024-01-05", "str", day),
                         lambda: calendar.get_next_trading_date("2024-01-02", day)):
                try:
                    call()
                except Exception:
                    pass
    finally:
        calendar.gid = saved

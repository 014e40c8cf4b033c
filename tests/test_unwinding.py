"""An error leaving a module function while the frames in its way are
unwound: the references they hold are released on the way (which can run
Python code, and that code can raise through our functions again), and the
error object that carries it is freed once caught, however many pass."""
from __future__ import annotations

import ctypes
import sys

import pytest

import zarnith.korvane.datac.services.calendar as calendar

from conftest import total_references

pytestmark = pytest.mark.compiled("how an error leaves the frame")


class Undated:
    """A date that the validator (str) refuses."""

    def __str__(self):
        raise ValueError("no date")


def inner_error():
    """An error raised and caught inside our function, from Python."""
    try:
        calendar.get_previous_trading_date(Undated())
    except ValueError as e:
        return str(e)
    return None


class LastValidator:
    """The module's validator, once: it unbinds itself and raises, so that the
    reference our frame holds for the call is the last one and goes while
    the error unwinds the frame; its __del__ then calls the module again,
    where an error of its own is raised and caught."""

    seen: list = []

    def __call__(self, date):
        calendar.ensure_date_str = str
        raise ValueError("outer")

    def __del__(self):
        LastValidator.seen.append(inner_error())


@pytest.fixture
def plain_validator(monkeypatch):
    monkeypatch.setattr(calendar, "ensure_date_str", str)


@pytest.mark.parametrize("rounds", [1, 200])
def test_an_error_raised_and_caught_while_another_unwinds(plain_validator, rounds):
    LastValidator.seen = []
    before = total_references()
    for _ in range(rounds):
        calendar.ensure_date_str = LastValidator()
        with pytest.raises(ValueError, match="^outer$") as caught:
            calendar.get_previous_trading_date("2024-02-19")
        entries = [tb.tb_frame.f_code.co_name for tb in _walk(caught.value.__traceback__)]
        assert any("get_previous_trading_date" in name for name in entries)
        del caught
        # Released by our frame's cleanup, before the error reached Python.
        assert LastValidator.seen[-1:] == ["no date"]
    assert LastValidator.seen == ["no date"] * rounds
    if rounds > 1:  # a debug build's count: nothing kept per round
        assert total_references() - before < 50


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _allocated():
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("the C library has no mallinfo2")
    libc.mallinfo2.restype = _Mallinfo2
    return libc.mallinfo2().uordblks


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's allocator statistics")
def test_caught_errors_leave_no_memory_behind(plain_validator):
    def raise_and_catch(times):
        bad = Undated()
        for _ in range(times):
            try:
                calendar.get_previous_trading_date(bad)
            except ValueError:
                pass

    raise_and_catch(2_000)
    start = _allocated()
    raise_and_catch(50_000)
    # Anything kept per error would be 50,000 blocks, over 2 MB.
    assert _allocated() - start < 1_000_000

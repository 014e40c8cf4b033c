"""The type stubs as installed beside the built modules: stubtest compares them
with the modules, mypy --strict accepts the typed example, and the types that a
caller sees are the precise ones (not Any), misuse included."""
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONFIG = ROOT / "pyproject.toml"
MODULES = [
    "zarnith.korvane.datac.services.calendar",
    "zarnith.korvane.datac.services.basic",
    "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
]


def run_module(args, cwd):
    # Run outside the source tree, so that only the installed package is seen.
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def mypy_strict(path, cwd):
    return run_module(["mypy", "--strict", "--config-file", str(CONFIG), "--cache-dir", str(cwd / ".mypy_cache"),
                       str(path)], cwd)


def test_stubtest_finds_the_stubs_consistent_with_the_modules(tmp_path):
    proc = run_module(["mypy.stubtest", "--mypy-config-file", str(CONFIG),
                       "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt"), *MODULES], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_example_passes_strict_checking(tmp_path):
    proc = mypy_strict(ROOT / "examples" / "typed_usage.py", tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# (expression, type that mypy reveals for it)
REVEALED = [
    ('calendar.get_trading_dates("2024-02-01", None)', "list[datetime.date] | None"),
    ('calendar.get_trading_dates_in_type(20240201, 20240229)', "list[datetime.datetime] | None"),
    ('calendar.get_trading_dates_in_type(day, day, expect_type="int")', "list[int] | None"),
    ('calendar.get_trading_dates_in_type(day, day, "date")', "list[datetime.date] | None"),
    ('calendar.get_trading_dates_in_type(day, day, "str", "%Y")', "list[str] | None"),
    ('calendar._map_expect_type("int", None, ints)', "tuple[int, ...]"),
    ('calendar._map_expect_type("str", "%Y", [20240201])', "list[str]"),
    ('calendar.get_previous_trading_date(day, n=2)', "datetime.date | None"),
    ('calendar.__test__', "dict[str, str]"),
    ('basic.get_reserve_ratio("major", "20180101")', "Any"),  # pandas carries no types
    ('LumetraPayoutLedger().get_dividend("510050.SH")', "numpy.recarray[Any, numpy.dtype[numpy.record]] | None"),
    ('LumetraPayoutLedger.get_dividend.cache_info().maxsize', "int | None"),
    ('DeferredQuote("600519.SH", {}, day)._bar', "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote._DailyBar | None"),
]

# (statement, part of mypy's complaint)
MISUSE = [
    ('calendar.get_trading_dates(day, day, country="cn")', 'Unexpected keyword argument "country"'),
    ('calendar.get_trading_dates(day)', 'Missing positional argument "end_date"'),
    ('calendar.get_next_trading_date([day])', 'incompatible type "list[date]"'),
    ('basic.get_reserve_ratio("minor")', 'incompatible type "Literal[\'minor\']"'),
    ('basic.all_instruments(cache=True, market=1)', 'incompatible type "int"'),
    ('LumetraPayoutLedger().get_dividend(510050)', 'incompatible type "int"; expected "str"'),
    ('DeferredQuote("600519.SH", {})', 'Missing positional argument "trading_date"'),
    ('DeferredQuote("600519.SH", {}, day).open_price = 1.0', "read-only"),
]


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy --strict over one file that reveals each REVEALED expression and
    makes each MISUSE statement; its messages by line number."""
    tmp = tmp_path_factory.mktemp("typing")
    lines = [
        "import datetime",
        "from zarnith.korvane.datac.services import basic, calendar",
        "from zarnith.korvane.mod.mod_fund.data.payout_ledger import LumetraPayoutLedger",
        "from zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote import DeferredQuote",
        "day = datetime.date(2024, 2, 1)",
        "ints: tuple[int, ...] = (20240201, 20240202)",
    ]
    where = {}
    for expression, _ in REVEALED:
        where[expression] = len(lines) + 1
        lines.append(f"reveal_type({expression})")
    for statement, _ in MISUSE:
        where[statement] = len(lines) + 1
        lines.append(statement)
    source = tmp / "uses.py"
    source.write_text(textwrap.dedent("\n".join(lines)) + "\n")
    proc = mypy_strict(source, tmp)
    messages = {}
    for line in proc.stdout.splitlines():
        match = re.match(r".*uses\.py:(\d+): (\w+): (.*)", line)
        if match:
            # NumPy 2 defines its record types in numpy._core.records, NumPy 1 in numpy.
            messages.setdefault(int(match[1]), []).append(match[3].replace("numpy._core.records.", "numpy."))
    return where, messages


# Each table is checked whole in one test, so that one mypy run serves it.

def test_callers_see_precise_types(checked):
    where, messages = checked
    revealed = {expression: messages.get(where[expression]) for expression, _ in REVEALED}
    assert revealed == {expression: [f'Revealed type is "{expected}"'] for expression, expected in REVEALED}


def test_misuse_is_reported(checked):
    where, messages = checked
    missed = {statement: messages.get(where[statement]) for statement, complaint in MISUSE
              if not any(complaint in m for m in messages.get(where[statement], []))}
    assert missed == {}

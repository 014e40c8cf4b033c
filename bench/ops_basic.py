"""The reference-data module: the instrument calls (call-bound, with a
gateway that answers a prepared table at once) and get_share_transformation
on a code-change table of 100,000 rows (pandas-bound: the Python peer makes
exactly the same pandas calls).  Copying the gateway's table happens in the
untimed set-up of each call, so every flavor is timed on the body alone."""
import numpy as np
import pandas as pd

import basic_floor
import basic_peer
import basic_peer_cy
from harness import PANDAS_ROUNDS, Operation, Saved, each, loop, without_future_warnings as quiet
from zarnith.korvane.datac import validators
from zarnith.korvane.datac.services import basic as native

MODULES = {"native": native, "cython": basic_peer_cy, "python": basic_peer}
ROWS = 100_000
INSTRUMENTS = pd.DataFrame({"market_code": ["000001.SZ", "600000.SH"], "type": ["stock", "stock"]})


def code_change_table(rows):
    """Four columns as the gateway delivers them: code before, effective date
    text, current code, code after; in no particular order."""
    rng = np.random.default_rng(20240219)
    numbers = rng.permutation(rows)
    before = [f"{n:06d}.{'SH' if n % 2 else 'SZ'}" for n in numbers]
    after = [f"{n + 1:06d}.{'SH' if n % 2 else 'SZ'}" for n in numbers]
    days = pd.Timestamp("2005-01-04") + pd.to_timedelta(rng.integers(0, 7000, rows), unit="D")
    return pd.DataFrame({"code_before": before, "effective_date": days.strftime("%Y-%m-%d"),
                         "current_code": after, "code_after": after})


class Gateway:
    """Answers the instrument table, and hands out the code-change table
    prepared for the call while keeping no reference to it."""

    def __init__(self):
        self.table = None

    def get_instruments(self, **kwargs):
        return INSTRUMENTS, 0, "success"

    def get_code_change(self):
        table, self.table = self.table, None
        return table, 0, "success"

    def is_success_code(self, code):
        return code == 0


GATEWAY = Gateway()


saved = Saved(MODULES.values(), gid=GATEWAY)
leave = saved.leave


def enter():
    saved.enter()
    basic_floor.setup(GATEWAY, pd, validators.ensure_list_of_string)


def same_object(produce):
    def check():
        for name, m in MODULES.items():
            assert produce(m) is INSTRUMENTS, name
    return check


def operations(quick):
    yield Operation(
        "all_instruments_kw", "all_instruments('stock', cache=True), extra keyword collected", "call",
        {name: loop("f('stock', cache=True)", f=m.all_instruments) for name, m in MODULES.items()},
        enter=enter, leave=leave, check=same_object(lambda m: m.all_instruments("stock", cache=True)))
    yield Operation(
        "instruments_code", "instruments('000001.SZ'), through its decorators", "call",
        {name: loop("f('000001.SZ')", f=m.instruments) for name, m in MODULES.items()},
        enter=enter, leave=leave, check=same_object(lambda m: m.instruments("000001.SZ")))

    table = code_change_table(ROWS)
    wanted = table["code_before"].iloc[::1000].tolist()   # 100 codes
    for key, predecessor, title in [("share_transformation_all", None, "all rows"),
                                    ("share_transformation_100", wanted, "100 codes")]:
        def fresh(predecessor=predecessor):
            GATEWAY.table = table.copy()
            return (predecessor,)

        functions = {name: m.get_share_transformation for name, m in MODULES.items()}
        functions["floor"] = basic_floor.get_share_transformation

        def check(functions=functions, fresh=fresh):
            results = {name: f(*fresh()) for name, f in functions.items()}
            for name, r in results.items():
                pd.testing.assert_frame_equal(r, results["native"], obj=name)

        yield Operation(
            key, f"get_share_transformation(), {title} of 100,000", "pandas",
            {name: quiet(each(f, fresh)) for name, f in functions.items()},
            floor_same_work=True, enter=enter, leave=leave, check=quiet(check),
            target=0.1, rounds=PANDAS_ROUNDS[quick])


def scaling(quick):
    return iter(())

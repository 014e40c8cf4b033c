"""get_share_transformation on a code-change table of 100,000 rows: native
against the same pandas operations in Python, compiled by Cython, and the C
floor.  Copying the gateway's table happens in the untimed setup of each round,
so every contender is timed on the body alone."""
import numpy as np
import pandas as pd
import pytest

import basic_floor
import basic_peer
import basic_peer_cy
from zarnith.korvane.datac import validators
from zarnith.korvane.datac.services import basic

ROWS = 100_000
ROUNDS = 30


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


TABLE = code_change_table(ROWS)
WANTED = TABLE["code_before"].iloc[::1000].tolist()   # 100 codes


class Gateway:
    """Hands out the table prepared for the round and keeps no reference to it."""

    def __init__(self):
        self.table = None

    def get_code_change(self):
        table, self.table = self.table, None
        return table, 0, "success"

    def is_success_code(self, code):
        return code == 0


def contender(impl, gateway, monkeypatch):
    if impl == "floor":
        basic_floor.setup(gateway, pd, validators.ensure_list_of_string)
        return basic_floor.get_share_transformation
    module = {"native": basic, "python": basic_peer, "cython": basic_peer_cy}[impl]
    monkeypatch.setattr(module, "gid", gateway)
    return module.get_share_transformation


def reference(predecessor):
    gateway = Gateway()
    gateway.table = TABLE.copy()
    original = basic.gid
    basic.gid = gateway
    try:
        return basic.get_share_transformation(predecessor)
    finally:
        basic.gid = original


# The Cython peer holds the table by one reference less than the interpreter
# does, so pandas takes its item assignments for chained ones and warns; the
# warnings are still made (and paid for), only not listed.
@pytest.mark.filterwarnings("ignore:ChainedAssignmentError:FutureWarning")
@pytest.mark.parametrize("impl", ["native", "python", "cython", "floor"])
@pytest.mark.parametrize("predecessor, group", [(None, "share_transformation_all_100k"),
                                                (WANTED, "share_transformation_100_codes_of_100k")],
                         ids=["all", "100_codes"])
def test_get_share_transformation(benchmark, monkeypatch, impl, predecessor, group):
    gateway = Gateway()
    f = contender(impl, gateway, monkeypatch)
    benchmark.group = group

    def fresh_table():
        gateway.table = TABLE.copy()
        return (predecessor,), {}

    result = benchmark.pedantic(f, setup=fresh_table, rounds=ROUNDS, iterations=1, warmup_rounds=2)
    pd.testing.assert_frame_equal(result, reference(predecessor))

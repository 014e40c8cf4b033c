"""The Dask sweep of examples/sweep.py: on a two-worker local cluster it gives
the table of the same sweep run here, and its plot is written."""
import os
import pathlib
import sys

import distributed
import pandas as pd
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import sweep  # noqa: E402

CODES = ("510050.SH", "600519.SH")
WINDOWS = (1, 3)


def test_cluster_sweep_equals_serial_sweep(tmp_path, capsys):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        worker_pids = set(client.run(os.getpid).values())
        on_cluster = sweep.run_on_cluster(client, CODES, WINDOWS)
    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    assert "100% Completed" in capsys.readouterr().out

    serial = sweep.run_serial(CODES, WINDOWS)
    pd.testing.assert_frame_equal(on_cluster, serial)
    assert list(serial[["code", "window"]].itertuples(index=False, name=None)) == [
        ("510050.SH", 1), ("510050.SH", 3), ("600519.SH", 1), ("600519.SH", 3)]
    # The loops traded, and the fund's dividend over its ex date reached the holder.
    assert (serial["trades"] > 0).all() and serial["total_return"].nunique() == 4
    assert serial.loc[0, "dividend_cash"] == pytest.approx(0.048)

    path = tmp_path / "grid.png"
    sweep.plot(on_cluster, path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and path.stat().st_size > 10_000

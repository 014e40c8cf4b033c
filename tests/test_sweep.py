"""The Dask sweep of examples/sweep.py: on a two-worker local cluster and on
a cluster started from the command line it gives the table of the same sweep
run here, its plot is written, and a worker that lacks the modules is named."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import distributed
import pandas as pd
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import sweep  # noqa: E402

CODES = ("510050.SH", "600519.SH")
WINDOWS = (1, 3)


def test_cluster_sweep_equals_serial_sweep(tmp_path, capsys):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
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


# ---- a cluster started from the command line, as a team runs one on its machines ----------

WITHOUT_MODULES = '''
import sys

class NoZarnith:
    """A machine where the host framework and the native wheel were never installed."""
    def find_spec(self, name, path=None, target=None):
        if name == "zarnith" or name.startswith("zarnith."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, NoZarnith())
'''


class CommandLineCluster:
    """`dask scheduler` and `dask worker` processes on 127.0.0.1, each in a
    process group of its own so that stopping one stops its worker process too."""

    def __init__(self, folder):
        self.folder = folder
        self.scheduler_file = folder / "scheduler.json"
        self.processes = []

    def start(self, *args):
        log = open(self.folder / f"dask-{len(self.processes)}.log", "w")
        # The same environment as here, examples/ on the path for the tasks that name the sweep module.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(EXAMPLES), os.environ.get("PYTHONPATH", "")]))
        self.processes.append(subprocess.Popen([sys.executable, "-m", "dask", *args], stdout=log, env=env,
                                               stderr=subprocess.STDOUT, start_new_session=True))

    def start_scheduler(self):
        self.start("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                   "--scheduler-file", str(self.scheduler_file))
        deadline = time.monotonic() + 60
        while not self.scheduler_file.exists():
            assert time.monotonic() < deadline and self.processes[0].poll() is None, self.logs()
            time.sleep(0.1)

    def start_worker(self, *extra):
        self.start("worker", "--scheduler-file", str(self.scheduler_file), "--host", "127.0.0.1", "--nworkers", "1",
                   "--nthreads", "1", "--no-dashboard", *extra)

    def logs(self):
        return "\n".join(p.read_text()[-2000:] for p in sorted(self.folder.glob("dask-*.log")))

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.processes:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.fixture
def command_line_cluster(tmp_path):
    cluster = CommandLineCluster(tmp_path)
    try:
        cluster.start_scheduler()
        yield cluster
    finally:
        cluster.stop()


def test_sweep_through_the_address_of_a_running_cluster(command_line_cluster):
    cluster = command_line_cluster
    cluster.start_worker()
    cluster.start_worker()
    address = json.loads(cluster.scheduler_file.read_text())["address"]
    with distributed.Client(address, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
        worker_pids = set(client.run(os.getpid).values())
        on_cluster = sweep.run_on_cluster(client, CODES, WINDOWS, progress=False)
    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    pd.testing.assert_frame_equal(on_cluster, sweep.run_serial(CODES, WINDOWS))


def test_a_worker_without_the_modules_is_named(command_line_cluster):
    cluster = command_line_cluster
    blocker = cluster.folder / "without_modules.py"
    blocker.write_text(WITHOUT_MODULES)
    cluster.start_worker()
    cluster.start_worker("--preload", str(blocker), "--name", "bare-machine")
    with distributed.Client(scheduler_file=str(cluster.scheduler_file), timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
        with pytest.raises(sweep.WorkersLackModules) as info:
            sweep.run_on_cluster(client, CODES, WINDOWS, progress=False)
        bare = [w for w, info_ in client.scheduler_info()["workers"].items() if info_["name"] == "bare-machine"]
    message = str(info.value)
    assert len(bare) == 1 and message.count("\n  ") == 1
    assert f"{bare[0]}: zarnith.korvane.datac.services.calendar: ModuleNotFoundError: No module named" in message

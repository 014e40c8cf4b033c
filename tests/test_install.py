"""The native wheel installed into, and removed from, a host tree in a fresh
virtual environment: the four modules import from there, and removing them
leaves the host as it was and importable, with no native file behind."""
import fcntl
import hashlib
import importlib.metadata
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
from packaging.requirements import Requirement

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = [
    "zarnith.korvane.datac.services.calendar",
    "zarnith.korvane.datac.services.basic",
    "zarnith.korvane.mod.mod_fund.data.payout_ledger",
    "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
]


def run(*command, cwd=None):
    proc = subprocess.run([str(c) for c in command], cwd=cwd, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def pip(env, *args):
    # The test environment's pip, run by the fresh environment's interpreter.
    return run(sys.executable, "-m", "pip", "--python", env / "bin" / "python", "--disable-pip-version-check",
               *args)


@pytest.fixture(scope="module")
def native_wheel(tmp_path_factory):
    """The wheel named by ZARNITH_NATIVE_WHEEL (one that make wheels wrote),
    else one built once; the build directory of earlier builds is reused,
    by one build at a time (another run of the suite in the same checkout
    may be building there too)."""
    if named := os.environ.get("ZARNITH_NATIVE_WHEEL"):
        return pathlib.Path(named)
    out = tmp_path_factory.mktemp("wheel")
    (ROOT / "build").mkdir(exist_ok=True)
    with open(ROOT / "build" / "install-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run(sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", out, ROOT)
    (wheel,) = out.glob("zarnith_korvane_native-*.whl")
    return wheel


def dependency_view(dest):
    """A directory of links to the installed distributions that the host needs
    (numpy, pandas, ...), so that a fresh environment can use them without
    installing them again."""
    dest.mkdir()
    site = pathlib.Path(importlib.metadata.distribution("numpy").locate_file(""))
    wanted, seen = ["zarnith-host"], set()
    while wanted:
        for text in importlib.metadata.requires(wanted.pop()) or []:
            requirement = Requirement(text)
            key = requirement.name.lower().replace("_", "-")
            if key not in seen and (requirement.marker is None or requirement.marker.evaluate({"extra": ""})):
                seen.add(key)
                wanted.append(requirement.name)
    for name in seen:
        for top in {pathlib.PurePath(f).parts[0] for f in importlib.metadata.distribution(name).files}:
            if top != ".." and not (dest / top).exists():
                (dest / top).symlink_to(site / top)
    return dest


def tree(root):
    """Every file below root (bytecode caches aside) with a digest of its content."""
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in root.rglob("*") if p.is_file() and "__pycache__" not in p.parts}


def test_native_wheel_goes_into_a_host_tree_and_out_again(tmp_path, native_wheel):
    env = tmp_path / "env"
    run(sys.executable, "-m", "venv", "--without-pip", env)
    site = env / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    (site / "host-dependencies.pth").write_text(f"{dependency_view(tmp_path / 'deps')}\n")
    python = env / "bin" / "python"

    pip(env, "install", "-q", ROOT / "host")
    host = tree(site / "zarnith")
    assert "py.typed" in host and not any(name.endswith((".so", ".pyi")) for name in host)

    pip(env, "install", "-q", native_wheel)
    out = run(python, "-c", textwrap.dedent(f"""
        import importlib
        for name in {MODULES!r}:
            print(importlib.import_module(name).__file__)
        from zarnith.korvane.datac.services import calendar
        print(calendar.get_next_trading_date("2024-02-08"))
        """), cwd=tmp_path)
    *files, answer = out.split()
    assert answer == "2024-02-19"
    assert [pathlib.Path(f).parent.relative_to(site) for f in files] == [
        pathlib.Path(*name.split(".")[:-1]) for name in MODULES]
    installed = tree(site / "zarnith")
    added = sorted(set(installed) - set(host))
    # the four modules (libraries, or the pure wheel's Python) and their stubs
    assert len(added) == 8 and all(name.endswith((".so", ".py", ".pyi")) for name in added)
    assert {name: installed[name] for name in host} == host  # no host file replaced

    pip(env, "uninstall", "-y", "-q", "zarnith-korvane-native")
    assert tree(site / "zarnith") == host
    out = run(python, "-c", textwrap.dedent(f"""
        import importlib
        from zarnith import gid
        from zarnith.korvane.environment import Environment
        print(gid.trade_calendar(["SZ"], "2024-02-08", "2024-02-08")[0]["next_trade_days"][0])
        print(Environment.get_instance().data_proxy.get_bar("600519.SH", "2024-02-19").open_price)
        for name in {MODULES!r}:
            try:
                importlib.import_module(name)
            except ModuleNotFoundError:
                print("gone", name)
        """), cwd=tmp_path)
    assert out.split() == ["20240219", "1632.98", *[word for name in MODULES for word in ("gone", name)]]
    assert "zarnith-host" in pip(env, "list", "--format=freeze").replace("_", "-")

"""Which release file pip installs where: the native wheel on the machines and
interpreters it is built for, the pure wheel everywhere else.  pip chooses
from the file names (and the wheel's Requires-Python), so a local index holds
a stand-in of each file that tools/release names for a whole release, and
pip downloads for each platform as a user's pip there would."""
from __future__ import annotations

import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME, VERSION = "zarnith-korvane-native", "0.1.0"


def release_tool():
    loader = importlib.machinery.SourceFileLoader("release_tool", str(ROOT / "tools" / "release"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def stand_in(path: pathlib.Path, requires_python: str) -> None:
    """A wheel of that name holding its metadata alone."""
    info = f"{NAME.replace('-', '_')}-{VERSION}.dist-info"
    tag = "-".join(path.name[: -len(".whl")].split("-")[2:])
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.writestr(f"{info}/METADATA", f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
                                           f"Requires-Python: {requires_python}\n")
        wheel.writestr(f"{info}/WHEEL", f"Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: {tag}\n")
        wheel.writestr(f"{info}/RECORD", "")


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    pytest.importorskip("pip", reason="no pip beside this interpreter (the aarch64 check runs without one)")
    folder = tmp_path_factory.mktemp("index")
    for name in release_tool().release_files(NAME, VERSION):
        if name.endswith(".whl"):
            # as the release writes them: the pure wheel takes any CPython from 3.10 on
            stand_in(folder / name, ">=3.10" if name.endswith("-py3-none-any.whl") else ">=3.10,<3.16")
        else:
            (folder / name).write_bytes(b"")
    return folder


# A glibc 2.28 machine (RHEL 8) of each architecture: its pip takes every
# manylinux tag up to 2.28, the manylinux2014 alias among them.
LINUX = {arch: " ".join([f"manylinux_2_{minor}_{arch}" for minor in range(28, 16, -1)] + [f"manylinux2014_{arch}"])
         for arch in ("x86_64", "aarch64")}
CHOICES = [  # (platform, interpreter, ABI, the wheel pip takes)
    *[(LINUX["x86_64"], v, "cp" + v.replace(".", ""), "native") for v in ("3.10", "3.11", "3.12", "3.13", "3.14",
                                                                          "3.15")],
    *[(LINUX["aarch64"], v, "cp" + v.replace(".", ""), "native") for v in ("3.11", "3.13", "3.14", "3.15")],
    (LINUX["aarch64"], "3.10", "cp310", "pure"),
    (LINUX["aarch64"], "3.12", "cp312", "pure"),
    ("macosx_11_0_arm64", "3.13", "cp313", "pure"),
    ("macosx_10_9_x86_64", "3.12", "cp312", "pure"),
    ("win_amd64", "3.13", "cp313", "pure"),
    ("musllinux_1_2_x86_64", "3.13", "cp313", "pure"),
    (LINUX["x86_64"], "3.14", "cp314t", "pure"),   # free-threaded
    (LINUX["x86_64"], "3.16", "cp316", "pure"),    # newer than the native wheels
]


@pytest.mark.parametrize("platforms, python, abi, kind", CHOICES,
                         ids=["-".join([c[0].split()[0], *c[1:3]]) for c in CHOICES])
def test_pip_takes_the_native_wheel_where_it_fits_and_the_pure_one_elsewhere(index, tmp_path, platforms, python,
                                                                             abi, kind):
    done = subprocess.run(
        [sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "--no-index", "--find-links",
         str(index), "--only-binary=:all:", "--no-deps", "--dest", str(tmp_path),
         *[arg for platform in platforms.split() for arg in ("--platform", platform)],
         "--python-version", python, "--implementation", "cp", "--abi", abi, f"{NAME}=={VERSION}"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    (taken,) = [p.name for p in tmp_path.iterdir()]
    tags = taken[: -len(".whl")].split("-")[2:]
    if kind == "pure":
        assert tags == ["py3", "none", "any"], taken
    else:
        arch = platforms.split()[0].split("_", 3)[-1]
        assert tags[:2] == [abi, abi] and tags[2] == f"manylinux2014_{arch}.manylinux_2_17_{arch}", taken

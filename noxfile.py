"""Version matrix: the whole test suite on CPython 3.10 against each supported
pandas/NumPy pair, every pair in a virtualenv of its own.

    nox                    every pair, one after the other (make matrix)
    nox -t oldest          the oldest pair only (make matrix-oldest); -t newest likewise
    nox -l                 the session names
    nox -s wheel           the native wheel alone
    nox -s same_results    compares the answers of the pairs that last ran

The interpreter is the one named by the PYTHON310 environment variable, else
the one that tools/find-python310 prints.  The native modules do not depend on
pandas or NumPy at build time, so they are built into one wheel that every
pair installs.  Each environment installs the project's requirements files
with only pandas and NumPy pinned (through a constraints file), so a
requirement added there reaches every pair without a change here.  Arguments
after ``--`` go to pytest in place of ``-n auto tests`` (PYTEST_WORKERS sets
the worker count).  After its tests each pair
records the modules' answers on the host's data; the last session checks that
every pair gave the same ones.
"""
from __future__ import annotations

import json
import os
import pathlib
import subprocess

import nox

ROOT = pathlib.Path(__file__).resolve().parent
WHEELHOUSE = ROOT / ".nox" / "wheelhouse"
FINGERPRINTS = ROOT / ".nox" / "fingerprints"
REQUIREMENTS = ["requirements.txt"]

# (pandas, NumPy): the newest patch release of each supported pandas line,
# each NumPy line at least once.  pandas before 2.2.2 is built against NumPy
# 1.x only, so the NumPy 2 lines go with pandas 2.2 and 2.3.
PAIRS = [
    nox.param("1.5.3", "1.23.5", tags=["oldest"]),
    nox.param("1.5.3", "1.26.4"),
    nox.param("2.0.3", "1.24.4"),
    nox.param("2.1.4", "1.25.2"),
    nox.param("2.2.3", "1.26.4"),
    nox.param("2.2.3", "2.0.2"),
    nox.param("2.3.3", "2.1.3"),
    nox.param("2.3.3", "2.2.6", tags=["newest"]),
]


def _python310() -> str:
    named = os.environ.get("PYTHON310")
    if named:
        return named
    found = subprocess.run([str(ROOT / "tools" / "find-python310")], capture_output=True, text=True)
    # An empty answer leaves nox to report the interpreter as missing.
    return found.stdout.strip() or "python3.10"


PYTHON = _python310()

nox.options.download_python = "never"
nox.options.error_on_missing_interpreters = True


@nox.session(python=PYTHON)
def wheel(session: nox.Session) -> None:
    """The native modules as one wheel in .nox/wheelhouse, for every pair.

    CMake's build tree under build/ is kept, so unchanged sources rebuild nothing."""
    WHEELHOUSE.mkdir(parents=True, exist_ok=True)
    FINGERPRINTS.mkdir(parents=True, exist_ok=True)
    for old in [*WHEELHOUSE.glob("*.whl"), *FINGERPRINTS.glob("*.json")]:
        old.unlink()
    session.run("python", "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(WHEELHOUSE), str(ROOT))


@nox.session(python=PYTHON, requires=["wheel"])
@nox.parametrize(("pandas", "numpy"), PAIRS)
def tests(session: nox.Session, pandas: str, numpy: str) -> None:
    """The test suite with one pandas/NumPy pair."""
    (wheel_file,) = WHEELHOUSE.glob("*.whl")
    constraints = pathlib.Path(session.create_tmp()) / "constraints.txt"
    constraints.write_text(f"pandas=={pandas}\nnumpy=={numpy}\n", encoding="utf-8")
    requirements = [arg for name in REQUIREMENTS for arg in ("-r", str(ROOT / name))]
    session.install(*requirements, str(ROOT / "host"), "-c", str(constraints))
    session.install("--no-deps", "--force-reinstall", str(wheel_file))
    session.run("python", "-c", "import numpy, pandas; "
                f"assert (pandas.__version__, numpy.__version__) == ({pandas!r}, {numpy!r}), "
                "(pandas.__version__, numpy.__version__)")
    session.run("python", "-m", "pytest", *(session.posargs or ["-n", os.environ.get("PYTEST_WORKERS", "auto"), "tests"]))
    session.run("python", str(ROOT / "tools" / "behaviour_fingerprint.py"),
                str(FINGERPRINTS / f"pandas-{pandas}-numpy-{numpy}.json"))


def _first_difference(a, b, where=""):
    """Where two JSON documents first differ, as text; None when they are equal."""
    if isinstance(a, dict) and isinstance(b, dict):
        keys = sorted(set(a) | set(b))
        found = (_first_difference(a.get(k, "(missing)"), b.get(k, "(missing)"), f"{where}/{k}") for k in keys)
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{where}: {len(a)} items != {len(b)} items"
        found = (_first_difference(x, y, f"{where}[{i}]") for i, (x, y) in enumerate(zip(a, b)))
    else:
        return None if a == b else f"{where}: {a!r} != {b!r}"
    return next((text for text in found if text), None)


@nox.session(python=False)
def same_results(session: nox.Session) -> None:
    """The modules' answers on the host's data are the same on every pair that ran
    (tools/behaviour_fingerprint.py); runs after the pairs."""
    documents = {path.stem: json.loads(path.read_text(encoding="utf-8"))
                 for path in sorted(FINGERPRINTS.glob("*.json"))}
    if len(documents) < 2:
        session.skip(f"{len(documents)} fingerprint(s) in .nox/fingerprints: nothing to compare")
    (first, reference), *others = documents.items()
    differences = [f"{first} vs {pair}: {text}" for pair, document in others
                   if (text := _first_difference(reference, document))]
    if differences:
        session.error("answers differ between pairs:\n" + "\n".join(differences))
    session.log(f"{len(documents)} pairs give the same answers in all {len(reference)} cases")

"""Version matrix: the whole test suite on each supported CPython against
pandas/NumPy pairs, every combination in a virtualenv of its own.

    nox                    every combination, one after the other, then
                           same_results and table (make matrix)
    nox -t oldest          the oldest combination only (make matrix-oldest); -t newest likewise
    nox -p 3.12            one interpreter's combinations
    nox -l                 the session names
    nox -s wheels          one wheel per interpreter into dist/, each checked
                           by auditwheel and installed by the install test (make wheels)
    nox -s same_results    compares the answers of the combinations that last ran
    nox -s table           the table of the last run (.nox/matrix.md)

The interpreters are the ones tools/find-python finds for each version
(linked into .nox/pythons, which goes first on PATH).  The native modules do
not depend on pandas or NumPy at build time, so each interpreter's wheel is
built once and installed by its every combination.  Each environment
installs the project's requirements files with only pandas, NumPy (and
pyarrow, where given) pinned through a constraints file, so a requirement
added there reaches every combination without a change here.  Arguments after
``--`` go to pytest in place of ``-n auto tests`` (PYTEST_WORKERS sets the
worker count).  After its tests each combination records the modules' answers
on the host's data; same_results checks that every combination gave the same
ones, and table writes what ran.
"""
from __future__ import annotations

import json
import os
import pathlib
import subprocess
import time
import xml.etree.ElementTree as ElementTree

import nox

ROOT = pathlib.Path(__file__).resolve().parent
WHEELHOUSE = ROOT / ".nox" / "wheelhouse"
FINGERPRINTS = ROOT / ".nox" / "fingerprints"
RECORDS = ROOT / ".nox" / "records"
# Inside the Debian root (tools/debian-root) its own links: a run there and one
# on this machine may go on at once.
PYTHONS_DIR = ROOT / ".nox" / ("pythons-debian-root" if os.environ.get("ZARNITH_IN_DEBIAN_ROOT") else "pythons")
REQUIREMENTS = ["requirements.txt"]
VERSIONS = ["3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]

# (Python, pandas, NumPy, pyarrow or None): for each interpreter its oldest
# supported pair (the first releases with wheels for it) and its newest; on
# 3.11 and later the newest is pandas 3, run both without pyarrow and with it
# (pandas 3 backs its default string dtype by pyarrow when it is installed).
# On 3.10 every pandas line is run, each NumPy line at least once: pandas
# before 2.2.2 is built against NumPy 1.x only.
PANDAS3, PYARROW = "3.1.2", "26.0.1"
COMBINATIONS = [
    nox.param("3.10", "1.5.3", "1.23.5", None, tags=["oldest"]),
    nox.param("3.10", "1.5.3", "1.26.4", None),
    nox.param("3.10", "2.0.3", "1.24.4", None),
    nox.param("3.10", "2.1.4", "1.25.2", None),
    nox.param("3.10", "2.2.3", "1.26.4", None),
    nox.param("3.10", "2.2.3", "2.0.2", None),
    nox.param("3.10", "2.3.3", "2.1.3", None),
    nox.param("3.10", "2.3.3", "2.2.6", None),
    nox.param("3.11", "1.5.3", "1.23.5", None),
    nox.param("3.11", PANDAS3, "2.4.6", None),
    nox.param("3.11", PANDAS3, "2.4.6", PYARROW),
    nox.param("3.12", "2.1.4", "1.26.4", None),
    nox.param("3.12", PANDAS3, "2.5.5", None),
    nox.param("3.12", PANDAS3, "2.5.5", PYARROW),
    nox.param("3.13", "2.2.3", "2.1.3", None),
    nox.param("3.13", PANDAS3, "2.5.5", None),
    nox.param("3.13", PANDAS3, "2.5.5", PYARROW),
    # From the Debian root (tools/debian-root): make matrix PY=3.14 runs these.
    nox.param("3.14", "2.3.3", "2.3.2", None),
    nox.param("3.14", PANDAS3, "2.5.5", None),
    nox.param("3.14", PANDAS3, "2.5.5", PYARROW),
    nox.param("3.15", "3.1.0", "2.5.2", None),
    nox.param("3.15", PANDAS3, "2.5.5", None),
    nox.param("3.15", PANDAS3, "2.5.5", PYARROW, tags=["newest"]),
]


def _link_interpreters() -> None:
    """Links each version that tools/find-python finds as .nox/pythons/pythonX.Y,
    first on PATH, so that nox takes the same interpreters as make."""
    PYTHONS_DIR.mkdir(parents=True, exist_ok=True)
    for version in VERSIONS:
        link = PYTHONS_DIR / f"python{version}"
        found = subprocess.run([str(ROOT / "tools" / "find-python"), version], capture_output=True, text=True)
        if link.is_symlink() or link.exists():
            link.unlink()
        if found.stdout.strip():
            link.symlink_to(found.stdout.strip())
    os.environ["PATH"] = f"{PYTHONS_DIR}{os.pathsep}{os.environ.get('PATH', '')}"


_link_interpreters()

nox.options.download_python = "never"
nox.options.sessions = ["tests", "same_results", "table"]
nox.options.error_on_missing_interpreters = True


_BUILT: dict[tuple[pathlib.Path, str], pathlib.Path] = {}  # the wheels this run has built, by folder and tag


def _wheel_for(session: nox.Session, folder: pathlib.Path) -> pathlib.Path:
    """The native wheel of the session's interpreter in `folder`, built once
    per run (a wheel left by an earlier run may be of older sources); CMake's
    build tree under build/ is kept, so unchanged sources rebuild nothing."""
    tag = session.run("python", "-c", "import sys; print('cp%d%d' % sys.version_info[:2])", silent=True).strip()
    if (folder, tag) in _BUILT:
        return _BUILT[folder, tag]
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob(f"*-{tag}-*.whl"):
        old.unlink()
    session.run("python", "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(folder), str(ROOT))
    (wheel,) = folder.glob(f"*-{tag}-*.whl")
    _BUILT[folder, tag] = wheel
    return wheel


@nox.session
@nox.parametrize(("python", "pandas", "numpy", "pyarrow"), COMBINATIONS)
def tests(session: nox.Session, pandas: str, numpy: str, pyarrow: str | None) -> None:
    """The test suite with one pandas/NumPy (/pyarrow) combination."""
    started = time.monotonic()
    wheel_file = _wheel_for(session, WHEELHOUSE)
    tmp = pathlib.Path(session.create_tmp())
    constraints = tmp / "constraints.txt"
    constraints.write_text(f"pandas=={pandas}\nnumpy=={numpy}\n" + (f"pyarrow=={pyarrow}\n" if pyarrow else ""),
                           encoding="utf-8")
    requirements = [arg for name in REQUIREMENTS for arg in ("-r", str(ROOT / name))]
    session.install(*requirements, str(ROOT / "host"), *(["pyarrow"] if pyarrow else []), "-c", str(constraints))
    session.install("--no-deps", "--force-reinstall", str(wheel_file))
    session.run("python", "-c", "import importlib.util, numpy, pandas; "
                f"assert (pandas.__version__, numpy.__version__) == ({pandas!r}, {numpy!r}), "
                "(pandas.__version__, numpy.__version__); "
                f"assert (importlib.util.find_spec('pyarrow') is not None) == {bool(pyarrow)!r}")
    report = tmp / "junit.xml"
    pytest_args = session.posargs or ["-n", os.environ.get("PYTEST_WORKERS", "auto"), "tests"]
    session.run("python", "-m", "pytest", f"--junitxml={report}", *pytest_args)
    name = f"python-{session.python}-pandas-{pandas}-numpy-{numpy}" + (f"-pyarrow-{pyarrow}" if pyarrow else "")
    FINGERPRINTS.mkdir(parents=True, exist_ok=True)
    session.run("python", str(ROOT / "tools" / "behaviour_fingerprint.py"), str(FINGERPRINTS / f"{name}.json"))
    suite = ElementTree.parse(report).getroot()
    suite = suite if suite.tag == "testsuite" else suite.find("testsuite")
    counts = {key: int(suite.get(key, 0)) for key in ("tests", "failures", "errors", "skipped")}
    RECORDS.mkdir(parents=True, exist_ok=True)
    (RECORDS / f"{name}.json").write_text(json.dumps({
        "python": session.python, "pandas": pandas, "numpy": numpy, "pyarrow": pyarrow,
        "passed": counts["tests"] - counts["failures"] - counts["errors"] - counts["skipped"],
        "skipped": counts["skipped"], "minutes": round((time.monotonic() - started) / 60, 1),
    }), encoding="utf-8")


@nox.session
@nox.parametrize("python", VERSIONS)
def wheels(session: nox.Session) -> None:
    """The interpreter's wheel in dist/ (make wheels): the manylinux tag that
    auditwheel finds it consistent with, then the install test with that wheel
    in a fresh environment of the interpreter."""
    wheel_file = _wheel_for(session, ROOT / "dist")
    session.install("auditwheel", *[arg for name in REQUIREMENTS for arg in ("-r", str(ROOT / name))], str(ROOT / "host"))
    session.run("auditwheel", "show", str(wheel_file))
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", str(ROOT / "tests" / "test_install.py"),
                env={"ZARNITH_NATIVE_WHEEL": str(wheel_file)})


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


# What pandas 3 answers otherwise for the same calls (README, "What pandas 3
# returns otherwise"): a table's dtype names as pandas 2 gives them.  Nothing
# else may differ between the majors.
PANDAS3_DTYPES = {"str": "object", "datetime64[us]": "datetime64[ns]", "datetime64[s]": "datetime64[ns]"}


def _as_pandas2(document):
    """A fingerprint of a pandas 3 combination with its dtype names written as
    pandas 2 writes them."""
    if isinstance(document, dict):
        return {k: ([PANDAS3_DTYPES.get(t, t) for t in v] if k == "dtypes" and isinstance(v, list) else
                    PANDAS3_DTYPES.get(v, v) if k == "dtype" and isinstance(v, str) else _as_pandas2(v))
                for k, v in document.items()}
    if isinstance(document, list):
        return [_as_pandas2(x) for x in document]
    return document


def _pandas_major(stem):
    return int(stem.split("-pandas-")[1].split(".")[0])


@nox.session(python=False)
def same_results(session: nox.Session) -> None:
    """The modules' answers on the host's data are the same on every combination
    that ran (tools/behaviour_fingerprint.py): exactly, but for PANDAS3_DTYPES
    between a pandas 3 combination and an earlier one; runs after them."""
    documents = {path.stem: json.loads(path.read_text(encoding="utf-8"))
                 for path in sorted(FINGERPRINTS.glob("*.json"))}
    if len(documents) < 2:
        session.skip(f"{len(documents)} fingerprint(s) in .nox/fingerprints: nothing to compare")
    (first, reference), *others = documents.items()
    differences, exact = [], 0
    for pair, document in others:
        text = _first_difference(reference, document)
        exact += text is None
        if text and (_pandas_major(pair) >= 3) != (_pandas_major(first) >= 3):
            text = _first_difference(_as_pandas2(reference), _as_pandas2(document))
        if text:
            differences.append(f"{first} vs {pair}: {text}")
    if differences:
        session.error("answers differ between combinations:\n" + "\n".join(differences))
    session.log(f"{len(documents)} combinations give the same answers in all {len(reference)} cases: "
                f"{exact} as {first} exactly, the others but for pandas 3's dtype names {sorted(PANDAS3_DTYPES)}")


@nox.session(python=False)
def table(session: nox.Session) -> None:
    """The combinations that ran, as a Markdown table in .nox/matrix.md; runs last."""
    records = [json.loads(path.read_text(encoding="utf-8")) for path in RECORDS.glob("*.json")]
    records.sort(key=lambda r: (tuple(map(int, r["python"].split("."))), tuple(map(int, r["pandas"].split("."))),
                                tuple(map(int, r["numpy"].split("."))), r["pyarrow"] or ""))
    lines = ["| Python | pandas | NumPy | pyarrow | tests passed | minutes |", "|---|---|---|---|---|---|"]
    for r in records:
        passed = f"{r['passed']} ({r['skipped']} skipped)" if r["skipped"] else str(r["passed"])
        lines.append(f"| {r['python']} | {r['pandas']} | {r['numpy']} | {r['pyarrow'] or '-'} | {passed} | {r['minutes']} |")
    (ROOT / ".nox" / "matrix.md").write_text("\n".join(lines) + "\n", encoding="utf-8")
    session.log("\n" + "\n".join(lines))

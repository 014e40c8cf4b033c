"""Shared test helpers: recording fakes and a scratch copy of the host tree."""
from __future__ import annotations

import gc
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest
from hypothesis import settings

# In CI (CI set in the environment, as CI services and .ci/run set it) every
# generated test draws from a fixed seed, so that a failure there repeats.
settings.register_profile("ci", derandomize=True, database=None)
if os.environ.get("CI"):
    settings.load_profile("ci")


class Call:
    """One recorded call: positional arguments and keywords in the order passed."""

    def __init__(self, name, args, kwargs):
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.keywords = list(kwargs)

    def __repr__(self):
        return f"Call({self.name!r}, {self.args!r}, {self.kwargs!r})"


class Recorder:
    """A fake host object: every attribute is a callable that records its calls
    in ``calls`` and answers from ``answers[name]`` (a value, or an exception
    instance to raise, or a callable taking the call's arguments)."""

    def __init__(self, **answers):
        self.__dict__["answers"] = dict(answers)
        self.__dict__["calls"] = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append(Call(name, args, kwargs))
            answer = self.answers[name]
            if isinstance(answer, BaseException):
                raise answer
            if callable(answer):
                return answer(*args, **kwargs)
            return answer

        return method

    def names(self):
        return [c.name for c in self.calls]


def modules_are_pure() -> bool:
    """True when the installed modules are the pure wheel's Python files, not
    the native libraries."""
    return importlib.util.find_spec("zarnith.korvane.datac.services.calendar").origin.endswith(".py")


PURE = modules_are_pure()


def traceback_entry(module: str, qualname: str) -> str:
    """The name a function's traceback entry gives: the compiled modules name
    the module and the qualified name; a Python frame gives the function's own
    name."""
    return qualname.rpartition(".")[2] if PURE else f"{module}.{qualname}"


def too_few_values(found: int, expected: int = 3) -> str:
    """The text of unpacking `found` items into `expected` names."""
    if PURE:
        return f"not enough values to unpack (expected {expected}, got {found})"
    return f"need more than {found} value{'' if found == 1 else 's'} to unpack"


def docstring(text: str) -> str:
    """A docstring, or a piece of one, as the modules carry it: from 3.13 on,
    Python compiles a docstring without the indentation of its lines after
    the first, and with its blank lines empty."""
    if not (PURE and sys.version_info >= (3, 13)):
        return text
    first, *rest = text.split("\n")
    indent = min((len(line) - len(line.lstrip()) for line in rest if line.strip()), default=0)
    return "\n".join([first] + [line[indent:] if line.strip() else "" for line in rest])


# What Python's own class statement adds to a class namespace (the first line
# and the attributes assigned, 3.13 on; the cells of a class whose methods
# name the class or its namespace), which the compiled modules' class
# statements leave out.
PYTHON_CLASS_KEYS = {"__firstlineno__", "__static_attributes__", "__classcell__", "__classdictcell__"}


def class_keys(keys) -> list:
    """The keys of a class namespace, or the events of its stores, without
    those that only Python's own class statement makes."""
    return [key for key in keys if not (PURE and isinstance(key, str) and key in PYTHON_CLASS_KEYS)]


def import_entry(module: str) -> str:
    """The traceback entry of a module's failed import."""
    return "<module>" if PURE else f"init {module}"


def cannot_import(message: str, name: str) -> bool:
    """Whether `message` is the ImportError of a from-import of a missing
    `name`: the compiled modules' fixed text, or the interpreter's, which
    goes on to name the module and its file."""
    return message.startswith(f"cannot import name {name!r} from ") if PURE else message == f"cannot import name {name}"


def too_many_values(expected: int, found: int | None = None) -> str:
    """The text of unpacking more than `expected` items; `found`, the length
    of a tuple or list, which Python's words give from 3.14 on."""
    if PURE and found is not None and sys.version_info >= (3, 14):
        return f"too many values to unpack (expected {expected}, got {found})"
    return f"too many values to unpack (expected {expected})"


def binding_text(compiled: str) -> str | None:
    """The pattern (for pytest.raises(match=...)) of an argument-binding error
    whose compiled text is given: the interpreter's own words bind a Python
    function, so any text there."""
    return None if PURE else re.escape(compiled)


def pytest_configure(config):
    config.addinivalue_line("markers", "compiled(why): checks what only the compiled modules have; skipped "
                                       "against the pure wheel's Python")


def pytest_collection_modifyitems(config, items):
    if PURE:
        for item in items:
            if marker := item.get_closest_marker("compiled"):
                item.add_marker(pytest.mark.skip(reason="compiled modules only: " + " ".join(marker.args)))


def pytest_report_header():
    import numpy
    import pandas

    kind = "the pure wheel's Python" if PURE else "native"
    return f"pandas {pandas.__version__}, numpy {numpy.__version__}; modules: {kind}"


@pytest.fixture
def recorder():
    return Recorder


def installed_tree() -> pathlib.Path:
    """The directory that holds the importable ``zarnith`` package (host and native modules)."""
    spec = importlib.util.find_spec("zarnith")
    return pathlib.Path(list(spec.submodule_search_locations)[0])


@pytest.fixture
def host_copy(tmp_path):
    """A scratch copy of the whole ``zarnith`` tree, native modules included, to
    break on purpose; returns the directory to put first on ``sys.path``."""
    root = tmp_path / "tree"
    shutil.copytree(installed_tree(), root / "zarnith", ignore=shutil.ignore_patterns("__pycache__"))
    return root


def total_references() -> int:
    """The interpreter's count of all references: a debug build's
    sys.gettotalrefcount (exact for our modules, which count as it does; not
    across a release-built extension's own code), 0 on a release build."""
    counter = getattr(sys, "gettotalrefcount", None)
    return counter() if counter else 0


def settle() -> None:
    """Collect garbage and empty the interpreter's type attribute cache, so
    that a count of live blocks or bytes taken next holds only what is owned.

    Each of the cache's 4096 slots keeps the name of the last lookup that went
    there.  C code that looks an attribute up by a C string (NumPy's
    PyObject_GetAttrString, datetime's strftime fetching time.strftime) makes
    a new name string every time, so the cache holds a few hundred such
    strings, a different set after every call: each one's slot depends on the
    type's version tag, and tags move whenever a class is changed.  Counted
    without emptying it, the blocks allocated under a given frame moved by
    -20 to +235 between identical windows of calls that keep nothing."""
    gc.collect()
    # 3.13 and later: the type cache and the other caches of the same kind
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()

def run_python(code: str, path: pathlib.Path | None = None, env: dict[str, str] | None = None,
               timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs ``code`` in a fresh interpreter, with ``path`` first on sys.path
    (and ``env`` as its environment, when given)."""
    prelude = f"import sys; sys.path.insert(0, {str(path)!r})\n" if path else ""
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture
def python():
    """Runs code in a subprocess; asserts it succeeded and returns its stdout."""

    def run(code, path=None):
        proc = run_python(code, path)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run

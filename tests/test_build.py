"""The shared libraries as built and installed: one export each, no C++
runtime among their dependencies (the unwinder, libgcc_s, is the system's:
glibc unwinds an ended thread with it, through our frames too), and nothing
in the install but the modules (the libraries, or the pure wheel's Python)
and their type stubs (no file of the host's).  A build that cannot be made
here stops with a word on the pure wheel."""
import importlib.metadata
import os
import pathlib
import re
import shutil
import sysconfig
import subprocess

import pytest

from conftest import PURE, installed_tree

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = {
    "calendar": "korvane/datac/services",
    "basic": "korvane/datac/services",
    "payout_ledger": "korvane/mod/mod_fund/data",
    "deferred_quote": "korvane/mod/mod_quant_data/data_sources",
}
C_LIBRARY = re.compile(r"^(libc|libm|libdl|libpthread|librt|libgcc_s|ld-linux[-\w]*)\.so(\.\d+)*$")
# The checking build (ZARNITH_SANITIZE, make check-asan) needs the sanitizer
# runtimes and links the C++ runtime as a shared library, which they wrap.
SANITIZER_RUNTIME = re.compile(r"^(libasan|libubsan)\.so(\.\d+)*$")
CHECKING_BUILD_RUNTIME = re.compile(r"^(libasan|libubsan|libstdc\+\+|libgcc_s)\.so(\.\d+)*$")


def libraries():
    root = installed_tree()
    found = {}
    for name, folder in MODULES.items():
        hits = sorted((root / folder).glob(f"{name}.{sysconfig.get_config_var('SOABI')}.so"))
        if hits:
            found[name] = hits[0]
    return found


@pytest.mark.compiled("the native libraries")
def test_every_module_is_installed_at_its_package_path():
    assert set(libraries()) == set(MODULES)


@pytest.mark.compiled("the native libraries")
@pytest.mark.skipif(not shutil.which("nm"), reason="binutils not installed")
@pytest.mark.parametrize("name", sorted(MODULES))
def test_only_the_entry_point_is_exported(name):
    path = libraries()[name]
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


@pytest.mark.compiled("the native libraries")
@pytest.mark.skipif(not shutil.which("readelf"), reason="binutils not installed")
@pytest.mark.parametrize("name", sorted(MODULES))
def test_no_cxx_runtime_dependency(name):
    out = subprocess.run(["readelf", "-d", str(libraries()[name])], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    checking_build = any(SANITIZER_RUNTIME.match(lib) for lib in needed)
    allowed = [C_LIBRARY] + ([CHECKING_BUILD_RUNTIME] if checking_build else [])
    assert needed and all(any(p.match(lib) for p in allowed) for lib in needed), needed


def test_the_install_adds_only_the_modules_and_their_stubs():
    files = [str(f) for f in importlib.metadata.files("zarnith-korvane-native")]
    # the pure wheel's Python is compiled to bytecode as pip installs it
    ours = sorted(f for f in files if not f.split("/")[0].endswith((".dist-info", ".data")) and "__pycache__" not in f)
    libraries = [f for f in ours if f.endswith(".py" if PURE else ".so")]
    assert sorted(pathlib.PurePosixPath(f).name.split(".")[0] for f in libraries) == sorted(MODULES)
    stubs = sorted(f"zarnith/{folder}/{name}.pyi" for name, folder in MODULES.items())
    assert sorted(set(ours) - set(libraries)) == stubs
    # The package's py.typed marker belongs to the host, which owns the package.
    assert (installed_tree() / "py.typed").is_file()


@pytest.mark.skipif(not shutil.which("cmake"), reason="CMake not installed")
@pytest.mark.parametrize("arguments, environment, reason", [
    ([], {"CXX": "/nonexistent/c++"}, "no C++ compiler found"),
    (["-DCMAKE_SYSTEM_NAME=Windows"], {}, "build on Linux only, not on Windows"),
], ids=["no compiler", "another system"])
def test_a_build_that_cannot_be_made_names_the_pure_wheel(tmp_path, arguments, environment, reason):
    done = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), *arguments],
                          capture_output=True, text=True, env={**os.environ, **environment}, timeout=120)
    message = " ".join(done.stderr.split())
    assert done.returncode != 0 and reason in message and "py3-none-any.whl" in message, done.stderr
    assert "CMAKE_CXX_COMPILER" not in done.stderr  # stopped before CMake's own compiler error

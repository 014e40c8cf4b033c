"""Builds the compiled benchmark peers of the modules' Python.

Every module's Python (``renditions.SOURCES``: the file beside its C++
source) is compiled by Cython, unchanged, into the extension
``<name>_peer_cy``; every ``bench/floor/<name>_floor.c`` into the
extension ``<name>_floor``, by the running interpreter.  The results land in
``bench/_build/<cache tag>`` (``cpython-313``: one folder per interpreter), which
the benchmarks put on ``sys.path``.

    python bench/build_peers.py
"""
from __future__ import annotations

import pathlib
import shutil
import sys

from Cython.Build import cythonize
from setuptools import Extension
from setuptools.dist import Distribution

from harness import BUILD as OUT
from renditions import SOURCES

HERE = pathlib.Path(__file__).resolve().parent


def extensions() -> list[Extension]:
    OUT.mkdir(parents=True, exist_ok=True)
    exts = []
    for short, source in sorted(SOURCES.items()):
        target = OUT / f"{short}_peer_cy.py"
        if not target.exists() or target.read_bytes() != source.read_bytes():
            shutil.copyfile(source, target)   # an unchanged copy keeps its time, so nothing is rebuilt
        exts.append(Extension(f"{short}_peer_cy", [str(target)]))
    for floor in sorted((HERE / "floor").glob("*_floor.c")):
        exts.append(Extension(floor.stem, [str(floor)], extra_compile_args=["-O2"]))
    return exts


def main() -> None:
    exts = extensions()
    compiled = cythonize(
        [e for e in exts if e.sources[0].endswith(".py")],
        compiler_directives={"language_level": 3, "binding": True},
        build_dir=str(OUT / "c"),
        quiet=True,
    )
    floors = [e for e in exts if e.sources[0].endswith(".c")]
    dist = Distribution({"ext_modules": compiled + floors})
    cmd = dist.get_command_obj("build_ext")
    cmd.build_lib = str(OUT)
    cmd.build_temp = str(OUT / "tmp")
    cmd.ensure_finalized()
    cmd.run()
    print(f"built {len(compiled)} Cython peers and {len(floors)} floors into {OUT}", file=sys.stderr)


if __name__ == "__main__":
    main()

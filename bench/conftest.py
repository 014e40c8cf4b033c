"""Benchmarks: every hot operation of the native modules beside its peers.

Each benchmark group holds the native module and, where one exists, the same
code written in Python and run by CPython ("python"), that source compiled by
Cython ("cython") and a floor: a minimal C function doing only the host
operations the behaviour needs ("floor").  Run ``make bench``; it builds the
compiled peers and prints the ratios to the native figure of each group.
"""
import pathlib
import sys

BUILD = pathlib.Path(__file__).resolve().parent / "_build"
sys.path.insert(0, str(BUILD))
sys.path.insert(0, str(BUILD.parent / "peers"))

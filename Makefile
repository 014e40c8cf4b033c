# make session   a short research session on the stand-in host's data
# make test      the test suite
# make bench     the benchmarks against the Python, Cython and floor peers
#                (make bench QUICK=1, or make bench-quick: a shorter run)
# make sweep     a parameter sweep of small back-tests on a local Dask cluster, plotted to sweep.png
# Each target sets up .venv (Python 3.10, dependencies, host, native modules) first.

PYTHON310 := $(shell tools/find-python310)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find module_frame zarnith -name '*.cpp' -o -name '*.hpp' -o -name '*.pyi') CMakeLists.txt pyproject.toml
HOST := $(shell find host -name '*.py' -o -name '*.csv' -o -name '*.txt' -o -name '*.toml' -o -name py.typed | grep -v -e '/build/' -e 'egg-info')

.PHONY: setup session test bench bench-quick sweep clean

$(VENV)/.host: requirements.txt $(HOST)
	@test -n "$(PYTHON310)" || { echo "python3.10 not found (PATH or pyenv)"; exit 1; }
	test -x $(PY) || $(PYTHON310) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements.txt
	$(PY) -m pip install -q ./host
	touch $@

$(VENV)/.native: $(VENV)/.host $(SOURCES)
	$(PY) -m pip install -q .
	touch $@

setup: $(VENV)/.native

session: setup
	$(PY) examples/research_session.py

sweep: setup
	$(PY) examples/sweep.py --out sweep.png

test: setup
	$(PY) -m pytest tests

$(VENV)/.bench: $(VENV)/.host bench/requirements.txt
	$(PY) -m pip install -q -r bench/requirements.txt
	touch $@

bench: setup $(VENV)/.bench
	$(PY) bench/build_peers.py
	OPENBLAS_NUM_THREADS=1 $(PY) bench/run.py $(if $(QUICK),--quick) --json bench/results.json

bench-quick:
	$(MAKE) bench QUICK=1

clean:
	rm -rf $(VENV) build bench/_build host/build sweep.png

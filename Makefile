# make session   a short research session on the stand-in host's data
# make test      the test suite
# make bench     the benchmarks against the Python, Cython and floor peers
# make matrix    the test suite once per supported pandas/NumPy pair (nox, noxfile.py)
# make matrix-oldest   the oldest pair alone
# Each target sets up .venv (Python 3.10, dependencies, host, native modules) first.

PYTHON310 := $(shell tools/find-python310)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find module_frame zarnith -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
HOST := $(shell find host -name '*.py' -o -name '*.csv' -o -name '*.txt' -o -name '*.toml' | grep -v -e '/build/' -e 'egg-info')

.PHONY: setup session test bench matrix matrix-oldest clean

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

$(VENV)/.matrix: requirements-matrix.txt
	@test -n "$(PYTHON310)" || { echo "python3.10 not found (PATH or pyenv)"; exit 1; }
	test -x $(PY) || $(PYTHON310) -m venv $(VENV)
	$(PY) -m pip install -q -r requirements-matrix.txt
	touch $@

setup: $(VENV)/.native

session: setup
	$(PY) examples/research_session.py

test: setup
	$(PY) -m pytest tests

bench: setup
	$(PY) -m pip install -q -r bench/requirements.txt
	$(PY) bench/build_peers.py
	OPENBLAS_NUM_THREADS=1 $(PY) -m pytest bench -q --benchmark-json=bench/results.json --benchmark-columns=median,iqr,rounds
	$(PY) bench/report.py bench/results.json

# .nox/matrix.json: each session's result and duration in seconds
matrix: $(VENV)/.matrix
	PYTHON310=$(PYTHON310) $(VENV)/bin/nox --report .nox/matrix.json

matrix-oldest: $(VENV)/.matrix
	PYTHON310=$(PYTHON310) $(VENV)/bin/nox -t oldest

clean:
	rm -rf $(VENV) build bench/_build host/build .nox

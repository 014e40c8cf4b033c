# make session   a short research session on the stand-in host's data
# make test      the test suite
# make bench     the benchmarks against the Python, Cython and floor peers
# make check-asan       the test suite on a build with AddressSanitizer and UBSan (own venv, .venv-asan)
# make check-valgrind   the frame and module tests under valgrind's memcheck
# Each target sets up .venv (Python 3.10, dependencies, host, native modules) first.

PYTHON310 := $(shell tools/find-python310)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find module_frame zarnith -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
HOST := $(shell find host -name '*.py' -o -name '*.csv' -o -name '*.txt' -o -name '*.toml' | grep -v -e '/build/' -e 'egg-info')

# Test processes in parallel (pytest-xdist); `make test PYTEST_WORKERS=4` on a busy machine.
PYTEST_WORKERS ?= auto
PYTEST := -m pytest tests -n $(PYTEST_WORKERS)

.PHONY: setup session test bench clean check-asan check-valgrind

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

test: setup
	$(PY) $(PYTEST)

bench: setup
	$(PY) -m pip install -q -r bench/requirements.txt
	$(PY) bench/build_peers.py
	OPENBLAS_NUM_THREADS=1 $(PY) -m pytest bench -q --benchmark-json=bench/results.json --benchmark-columns=median,iqr,rounds
	$(PY) bench/report.py bench/results.json

# The checking build lives in its own venv and build directory, so the
# ordinary ones stay as they are.  Its runtime is preloaded into the ordinary
# (uninstrumented) interpreter; the C++ runtime is preloaded with it so that the
# sanitizer finds the throw entry point it wraps.  Python's own allocator is
# replaced by malloc so that every object's memory is checked.  Leak detection
# is off: the interpreter keeps much of its memory until exit, by design.
ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so) \
	$(shell g++ -print-file-name=libstdc++.so)

$(ASAN_VENV)/.native: requirements.txt $(HOST) $(SOURCES)
	@test -n "$(PYTHON310)" || { echo "python3.10 not found (PATH or pyenv)"; exit 1; }
	test -x $(ASAN_PY) || $(PYTHON310) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip
	$(ASAN_PY) -m pip install -q -r requirements.txt ./host
	$(ASAN_PY) -m pip install -q . -Ccmake.define.ZARNITH_SANITIZE=ON -Cbuild-dir=build/sanitize
	touch $@

check-asan: $(ASAN_VENV)/.native
	LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:print_summary=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(ASAN_PY) $(PYTEST)

clean:
	rm -rf $(VENV) $(ASAN_VENV) build bench/_build host/build

# make session   a short research session on the stand-in host's data
# make test      the test suite
# make bench     the benchmarks against the Python, Cython and floor peers
#                (make bench QUICK=1, or make bench-quick: a shorter run),
#                recorded in bench/results.json and drawn to bench/results.png
# make bench-all the benchmarks under every interpreter, 3.10 to 3.15, and one
#                table across them (bench/summary.txt)
# make bench-instructions   instructions per call of the call-bound operations, native and Cython,
#                counted by callgrind (bench/instructions.json keeps every interpreter's)
# make sweep     a parameter sweep of small back-tests on a local Dask cluster, plotted to sweep.png
# make sweep-scaling   how that sweep's throughput grows from 1 to 8 workers, over a synthetic universe (sweep-scaling.png)
# make check-asan       the test suite on a build with AddressSanitizer and UBSan (own venv, .venv-asan-X.Y)
# make check-clang      the test suite on a Clang build against LLVM's libc++ (own venv, .venv-clang-X.Y)
# make check-valgrind   the frame and module tests under valgrind's memcheck
# make coverage        the test suite on a build with gcc's coverage counters, and a table of the
#                       lines and branches of our C++ it reached (own venv, .venv-cov-X.Y; HTML in build/coverage)
# make fuzz-hostile     a long seeded fuzz of hostile hosts and callers (FUZZ_CASES, FUZZ_SEED)
# make matrix    the test suite once per interpreter and pandas/NumPy pair (nox, noxfile.py)
# make matrix-oldest   the oldest pair alone
# make wheels    one wheel per interpreter found into dist/, each shown by auditwheel and installed by the install test
# make release   the sdist, a manylinux2014 wheel per interpreter (cp310 to cp315 x86_64; cp311, cp313 to cp315
#                aarch64) and the pure py3-none-any wheel into dist/ (tools/release)
# make check-release   each file of dist/ installed alone into a fresh environment, and the whole suite run against it
# make check-pure PY=X.Y   the pure wheel of dist/ with that interpreter (the compiled modules' own tests skipped)
# make install-test PY=X.Y   the install test with that interpreter's wheel from dist/
# make check-aarch64 PY=3.14   that interpreter's aarch64 wheel from dist/ tested under emulation (3.11, 3.13, 3.14, 3.15)
#
# Every target takes the interpreter to use: `make test PY=3.12` (a version
# that tools/find-python finds, or the path of an interpreter); without PY,
# the newest supported version found.  Each target sets up that version's
# environment, .venv-X.Y (dependencies, host, native modules), first.

# CPython 3.14 and 3.15 come from a Debian root (tools/debian-root, which makes
# it once, keeps it, and needs root on this machine): a target asked for with
# one of them runs again inside the root, where that interpreter is the
# system's, with this checkout at the same path.
ROOT_PYTHONS := 3.14 3.15 3.14-dbg
# check-aarch64 and check-pure run here for every version (tools/check-aarch64
# and tools/release enter the roots themselves).
ifneq ($(filter $(PY),$(ROOT_PYTHONS)),)
ifeq ($(filter check-aarch64 check-pure,$(MAKECMDGOALS)),)
ifndef ZARNITH_IN_DEBIAN_ROOT
DELEGATED := 1
GOALS := $(or $(MAKECMDGOALS),setup)
.PHONY: $(GOALS)
$(GOALS):
	tools/debian-root -- $(MAKE) $@ PY=$(PY)
endif
endif
endif

ifndef DELEGATED
PYTHON := $(shell tools/find-python $(PY))
PYVER := $(if $(PYTHON),$(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2] + ("-dbg" if hasattr(sys, "gettotalrefcount") else ""))'))
VENV := .venv-$(PYVER)
VPY := $(VENV)/bin/python
NO_PYTHON = { echo "no CPython $(or $(PY),3.10 to 3.15) found (PATH, pyenv, FIND_PYTHON_DIRS; 3.14 and 3.15 in the Debian root): see tools/find-python"; exit 1; }
SOURCES := $(shell find module_frame zarnith -name '*.cpp' -o -name '*.hpp' -o -name '*.pyi') CMakeLists.txt pyproject.toml
HOST := $(shell find host -name '*.py' -o -name '*.csv' -o -name '*.txt' -o -name '*.toml' -o -name py.typed | grep -v -e '/build/' -e 'egg-info')

# Test processes in parallel (pytest-xdist); `make test PYTEST_WORKERS=4` on a busy machine.
PYTEST_WORKERS ?= auto
PYTEST := -m pytest tests -n $(PYTEST_WORKERS)

.PHONY: setup session test bench bench-quick bench-all bench-instructions sweep matrix matrix-oldest wheels release check-release check-aarch64 check-pure install-test clean check-asan check-clang check-valgrind fuzz-hostile coverage sweep-scaling

$(VENV)/.host: requirements.txt $(HOST)
	@test -n "$(PYTHON)" || $(NO_PYTHON)
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements.txt
	$(VPY) -m pip install -q ./host
	touch $@

$(VENV)/.native: $(VENV)/.host $(SOURCES)
	$(VPY) -m pip install -q .
	touch $@

$(VENV)/.matrix: requirements-matrix.txt
	@test -n "$(PYTHON)" || $(NO_PYTHON)
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q -r requirements-matrix.txt
	touch $@

setup: $(VENV)/.native

session: setup
	$(VPY) examples/research_session.py

sweep: setup
	$(VPY) examples/sweep.py --out sweep.png

# One fixed sweep of 1,000 back-tests over a synthetic universe on 1, 2, 4 and 8
# local worker processes: back-tests per second and parallel efficiency.
sweep-scaling: setup
	OPENBLAS_NUM_THREADS=1 $(VPY) examples/sweep_scaling.py --out sweep-scaling.png

test: setup
	$(VPY) $(PYTEST)

FUZZ_CASES ?= 100000
FUZZ_SEED ?= 0
fuzz-hostile: setup
	$(VPY) tools/hostile_fuzz.py --cases $(FUZZ_CASES) --seed $(FUZZ_SEED)

$(VENV)/.bench: $(VENV)/.host bench/requirements.txt
	$(VPY) -m pip install -q -r bench/requirements.txt
	touch $@

# The run is recorded in bench/results.json as this interpreter's, beside the
# runs of the others, and bench/results.png drawn from all of them;
# BENCH_JSON=other.json records it there instead (and draws other.png).
BENCH_JSON ?= bench/results.json
bench: setup $(VENV)/.bench
	$(VPY) bench/build_peers.py
	OPENBLAS_NUM_THREADS=1 $(VPY) bench/run.py $(if $(QUICK),--quick) --json $(BENCH_JSON)
	$(VPY) bench/plot.py $(BENCH_JSON) $(BENCH_JSON:.json=.png)

bench-quick:
	$(MAKE) bench QUICK=1

bench-instructions: setup $(VENV)/.bench
	command -v valgrind >/dev/null || test -z "$$ZARNITH_IN_DEBIAN_ROOT" || apt-get install -y -q valgrind
	$(VPY) bench/build_peers.py
	$(VPY) bench/instructions.py

# Every interpreter in turn (3.14 and 3.15 in the Debian root), one after the
# other so that no run shares the machine with another; then the table across
# them and the picture.
BENCH_PYTHONS ?= 3.10 3.11 3.12 3.13 3.14 3.15
bench-all: $(VENV)/.host
	rm -f bench/results.json
	set -e; for v in $(BENCH_PYTHONS); do $(MAKE) bench PY=$$v $(if $(QUICK),QUICK=1); done
	$(VPY) bench/report.py --summary bench/results.json | tee bench/summary.txt
	$(VPY) bench/plot.py bench/results.json bench/results.png

# The checking build lives in its own venv and build directory, so the
# ordinary ones stay as they are.  Its runtime is preloaded into the ordinary
# (uninstrumented) interpreter; the C++ runtime is preloaded with it so that the
# sanitizer finds the throw entry point it wraps.  Python's own allocator is
# replaced by malloc so that every object's memory is checked.  Leak detection
# is off: the interpreter keeps much of its memory until exit, by design.
ASAN_VENV := .venv-asan-$(PYVER)
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so) \
	$(shell g++ -print-file-name=libstdc++.so)

$(ASAN_VENV)/.native: requirements.txt $(HOST) $(SOURCES)
	@test -n "$(PYTHON)" || $(NO_PYTHON)
	test -x $(ASAN_PY) || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip
	$(ASAN_PY) -m pip install -q -r requirements.txt ./host
	$(ASAN_PY) -m pip install -q . -Ccmake.define.ZARNITH_SANITIZE=ON -Cbuild-dir=build/sanitize-$(PYVER)
	touch $@

# Every process of the run (pytest's workers, the tests' own interpreters) writes
# its sanitizer reports into SANITIZER_LOGS; the check fails when any exists.
SANITIZER_LOGS := $(CURDIR)/build/sanitizer-reports

# From 3.12 the interpreter stops a deep recursion of C calls at a count sized
# for uninstrumented frames (10000 on 3.13); the sanitizer's frames are several
# times larger, so the main thread's stack (and with it every thread's default)
# is made 64 MiB for the run.
check-asan: $(ASAN_VENV)/.native
	rm -rf $(SANITIZER_LOGS) && mkdir -p $(SANITIZER_LOGS)
	ulimit -s 65536 && LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:suppressions=$(CURDIR)/tools/asan.supp:log_path=$(SANITIZER_LOGS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SANITIZER_LOGS)/ubsan \
	$(ASAN_PY) $(PYTEST)
	@if [ -n "$$(ls -A $(SANITIZER_LOGS))" ]; then cat $(SANITIZER_LOGS)/*; echo "sanitizer reports (above)"; exit 1; fi
	@echo "no sanitizer report"

# A Clang build against LLVM's C++ library, warnings as errors, in its own venv
# and build directory: the closest check here of the toolchains of other systems.
# Debian's clang-19 and libc++ 19 (the first whose libc++ has <source_location>)
# are installed when missing; CLANG_VERSION picks another.
CLANG_VERSION ?= 19
CLANG_VENV := .venv-clang-$(PYVER)
CLANG_PY := $(CLANG_VENV)/bin/python

$(CLANG_VENV)/.native: requirements.txt $(HOST) $(SOURCES)
	@test -n "$(PYTHON)" || $(NO_PYTHON)
	command -v clang++-$(CLANG_VERSION) >/dev/null && test -e /usr/lib/llvm-$(CLANG_VERSION)/lib/libc++.a || \
	  { apt-get update && apt-get install -y clang-$(CLANG_VERSION) libc++-$(CLANG_VERSION)-dev libc++abi-$(CLANG_VERSION)-dev; }
	test -x $(CLANG_PY) || $(PYTHON) -m venv $(CLANG_VENV)
	$(CLANG_PY) -m pip install -q --upgrade pip
	$(CLANG_PY) -m pip install -q -r requirements.txt ./host
	CC=clang-$(CLANG_VERSION) CXX=clang++-$(CLANG_VERSION) $(CLANG_PY) -m pip install -q . \
	  -Ccmake.define.ZARNITH_LIBCXX=ON -Cbuild-dir=build/clang-$(PYVER)
	touch $@

check-clang: $(CLANG_VENV)/.native
	$(CLANG_PY) $(PYTEST)

# Line and branch coverage of the frame and the modules: a build with gcc's
# counters in its own venv and build directory, the whole suite run on it (every
# process, the tests' own interpreters included, adds its counts at exit), then
# gcovr's report: a table per file here, the annotated sources under
# build/coverage.  Branches that only an exception thrown by the C++ runtime
# takes, and those the compiler proves unreachable, are left out of the counts.
COV_VENV := .venv-cov-$(PYVER)
COV_PY := $(COV_VENV)/bin/python
COV_BUILD := build/coverage-$(PYVER)

$(COV_VENV)/.native: requirements.txt tools/coverage-requirements.txt $(HOST) $(SOURCES)
	@test -n "$(PYTHON)" || $(NO_PYTHON)
	test -x $(COV_PY) || $(PYTHON) -m venv $(COV_VENV)
	$(COV_PY) -m pip install -q --upgrade pip
	$(COV_PY) -m pip install -q -r requirements.txt -r tools/coverage-requirements.txt ./host
	$(COV_PY) -m pip install -q . -Ccmake.define.ZARNITH_COVERAGE=ON -Cbuild-dir=$(COV_BUILD)
	touch $@

# Unoptimised frames are several times larger, so the stacks are made 64 MiB,
# as for check-asan: the interpreter stops a deep recursion at a count.
coverage: $(COV_VENV)/.native
	find $(COV_BUILD) -name '*.gcda' -delete
	ulimit -s 65536 && $(COV_PY) $(PYTEST)
	rm -rf build/coverage && mkdir -p build/coverage
	$(COV_PY) -m gcovr --root . --object-directory $(COV_BUILD) --filter 'module_frame/' --filter 'zarnith/' \
	  --exclude-throw-branches --exclude-unreachable-branches \
	  --json-summary build/coverage/summary.json --html-details build/coverage/index.html $(COV_BUILD)
	$(COV_PY) tools/coverage_table.py build/coverage/summary.json
	@echo "annotated sources: build/coverage/index.html"

# memcheck on the ordinary build: the frame and module tests, each process
# (pytest's workers and the tests' own interpreters) under valgrind.  Fails on a
# report whose stack passes through one of our modules.  The leak loops and the
# generated-input tests run thousands of calls each, which memcheck makes take
# many minutes; their paths are also taken by the other tests, and they run in
# `make test` and `make check-asan`.
VALGRIND_TESTS := tests/test_frame.py tests/test_classes.py tests/test_calendar.py tests/test_basic.py \
	tests/test_payout_ledger.py tests/test_deferred_quote.py
VALGRIND_SKIP := memory or no_leak or reference_leaks or arbitrary or any_arguments or any_gateway

check-valgrind: setup
	command -v valgrind >/dev/null || { apt-get update && apt-get install -y valgrind; }
	$(VPY) tools/valgrind-check --suppressions=tools/valgrind.supp -- \
	$(VPY) -m pytest $(VALGRIND_TESTS) -n $(PYTEST_WORKERS) -p no:cacheprovider -k "not ($(VALGRIND_SKIP))"

# .nox/matrix.json: each session's result and duration in seconds.  On this
# machine's interpreters the combinations of 3.10 to 3.13; inside the Debian
# root (make matrix PY=3.14) those of 3.14 and 3.15.  Either run ends by
# comparing the answers of every combination run so far and writing the table.
NOX_PYTHONS := $(if $(ZARNITH_IN_DEBIAN_ROOT),-p 3.14 3.15,-p 3.10 3.11 3.12 3.13)
matrix: $(VENV)/.matrix
	$(VENV)/bin/nox --report .nox/matrix-$(PYVER).json $(NOX_PYTHONS)
	$(VENV)/bin/nox -s same_results table

matrix-oldest: $(VENV)/.matrix
	$(VENV)/bin/nox -t oldest

wheels: $(VENV)/.matrix
	$(VENV)/bin/nox -s wheels $(NOX_PYTHONS)

# The release files (tools/release): the sdist and a manylinux2014 wheel per
# interpreter in dist/, made with the release tools' own environment.
RELEASE_VENV := .venv-release
RELEASE_PYTHON := $(shell tools/find-python)
$(RELEASE_VENV)/.tools: requirements-release.txt
	@test -n "$(RELEASE_PYTHON)" || $(NO_PYTHON)
	test -x $(RELEASE_VENV)/bin/python || $(RELEASE_PYTHON) -m venv $(RELEASE_VENV)
	$(RELEASE_VENV)/bin/python -m pip install -q --upgrade pip
	$(RELEASE_VENV)/bin/python -m pip install -q -r requirements-release.txt
	touch $@

# RELEASE_ONLY="cp310-x86_64 cp313-x86_64 pure": those wheels alone (and the sdist).
release: $(RELEASE_VENV)/.tools
	PATH="$(CURDIR)/$(RELEASE_VENV)/bin:$$PATH" $(RELEASE_VENV)/bin/python tools/release \
		$(if $(RELEASE_ONLY),--only $(RELEASE_ONLY))

# Every file of dist/ as users get it: each wheel installed alone into a fresh
# environment of its interpreter and the whole suite run against it, then the
# sdist built from source by pip and the suite again.
check-release: $(RELEASE_VENV)/.tools
	$(RELEASE_VENV)/bin/python tools/release --check --workers $(PYTEST_WORKERS) $(if $(RELEASE_ONLY),--only $(RELEASE_ONLY))

# The pure wheel of dist/ installed into a fresh environment of PY (any of
# 3.10 to 3.15) with the host, and the whole suite run against it: the tests of
# what only the compiled modules have are skipped there.
check-pure: $(RELEASE_VENV)/.tools
	$(RELEASE_VENV)/bin/python tools/release --check --only pure --python $(PY) --workers $(PYTEST_WORKERS)

# The aarch64 wheel of PY (3.11, 3.13, 3.14, 3.15) from dist/ under emulation,
# in an arm64 Debian root (tools/check-aarch64; about an hour each).
check-aarch64: $(RELEASE_VENV)/.tools
	$(RELEASE_VENV)/bin/python tools/check-aarch64 $(PY) --workers $(PYTEST_WORKERS)

# The install test (tests/test_install.py) with this interpreter's wheel from
# dist/ (make release first) in place of one built from the checkout.
CPTAG = cp$(subst .,,$(PYVER))
install-test: setup
	@ls dist/*-$(CPTAG)-$(CPTAG)-*.whl >/dev/null 2>&1 || { echo "no $(CPTAG) wheel in dist/: make release first"; exit 1; }
	ZARNITH_NATIVE_WHEEL="$(CURDIR)/$$(ls dist/*-$(CPTAG)-$(CPTAG)-*.whl)" $(VPY) -m pytest tests/test_install.py -q -p no:cacheprovider

clean:
	rm -rf .venv-* build bench/_build host/build sweep.png sweep-scaling.png .nox dist

endif  # DELEGATED

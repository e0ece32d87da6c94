# make demo   bootstrap, build, and run two nodes on 127.0.0.1 (examples/demo.py)
# make test   bootstrap, build the library, the module and the C++ tests, run them all
#             PYTHON=python3.13 (a command, a path, or a command of a version
#             pyenv holds): with that interpreter, in .venv-3.13 and build/py-3.13
# make pycheck  the module and the Python tests only (CI's check of 3.12 and 3.13)
# make asan   C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer
# make tsan   C++ tests under ThreadSanitizer
# make bench  build and run the benchmarks
# make load   build the node program (Release) and put it under load with
#             h2load (bench/load.sh): nothing may fail, memory must settle,
#             after small bodies and after large ones
# make fuzz   build the fuzz targets (clang) and run each for FUZZ_SECONDS
#             (default 300), FUZZ_PARALLEL (default 2) at a time; fuzz-short is
#             the quick form CI runs

# The default interpreter (python3) has .venv and build/py; another one has a
# virtual environment and a build directory of its own, named after it.
PYTHON ?=
ifeq ($(strip $(PYTHON)),)
VENV := .venv
PYBUILD := build/py
BENCHBUILD := build/bench
else
PYTAG := $(patsubst python%,%,$(notdir $(PYTHON)))
VENV := .venv-$(PYTAG)
PYBUILD := build/py-$(PYTAG)
BENCHBUILD := build/bench-$(PYTAG)
endif
export KORVANE_VENV := $(VENV)
PY := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
JOBS ?= $(shell nproc)

.PHONY: demo test bootstrap build pycheck ctest pytest asan tsan bench load fuzz fuzz-short clean

test: build ctest pytest

demo: build
	$(PY) examples/demo.py

bootstrap:
	@scripts/bootstrap

# One build serves both: the editable install builds the module, the core and the
# C++ tests in build/py (build/py-3.13 for PYTHON=python3.13).
EDITABLE_INSTALL = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --disable-pip-version-check \
  --no-build-isolation -e . -Cbuild-dir=$(PYBUILD)

build: bootstrap
	$(EDITABLE_INSTALL) -Ccmake.define.KORVANE_BUILD_TESTS=ON

# Another interpreter's check, as CI runs it: the module alone, with the entry
# points the Python tests use, then the Python tests.
pycheck: bootstrap
	$(EDITABLE_INSTALL) -Ccmake.define.KORVANE_BUILD_TESTS=OFF -Ccmake.define.KORVANE_PYTHON_TEST_HOOKS=ON
	$(PY) -m pytest -q

ctest:
	ctest --test-dir $(PYBUILD) --output-on-failure -j $(JOBS)

pytest:
	$(PY) -m pytest -q

asan: bootstrap
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORVANE_ASAN=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

tsan: bootstrap
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DKORVANE_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L tsan

# The Python benchmarks run against this build's Release module, staged beside
# the pure-Python package; -S keeps an editable install of the package out of
# their way.
bench: bootstrap
	cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=ON \
	  -DKORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY)
	cmake --build $(BENCHBUILD) -j $(JOBS)
	rm -rf $(BENCHBUILD)/python && mkdir -p $(BENCHBUILD)/python/korvane
	cp -r python/korvane/. $(BENCHBUILD)/python/korvane/
	cp $(BENCHBUILD)/src/python/_core*.so $(BENCHBUILD)/python/korvane/
	@for b in $(BENCHBUILD)/bench/korvane_bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; $$b; done
	@for p in bench/*.py; do echo "== $$p"; PYTHONPATH=$(BENCHBUILD)/python $(PY) -S $$p; done

load: bootstrap
	cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=ON \
	  -DKORVANE_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY)
	cmake --build $(BENCHBUILD) -j $(JOBS) --target korvane_node
	bench/load.sh $(BENCHBUILD)/tests/node/korvane_node

FUZZ_SECONDS ?= 300
FUZZ_PARALLEL ?= 2
fuzz:
	@scripts/bootstrap --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) JOBS=$(JOBS) scripts/fuzz

# Long enough for a regression in a decoder to show, short enough for CI.
fuzz-short:
	@scripts/bootstrap --fuzz
	FUZZ_SECONDS=20 FUZZ_PARALLEL=2 JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build

# The two commands of the README: `make demo` and `make test`. Both install what
# the machine lacks first (scripts/setup.sh), so a fresh machine needs nothing else.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
BUILD := build
# The Python packages are installed into a virtual environment inside the build
# folder, so worktrees and CI never share an installation; it sees the base
# interpreter's packages (numpy, pytest, scikit-build-core).
VENV := $(BUILD)/venv
PY := $(VENV)/bin/python

.PHONY: setup build python demo test test-release test-asan test-fuzz test-python bench bench-kernels clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

# `pip install .` of the packages tolvek and vinlo; scikit-build-core keeps its
# build folder (build/python/<tag>), so a reinstall rebuilds only what changed.
python: setup
	@[ -x $(PY) ] || python3 -m venv --system-site-packages $(VENV)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps .

demo: build python
	$(BUILD)/release/demo
	$(PY) examples/quickstart.py

test: setup test-release test-asan test-fuzz test-python

test-release: build
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVINLO_SANITIZE=ON \
	  -DVINLO_BENCH=OFF >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

# Each fuzz target runs for a short bounded time from its seed corpus.
test-fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVINLO_FUZZ=ON >/dev/null
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	bash tests/fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# -P: the source folders must not shadow the installed packages.
test-python: python
	$(PY) -P -m pytest -q tests/python

bench: build python
	@bash scripts/setup.sh --bench
	@for b in $(BUILD)/release/bench_*; do [ -x "$$b" ] && "$$b"; done
	@bash scripts/setup.sh --bench
	@for p in bench/bench_*.py; do [ -f "$$p" ] && $(PY) -P "$$p"; done
	python3 bench/vs_pyarrow.py $(BUILD)/release

# Every kernel case: ns per row in and out of cache, against a memcpy of the
# same bytes and against numpy and pyarrow.compute on the same data, as one
# ratio table. BENCH_ARGS passes options on (e.g. BENCH_ARGS="--filter i64_").
bench-kernels: setup
	@bash scripts/setup.sh --bench
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS) --target bench_kernels
	$(BUILD)/release/bench_kernels --tsv $(BUILD)/bench_kernels.tsv $(BENCH_ARGS)
	$${PYTHON:-python3} bench/kernel_peers/run.py $(BUILD)/bench_kernels.tsv

clean:
	rm -rf $(BUILD)

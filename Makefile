# The two commands of the README: `make demo` and `make test`. Both install what
# the machine lacks first (scripts/setup.sh), so a fresh machine needs nothing else.
# JOBS=N sets the parallel compile jobs (default: every processor).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
BUILD := build
RELEASE := $(BUILD)/release
# The Python packages are installed into a virtual environment inside the build
# folder (made by scripts/setup.sh), so worktrees and CI never share an
# installation and the system interpreter is never touched. PYTHON picks the
# interpreter it is made from.
VENV := $(BUILD)/venv
PY := $(VENV)/bin/python
export VENV
# The test builds treat warnings as errors (VINLO_WERROR). `make build`,
# `make python` and `make demo` leave the setting as the build folder has it:
# off in a fresh one, so a newcomer's compiler never stops the demo over a
# warning; on where a test run configured it, which changes no flag after.
WERROR :=
test-release test-python: WERROR := ON

.PHONY: setup setup-test configure build python demo test test-release test-asan test-fuzz test-python \
	test-consumer test-clang test-tsan fixtures bench bench-kernels clean

# What building and the demo need; setup-test adds the test tools, for `make
# build` (which builds the C++ tests too) and every test target.
setup:
	@bash scripts/setup.sh

setup-test:
	@bash scripts/setup.sh --test

configure: setup
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(WERROR),-DVINLO_WERROR=ON) >/dev/null

build: setup-test configure
	cmake --build $(RELEASE) -j $(JOBS)

# `pip install .` of the packages tolvek and vinlo; scikit-build-core keeps its
# build folder (build/python/<tag>), so a reinstall rebuilds only what changed.
# It is not the folder of a plain `pip install .` (build/pip/<tag>, from
# pyproject.toml), whose build environment differs: sharing one, each would
# rebuild everything after the other.
# It is a Release build (-O3), which finds warnings the other builds do not.
# pip is asked to be verbose so the compile steps can be shown as they happen;
# everything it says goes to the log, which is printed if the install fails.
python: setup
	@echo "python: building and installing tolvek and vinlo into $(VENV) (log: $(BUILD)/python.log)"
	@set -o pipefail; CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	  $(PY) -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(BUILD)/python/{wheel_tag} \
	  $(if $(WERROR),--config-settings=cmake.define.VINLO_WERROR=ON) . 2>&1 \
	  | tee $(BUILD)/python.log | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |no work to do' || true; } \
	  || { tail -n 40 $(BUILD)/python.log; exit 1; }

# Only the demo program, the libraries under it and the Python packages.
demo: configure python
	cmake --build $(RELEASE) -j $(JOBS) --target demo
	$(RELEASE)/demo
	$(PY) -P examples/quickstart.py

test: setup-test test-release test-asan test-fuzz test-python test-consumer test-clang test-tsan

# --no-tests=error: a build folder configured without GoogleTest has no tests,
# which must not pass as a run of them.
test-release: build
	ctest --test-dir $(RELEASE) --output-on-failure --no-tests=error -j $(JOBS)

test-asan: setup-test
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVINLO_SANITIZE=ON \
	  -DVINLO_BENCH=OFF -DVINLO_WERROR=ON >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure --no-tests=error -j $(JOBS)

# Each fuzz target runs for a short bounded time from its seed corpus.
test-fuzz: setup-test
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVINLO_FUZZ=ON -DVINLO_WERROR=ON >/dev/null
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	bash tests/fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# -P: the source folders must not shadow the installed packages.
test-python: setup-test python
	$(PY) -P -m pytest -q tests/python

# The C++ package as a program outside the project sees it: examples/consumer
# built against a `cmake --install` prefix through find_package, with vinlo's
# source tree as a sub-project, and by a bare compiler line from pkg-config;
# and tests/consumer/, a program and a plugin it loads, each built by README's
# hand-written line for it and each carrying the library, whose blocks cross
# between the two copies however the plugin is loaded or linked.
CONSUMER := $(BUILD)/consumer
test-consumer: configure
	cmake --build $(RELEASE) -j $(JOBS) --target vinlo_read vinlo_write vinlo_common tolvek
	rm -rf $(CONSUMER) && mkdir -p $(CONSUMER)/pkgconfig $(CONSUMER)/plugin
	cmake --install $(RELEASE) --prefix $(CONSUMER)/prefix >/dev/null
	@# Every installed header compiles with nothing but the prefix on the include path.
	cd $(CONSUMER)/prefix/include && find . -name '*.h' | sort | sed 's|^\./\(.*\)|#include "\1"|' \
	  | c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I. -x c++ -
	cmake -S examples/consumer -B $(CONSUMER)/find_package -G Ninja \
	  -DCMAKE_PREFIX_PATH=$(abspath $(CONSUMER)/prefix) >/dev/null
	cmake --build $(CONSUMER)/find_package -j $(JOBS)
	$(CONSUMER)/find_package/consumer
	cmake -S examples/consumer -B $(CONSUMER)/add_subdirectory -G Ninja -DVINLO_SOURCE=$(CURDIR) >/dev/null
	cmake --build $(CONSUMER)/add_subdirectory -j $(JOBS)
	$(CONSUMER)/add_subdirectory/consumer
	export PKG_CONFIG_PATH=$(abspath $(CONSUMER)/prefix)/lib/pkgconfig; \
	  c++ -std=c++20 -O2 examples/consumer/consumer.cc $$(pkg-config --cflags --libs vinlo) \
	  -o $(CONSUMER)/pkgconfig/consumer
	$(CONSUMER)/pkgconfig/consumer
	@# README's two hand-written lines, and the program's as it was when it
	@# exported two names (a program linked so must keep working); the plugin's
	@# also with the library's names hidden, two ways. Each case is a process of
	@# its own.
	P=$(abspath $(CONSUMER)/prefix); \
	c++ -std=c++20 tests/consumer/host.cc -I$$P/include -L$$P/lib \
	    -lvinlo_read -lvinlo_write -lvinlo_common -ltolvek \
	    -lzstd -llz4 -lxxhash -ldl -o $(CONSUMER)/plugin/host && \
	c++ -std=c++20 tests/consumer/host.cc -I$$P/include -L$$P/lib \
	    -lvinlo_read -lvinlo_write -lvinlo_common -ltolvek \
	    -Wl,--export-dynamic-symbol=tolvek_fork_list_v2 -Wl,--export-dynamic-symbol=tolvek_logical_types_v1 \
	    -lzstd -llz4 -lxxhash -ldl -o $(CONSUMER)/plugin/host_exporting
	P=$(abspath $(CONSUMER)/prefix); \
	for v in plugin "plugin_exclude_libs -Wl,--exclude-libs,ALL" \
	    "plugin_version_script -Wl,--version-script=tests/consumer/plugin.map"; do set -- $$v; \
	  c++ -std=c++20 -shared -fPIC tests/consumer/plugin.cc -I$$P/include -L$$P/lib \
	      -lvinlo_read -lvinlo_write -lvinlo_common -ltolvek -lzstd -llz4 -lxxhash -ldl \
	      -Wl,-z,nodelete $${2-} -o $(CONSUMER)/plugin/$$1.so || exit 1; \
	done
	D=$(CONSUMER)/plugin; failed=0; \
	for host in host host_exporting; do \
	  for plugin in plugin plugin_exclude_libs plugin_version_script; do \
	    for load in local deepbind; do \
	      $$D/$$host "$$host $$plugin $$load" $$D/$$plugin.so $$load || failed=1; \
	    done; \
	  done; \
	done; \
	exit $$failed

# What clang builds differently from gcc: it gives the statics of inline
# functions plain weak symbols, one per shared object, where gcc gives unique
# ones, and it assembles the process state's note itself. The tests that load
# separately built copies of the library's code privately (one logical-type
# registry, one fork list, one keep), the keep's own tests and the fork tests,
# built with clang: only the three test binaries that hold them.
CLANG := $(BUILD)/clang
test-clang: setup-test
	CC=clang CXX=clang++ cmake -S . -B $(CLANG) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVINLO_BENCH=OFF -DVINLO_WERROR=ON >/dev/null
	cmake --build $(CLANG) -j $(JOBS) --target core_tests read_tests keep_tests
	ctest --test-dir $(CLANG) --output-on-failure --no-tests=error -j $(JOBS) \
	  -R 'SeparatelyBuiltSharedObjects|CoreSharedKeep|^Keep|ForkWhileThreadsWork|ForkDuringFirstCall|CoreAllocator'

# ThreadSanitizer over the code that threads share in the library: the keep's
# own tests and the fork tests, only the three test binaries that hold them.
# -O1 with line tables alone (-g1): the reports keep their lines, and the
# build takes about a third less processor time than at -O2 -g. A report ends
# the process that makes it (halt_on_error), a test's child too, and so fails
# its test; a child forked while other threads ran is not checked, since the
# sanitizer stands aside in it. A malloc refused under a keep test's
# address-space limit returns null, as it does without the sanitizer, rather
# than ending the process.
TSAN := $(BUILD)/tsan
test-tsan: setup-test
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG='-O1 -g1' \
	  -DVINLO_SANITIZE_THREAD=ON -DVINLO_BENCH=OFF -DVINLO_WERROR=ON >/dev/null
	cmake --build $(TSAN) -j $(JOBS) --target core_tests read_tests keep_tests
	TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN) --output-on-failure --no-tests=error -j $(JOBS) \
	  -R '^Keep|CoreForkList|CoreForkSafeStatic|ForkWhileThreadsWork|ForkDuringFirstCall'

# Every committed test file (fuzz seeds, version-2 files) written afresh by its
# generator: a test of a suite named *Fixtures (tests/cpp/testing/fixtures.h,
# whose keep_fixture refuses any other caller). Only the test binaries of the
# folders that define such suites are built.
fixtures: setup-test configure
	@set -euo pipefail; \
	targets=$$(grep -lE '^TEST(_F|_P)?\([A-Za-z0-9_]*Fixtures,' tests/cpp/*/*.cc \
	  | xargs -n1 dirname | xargs -n1 basename | sort -u | sed 's/$$/_tests/'); \
	echo "fixtures: the generators of" $$targets; \
	cmake --build $(RELEASE) -j $(JOBS) --target $$targets; \
	for t in $$targets; do \
	  VINLO_WRITE_FIXTURES=1 $(RELEASE)/$$t --gtest_filter='*Fixtures.*' --gtest_brief=1; \
	done

bench: build python
	@bash scripts/setup.sh --bench
	@for b in $(RELEASE)/bench_*; do [ -x "$$b" ] && "$$b"; done
	@for p in bench/bench_*.py; do [ -f "$$p" ] && $(PY) -P "$$p"; done
	$(PY) bench/vs_pyarrow.py $(RELEASE)

# Every kernel case: ns per row in and out of cache, against a memcpy of the
# same bytes and against numpy and pyarrow.compute on the same data, as one
# ratio table. BENCH_ARGS passes options on (e.g. BENCH_ARGS="--filter i64_").
bench-kernels: configure
	@bash scripts/setup.sh --bench
	cmake --build $(RELEASE) -j $(JOBS) --target bench_kernels
	$(RELEASE)/bench_kernels --tsv $(BUILD)/bench_kernels.tsv $(BENCH_ARGS)
	$(PY) bench/kernel_peers/run.py $(BUILD)/bench_kernels.tsv

clean:
	rm -rf $(BUILD)

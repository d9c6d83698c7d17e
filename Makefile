# Quick start: `make run` builds the tool alone and runs it, `make test` has clang check
# the lock annotations, runs each fuzz target for a few seconds, then builds and runs
# every test (plain, then under ASan+UBSan and under TSan, each in its own build folder).
GENERATOR ?= Ninja
ARGS ?= -host localhost
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run exporter test test-plain test-asan test-tsan test-locks soak package clean

all: build

# The parts of the tree besides the library and the tool. `make run` configures a new
# build folder without them, so that it needs no more than a compiler and CMake; the
# other targets configure them in, in the same folder (once: a folder that has them
# keeps them, and `make run` then still builds the tool alone).
ALL_PARTS = -DECHOROUND_BUILD_TESTS=ON -DECHOROUND_BUILD_BENCH=ON -DECHOROUND_BUILD_EXPORTER=ON \
  -DECHOROUND_BUILD_PYTHON=ON
TOOL_PARTS = -DECHOROUND_BUILD_TESTS=OFF -DECHOROUND_BUILD_BENCH=OFF -DECHOROUND_BUILD_EXPORTER=OFF \
  -DECHOROUND_BUILD_PYTHON=OFF
EXPORTER_PARTS = -DECHOROUND_BUILD_TESTS=OFF -DECHOROUND_BUILD_BENCH=OFF -DECHOROUND_BUILD_PYTHON=OFF

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B build -G $(GENERATOR) $(ALL_PARTS) $(CMAKE_FLAGS)
	cmake --build build

run:
	@scripts/deps.sh tool
	test -f build/CMakeCache.txt || cmake -S . -B build -G $(GENERATOR) $(TOOL_PARTS) $(CMAKE_FLAGS)
	cmake --build build --target echoround_tool
	./build/echoround $(ARGS)

# The exporter alone, build/echoround-exporter, with only its build's packages. A new
# build folder gets the exporter without the tests and benchmarks; one that has them
# keeps them (only the exporter is built either way).
exporter:
	@scripts/deps.sh exporter
	test -f build/CMakeCache.txt || cmake -S . -B build -G $(GENERATOR) $(EXPORTER_PARTS) $(CMAKE_FLAGS)
	cmake -S . -B build -DECHOROUND_BUILD_EXPORTER=ON
	cmake --build build --target echoround_exporter

# The Debian packages: build/<package>_<version>_<arch>.deb for libechoround0,
# libechoround-dev, echoround and (when the tree has them) echoround-exporter and
# python3-echoround.
package: build
	cd build && cpack -G DEB

# Each variant: configure, build, run the tests through CTest, with CTEST_ARGS
# (`CTEST_ARGS="-LE deb-install"` leaves out the tests that install the Debian packages
# on the machine).
CTEST_ARGS ?=
define variant
	cmake -S . -B $(1) -G $(GENERATOR) $(2) $(CMAKE_FLAGS)
	cmake --build $(1)
	cd $(1) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
endef

# The quick checks first (lock annotations, a short run of each fuzz target), then the
# test suite in its three builds.
test: deps
	scripts/deps.sh fuzz
	$(MAKE) test-locks
	GENERATOR=$(GENERATOR) fuzz/run.sh build-fuzz 3
	$(call variant,build,$(ALL_PARTS))
	$(call variant,build-asan,-DECHOROUND_SANITIZE=address -DECHOROUND_BUILD_BENCH=OFF)
	$(call variant,build-tsan,-DECHOROUND_SANITIZE=thread -DECHOROUND_BUILD_BENCH=OFF)

# clang's thread-safety analysis over the library, the front end and the exporter,
# findings as errors.
test-locks:
	CXX=clang++ cmake -S . -B build-clang -G $(GENERATOR) -DECHOROUND_BUILD_TESTS=OFF \
	  -DECHOROUND_BUILD_BENCH=OFF -DECHOROUND_BUILD_EXPORTER=ON -DECHOROUND_BUILD_PYTHON=OFF \
	  -DECHOROUND_THREAD_SAFETY_ERRORS=ON \
	  $(CMAKE_FLAGS)
	cmake --build build-clang --target echoround echoround_frontend echoround_exporter

test-plain: deps
	$(call variant,build,$(ALL_PARTS))
test-asan: deps
	$(call variant,build-asan,-DECHOROUND_SANITIZE=address -DECHOROUND_BUILD_BENCH=OFF)
test-tsan: deps
	$(call variant,build-tsan,-DECHOROUND_SANITIZE=thread -DECHOROUND_BUILD_BENCH=OFF)

# The long run of one pinger against loopback: 2,000 cycles instead of the short run of
# `make test`.
SOAK_CYCLES ?= 2000
soak: build
	ECHOROUND_SOAK_CYCLES=$(SOAK_CYCLES) ./build/tests/soak_test

# The microbenchmarks, then echoround next to iputils ping and fping (needs root; about
# two minutes), then echoround-exporter next to prometheus-smokeping-prober (about five
# minutes), the exporter's cost per target and per group (about three minutes), then the
# exporter's map page at 65,536 cells in headless Chromium (about a minute), then the
# Python binding next to the C++ cycle and icmplib (about two minutes): the figures and
# the goals they are held against.
.PHONY: bench
bench:
	scripts/deps.sh bench
	$(MAKE) build
	./build/bench/echo_bench
	python3 bench/compare.py --build build
	python3 bench/exporter_compare.py --build build
	python3 bench/exporter_cost.py --build build
	python3 bench/map_bench.py build/echoround-exporter build/bench/map
	python3 bench/python_compare.py --build build

# Every fuzz target for FUZZ_SECONDS on a copy of its seed corpus (clang, ASan+UBSan).
FUZZ_SECONDS ?= 30
.PHONY: fuzz
fuzz:
	scripts/deps.sh fuzz
	GENERATOR=$(GENERATOR) fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-clang

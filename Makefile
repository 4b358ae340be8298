# make run: install what is missing, build, run the bot with run/config.json.
# make test: install, build, run every test, then the unit tests again under
#            AddressSanitizer + UBSan and the concurrency tests under TSan.
# make measure-build: a clean `make test` on 2 cores with ccache off, timed
#            per phase, with the slowest steps (scripts/measure-build.sh).
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
JOBS      ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# Extra cmake -D options for every build directory.
CMAKE_ARGS ?=

.PHONY: all setup build check test run unit e2e asan asan-build tsan tsan-build \
        measure-build clean
# The phases of `make test` run one after the other even under make -j.
.NOTPARALLEL:

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: check asan tsan

# Every test of the normal build: unit, e2e.
check: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

asan-build: setup
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DZV_UNIT_ONLY=ON \
	  -DZV_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

asan: asan-build
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -L unit

# Only the tests labelled "concurrency" run under ThreadSanitizer.
tsan-build: setup
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DZV_UNIT_ONLY=ON \
	  -DZV_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target concurrency_tests

tsan: tsan-build
	@ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L concurrency --no-tests=ignore

unit: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

e2e: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -L e2e

run: build
	@mkdir -p run
	@./$(BUILD_DIR)/zever-udizavaver -config run/config.json

# e.g. make measure-build MEASURE_ARGS="-c 2,3 -p build,tests"
measure-build:
	@bash scripts/measure-build.sh $(MEASURE_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)

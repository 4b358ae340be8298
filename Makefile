# make run: install what is missing, build the program alone (no tests or
#            benchmarks), run the bot with run/config.json.
# make test: install, then scripts/test.sh runs three phases. timed: the
#            program alone (and the console attacker) in the normal build,
#            against which the end-to-end tests marked timed assert how
#            soon it answers, under floods and else (ctest label timed). asan: the
#            unit and end-to-end tests against a build checked by
#            AddressSanitizer + UBSan, the timed ones among them once more
#            (all but the console's attack files, whose attacks a brief mix
#            runs there, and the lane flood, which runs against the normal
#            build only), without the time bounds that there would
#            measure the CPU the sanitizers leave (those that hold in both
#            builds are asserted: README, "Build, run, test"). tsan: the
#            concurrency tests under ThreadSanitizer. A phase that finds no
#            test fails.
#            Each checked build runs beside the phase before it at the idle
#            scheduling class. Every build uses clang, which compiles this
#            code about twice as fast as g++ with the sanitizers on, and
#            whose warnings do not depend on the optimisation level: the
#            checked builds' -Werror covers the normal one, so make test
#            need not compile all of it a third time.
# make check: every test against the normal build (quicker to iterate on);
#            its end-to-end entries assert the time bounds too.
# make build: the normal build with every test and benchmark; make bench: the
#            program's libraries and the benchmarks of bench/.
# make measure-build: a clean `make test` on 2 cores with ccache off, timed
#            per phase, with the slowest steps (scripts/measure-build.sh).
# make fuzz: builds the libFuzzer targets (a build directory of their own)
#            and runs each for FUZZ_SECONDS, one after the other, or only
#            those named in FUZZ_TARGETS (scripts/fuzz.sh). Their corpora
#            are also replayed once by every test run (label fuzz).
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
JOBS      ?= $(shell nproc)
# Tests run two per core: the end-to-end files mostly wait on the program
# and the fake framework, so one per core leaves the cores half idle.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# ctest starts no further test while the machine's load is above this, so a
# make test beside other work adds no tests to cores that are already busy:
# the end-to-end floods measure how soon the operator is answered. The load
# is the whole machine's, so the bound counts all its cores (two per core,
# as TEST_JOBS), also for a make test pinned to a few of them.
TEST_LOAD ?= $(shell echo $$(( $$(getconf _NPROCESSORS_ONLN) * 2 )))
CMAKE_GEN := -G Ninja
# The compilers of every build directory (plain cmake picks the system's).
ZV_CC     ?= clang
ZV_CXX    ?= clang++
COMPILERS  = -DCMAKE_C_COMPILER=$(ZV_CC) -DCMAKE_CXX_COMPILER=$(ZV_CXX)
# Extra cmake -D options for every build directory.
CMAKE_ARGS ?=

.PHONY: all setup configure program build bench check test run unit e2e timed timed-build asan asan-build \
        tsan tsan-build fuzz fuzz-build measure-build clean
# The phases of `make test` run one after the other even under make -j.
.NOTPARALLEL:

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) $(COMPILERS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The program alone: what make run and the end-to-end tests start.
program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zever-udizavaver

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

test: setup
	@JOBS=$(JOBS) TEST_LOAD=$(TEST_LOAD) bash scripts/test.sh

# Every test of the normal build: unit, e2e (whose entries already assert the
# time bounds that the timed entries repeat).
check: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS) --test-load $(TEST_LOAD) -LE timed

# The end-to-end tests marked timed (ctest label timed) against the normal
# build: only the program and the attacker they start are built.
timed-build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zever-udizavaver console_attack

# One test per core: these measure how soon the program answers under
# floods, and two per core would measure each other. No test found is an
# error: the label or the entries lost would pass unseen.
timed: timed-build
	@ctest --test-dir $(BUILD_DIR) -L timed --output-on-failure -j $(JOBS) --test-load $(TEST_LOAD) --no-tests=error

asan-build: setup
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug \
	  -DZV_SANITIZE=address,undefined -DZV_SHARED_LIBS=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

# Every unit and end-to-end entry under the sanitizers (the console's
# attack files have none here: test_console_attack_mix.py runs their
# attacks; nor has the lane flood, whose loss counts need the normal
# build's pace); the timed_ entries would only repeat the e2e_ ones, whose
# timed tests run here without the time bounds that would measure the
# sanitizers' CPU (the few that hold in both builds are asserted).
asan: asan-build
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(TEST_JOBS) --test-load $(TEST_LOAD) -LE timed \
	  --no-tests=error

# Only the tests labelled "concurrency" (every *_concurrency_test of src/)
# run under ThreadSanitizer; here too finding none is an error.
tsan-build: setup
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug -DZV_UNIT_ONLY=ON \
	  -DZV_SANITIZE=thread -DZV_SHARED_LIBS=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target concurrency_tests

tsan: tsan-build
	@ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(TEST_JOBS) --test-load $(TEST_LOAD) -L concurrency \
	  --no-tests=error

# The fuzzers: every file instrumented for coverage, under ASan + UBSan.
fuzz-build: setup
	@cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) $(CMAKE_ARGS) $(COMPILERS) -DCMAKE_BUILD_TYPE=Debug -DZV_UNIT_ONLY=ON \
	  -DZV_SANITIZE=address,undefined -DZV_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

unit: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

e2e: program
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -L e2e

run: program
	@mkdir -p run
	@./$(BUILD_DIR)/zever-udizavaver -config run/config.json

# e.g. make measure-build MEASURE_ARGS="-c 2,3 -p build,tests"
measure-build:
	@bash scripts/measure-build.sh $(MEASURE_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)

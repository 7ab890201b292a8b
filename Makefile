# The two commands: `make test` and `make demo`. Each installs what is
# missing (scripts/deps), configures, builds, and runs.
JOBS ?= $(shell nproc)
WERROR ?= $(if $(CI),ON,OFF)
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600
FUZZ_SECONDS ?= 60
# The builds below are make processes of their own; keep their logs free of
# directory lines.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test test-default test-asan test-tsan test-threadsafety demo bench fuzz format clean

all: build

deps:
	@./scripts/deps

build/%/CMakeCache.txt: | deps
	cmake --preset $* -DARCHIVEFEED_WERROR=$(WERROR) >/dev/null

configure: build/default/CMakeCache.txt

build: deps build/default/CMakeCache.txt
	cmake --build build/default -j $(JOBS)

test: test-default test-asan test-tsan test-threadsafety
	@echo "make test: default, asan and tsan builds and the lock check passed"

test-default: deps build/default/CMakeCache.txt
	cmake --build build/default -j $(JOBS)
	ctest --test-dir build/default $(CTEST_ARGS)

test-asan: deps build/asan/CMakeCache.txt
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan $(CTEST_ARGS)

test-tsan: deps build/tsan/CMakeCache.txt
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build/tsan -L threads $(CTEST_ARGS)

# Compile-only: clang checks the lock annotations of the libraries; a
# guarded member touched without its lock fails the build.
test-threadsafety: deps build/threadsafety/CMakeCache.txt
	cmake --build build/threadsafety -j $(JOBS)

demo: deps build/default/CMakeCache.txt
	cmake --build build/default -j $(JOBS)
	@./scripts/run-demo build/default

bench: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS)
	@./bench/run_benchmarks.sh build/release

fuzz: deps build/fuzz/CMakeCache.txt
	cmake --build build/fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run_fuzzers.sh build/fuzz

format:
	@find library platform tools tests bench fuzz examples -name '*.h' -o -name '*.cc' | \
	  xargs clang-format -i

clean:
	rm -rf build

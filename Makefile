# Two commands for a newcomer: `make run` and `make test`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps configure build run test test-sanitize test-browser bench fuzz clean

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/pagelark

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPAGELARK_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/install-deps --bench
	cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD) --target bench_programs -j $(JOBS)
	scripts/bench $(BUILD)

# The phone's road and the computer's pages in Debian's headless Chromium,
# driven by playwright-core; screenshots land in $(BUILD)/browser-test.
test-browser: build
	@scripts/install-deps --browser
	cd browser && npm ci --no-audit --no-fund --loglevel=error
	PAGELARK_EXE=$(abspath $(BUILD))/pagelark BROWSER_TEST_OUTPUT=$(abspath $(BUILD))/browser-test node browser/browser_test.mjs

# libFuzzer targets in their own clang build; each runs FUZZ_SECONDS seconds.
fuzz:
	@scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGELARK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)

# The two commands of the README, and the developer targets behind them.
JOBS ?= $(shell nproc)
RELEASE := build/release

.PHONY: deps build debug run test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIRO_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target qiro

# Debug build of everything, tests included, in build/debug.
debug: deps
	@cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build/debug -j $(JOBS)

# The desktop window where a display is set (DISPLAY or WAYLAND_DISPLAY),
# headless elsewhere (scripts/run.sh says how renders reach the queue).
run: build
	@bash scripts/run.sh $(RELEASE)/app/qiro

test: deps
	@JOBS=$(JOBS) bash scripts/test.sh

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIRO_TESTS=OFF -DQIRO_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/bench.sh build/bench

# Long fuzzing runs: FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 600
fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz-long -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_FUZZ=ON >/dev/null
	@cmake --build build/fuzz-long -j $(JOBS) --target qiro_fuzzers
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz-long.sh build/fuzz-long

clean:
	rm -rf build

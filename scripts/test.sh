#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests in the sanitizer
# build, then bounded libFuzzer runs in the clang build. Ends with one summary
# line over both.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
cd "$root"

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || exit 1
}

# -O1 with line tables keeps sanitizer reports readable and the build short.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
       "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# The libraries are shared in this build: linked statically, each of the
# ninety test programs carried its own sanitized copy of them, some 15 GB.
configure build/asan "${flags[@]}" -DQIRO_SANITIZE=ON -DBUILD_SHARED_LIBS=ON
cmake --build build/asan -j "$jobs" || exit 1
# The bounded runs here are a smoke check over the seed corpus: unoptimised
# fuzzers run fewer inputs a second, but compile in a quarter of the time
# (`make fuzz`, the long runs, builds optimised in its own folder).
fuzz_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")
CC=clang-16 CXX=clang++-16 configure build/fuzz "${fuzz_flags[@]}" -DQIRO_FUZZ=ON
# Only the fuzz targets and what they link: the rest is built and tested above.
# grep reads the whole list: with -q it would stop at the first match, and the
# build tool's SIGPIPE would fail the pipeline under pipefail.
if cmake --build build/fuzz --target help | grep '^qiro_fuzzers' >/dev/null; then
  cmake --build build/fuzz -j "$jobs" --target qiro_fuzzers || exit 1
fi

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Many tests spend their time waiting on child processes, servers, timers
# and the browser: twice as many tests as cores (at most four more) keep
# the cores busy. On two cores that took the tests from 14 to 10.5 minutes.
# A first run has no record of how long each test took, so a long one can
# start last and leave the other cores idle: scripts/test-costs.txt seeds
# that record (ctest's own file, seconds on two cores) for the longest.
costs=build/asan/Testing/Temporary/CTestCostData.txt
if [[ ! -f $costs ]]; then
  mkdir -p "$(dirname "$costs")" && cp scripts/test-costs.txt "$costs"
fi
test_jobs=${TEST_JOBS:-$(( jobs * 2 < jobs + 4 ? jobs * 2 : jobs + 4 ))}
ctest --test-dir build/asan --output-on-failure -j "$test_jobs" 2>&1 | tee "$log/unit.txt"
unit_rc=${PIPESTATUS[0]}
fuzz_rc=0
: > "$log/fuzz.txt"
if [[ -n $(ctest --test-dir build/fuzz -N | grep -E '^\s*Test\s+#') ]]; then
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz 2>&1 | tee "$log/fuzz.txt"
  fuzz_rc=${PIPESTATUS[0]}
fi

count() { # total and failed from a ctest summary line
  sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$1" | tail -1
}
read -r uf ut <<<"$(count "$log/unit.txt")"; uf=${uf:-0}; ut=${ut:-0}
read -r ff ft <<<"$(count "$log/fuzz.txt")"; ff=${ff:-0}; ft=${ft:-0}
failed=$((uf + ff)); passed=$((ut + ft - failed))
echo
echo "tests: $passed passed, $failed failed"
if (( unit_rc != 0 || fuzz_rc != 0 || ut == 0 )); then exit 1; fi

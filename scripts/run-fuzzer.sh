#!/usr/bin/env bash
# run-fuzzer.sh BINARY WORKDIR SECONDS [SEED_CORPUS]
# A bounded libFuzzer run: new inputs go to WORKDIR, the committed seed corpus
# is only read. The seed is fixed (QIRO_FUZZ_SEED overrides it) so that a
# failure seen in CI can be replayed; `make fuzz` runs with fresh seeds.
set -euo pipefail
bin=$1 work=$2 seconds=$3 seeds=${4:-}
mkdir -p "$work"
args=("$work")
if [[ -n "$seeds" && -d "$seeds" ]]; then args+=("$seeds"); fi
exec "$bin" -seed="${QIRO_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "${args[@]}"

#!/usr/bin/env bash
# Runs every benchmark binary of a build tree (bench/ and the folders' own).
set -euo pipefail
dir=$1
found=0
while IFS= read -r bin; do
  found=1
  echo "== $(basename "$bin")"
  "$bin" --benchmark_counters_tabular=true
done < <(find "$dir" -type f -perm -u+x -name 'bench_*' | sort)
if (( ! found )); then echo "no benchmarks built"; fi

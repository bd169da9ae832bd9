#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for FUZZ_SECONDS.
set -euo pipefail
dir=$1
seconds=${FUZZ_SECONDS:-600}
# A fresh seed per target unless the caller fixes one.
export QIRO_FUZZ_SEED=${QIRO_FUZZ_SEED:-0}
ctest --test-dir "$dir" -N -V -L fuzz | sed -nE 's/^[0-9]+: Test command: (.*)$/\1/p' |
while IFS= read -r cmd; do
  # The bounded command ends with: BINARY WORKDIR SECONDS [SEEDS]; stretch SECONDS.
  # ctest prints the command with its arguments quoted.
  eval "parts=($cmd)"
  n=${#parts[@]}
  for ((i = 0; i < n; i++)); do
    if [[ ${parts[$i]} == */run-fuzzer.sh ]]; then parts[$((i + 3))]=$seconds; fi
  done
  echo "== ${parts[*]}"
  "${parts[@]}"
done

#!/usr/bin/env bash
# Runs every benchmark binary of a build tree, then prints each comparison as
# a ratio: benchmarks named BASE__qiro and BASE__<peer> are one comparison,
# and the line says how many times the peer's time ours takes (below 1 is
# faster than the peer).
set -euo pipefail
dir=$1
out=$(mktemp -d)
found=0
while IFS= read -r bin; do
  found=1
  name=$(basename "$bin")
  echo "== $name"
  "$bin" --benchmark_out="$out/$name.json" --benchmark_out_format=json
done < <(find "$dir" -type f -perm -u+x -name 'bench_*' | sort)
# The front end's benchmarks (Vitest bench), each beside its peer in the
# same run; they print their own ratios.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -d "$root/frontend/node_modules" ]]; then
  echo "== frontend"
  (cd "$root/frontend" && npx vitest bench --run)
fi
if (( ! found )); then echo "no benchmarks built"; exit 0; fi
python3 - "$out" <<'PY'
import json, pathlib, sys

# "BM_Base__who/arg/arg" -> ("BM_Base", "who", "/arg/arg"): a pair compares
# the same base with the same arguments, to the letter.
def split(name):
    base, _, rest = name.partition("__")
    who, sep, args = rest.partition("/")
    return base, who, sep + args

seconds = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
print("\n== ratios (our time / peer's time)")
for f in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    runs = json.loads(f.read_text())["benchmarks"]
    times = {b["name"]: b["real_time"] * seconds[b.get("time_unit", "ns")]
             for b in runs if b.get("run_type") == "iteration"}
    # Run with repetitions (--benchmark_repetitions), a benchmark's median
    # stands for it: on a shared machine one slow repetition should not
    # decide the ratio.
    times.update({b["run_name"]: b["real_time"] * seconds[b.get("time_unit", "ns")]
                  for b in runs if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"})
    for name, t in times.items():
        base, who, args = split(name)
        if who != "qiro":
            continue
        for other, peer_t in times.items():
            ob, ow, oargs = split(other)
            if ob == base and ow != "qiro" and oargs == args:
                print(f"{base}{args}: {t / peer_t:.2f}x {ow}")
PY

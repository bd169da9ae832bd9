#!/usr/bin/env bash
# The front end's npm packages, exactly as frontend/package-lock.json lists
# them. Skipped when the installed tree matches the lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/frontend"
stamp="$dir/node_modules/.qiro-lock.sha256"
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [[ -f "$stamp" && $(cat "$stamp") == "$want" ]]; then exit 0; fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"

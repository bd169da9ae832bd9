#!/usr/bin/env bash
# The independent reader of the model-hub cache layout that the hub tests run
# against the program's cache: the hub's own JavaScript client, under
# build/hub-deps/node_modules. Its cache scanning and cached-file look-up
# read the disk only. Quick when done.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/build/hub-deps"
stamp="$dest/.done-v1"
[[ -f "$stamp" ]] && exit 0
mkdir -p "$dest"
[[ -f "$dest/package.json" ]] || echo '{"name":"qiro-hub-deps","private":true}' > "$dest/package.json"
npm install --silent --no-audit --no-fund --prefix "$dest" "@huggingface/hub@2.17.11" >/dev/null
touch "$stamp"

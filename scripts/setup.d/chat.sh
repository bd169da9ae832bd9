#!/usr/bin/env bash
# The independent engine the chat tests compare with, and the GGUF reader
# that checks the tiny models' files, under build/chat-deps. The engine's
# prebuilt CPU package is installed as it is: nothing is downloaded or built
# by the packages' own scripts. Quick when done.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/build/chat-deps"
stamp="$dest/.done-v1"
[[ -f "$stamp" ]] && exit 0
mkdir -p "$dest"
[[ -f "$dest/package.json" ]] || echo '{"name":"qiro-chat-deps","private":true}' > "$dest/package.json"
NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm install --silent --ignore-scripts --omit=optional --no-audit --no-fund \
  --prefix "$dest" node-llama-cpp@3.22.3 @node-llama-cpp/linux-x64@3.22.3 @huggingface/gguf@0.4.6 >/dev/null
touch "$stamp"

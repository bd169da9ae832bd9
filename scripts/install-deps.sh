#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine: the
# Debian packages listed in scripts/packages/*.txt, then each set-up step in
# scripts/setup.d/ (npm packages and the like). Quiet and quick when nothing
# is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then missing+=("$pkg"); fi
done
if (( ${#missing[@]} )); then
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

shopt -s nullglob
for step in "$here"/setup.d/*.sh; do
  bash "$step"
done

#!/usr/bin/env bash
# Makes QIRO's private Python environment: run by QIRO with the data folder as
# the working folder when ".venv" is missing there. The environment is built
# in a temporary folder and renamed to ".venv" only when every step worked,
# so a failed set-up leaves nothing that a later run would trust.
#
# Exit status: 0 when the environment is ready, 3 when the package index
# cannot be reached (checked in seconds, before anything is made), any
# other status for every other failure.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
requirements="$here/requirements-linux.txt"
target="$PWD/.venv"

if [ -e "$target" ]; then
  echo "The Python environment $target already exists"
  exit 0
fi
if ! command -v python3 >/dev/null; then
  echo "python3 is not installed; install it (Debian: apt-get install python3 python3-venv)" >&2
  exit 1
fi

# Only an index that does not answer stops here; should the check itself
# fail, pip has the last word.
index_status=0
python3 "$here/package_index.py" || index_status=$?
if [ "$index_status" -eq 3 ]; then
  exit 3
fi

work="$(mktemp -d "$PWD/.venv-setup.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "Creating the Python environment in $work"
python3 -m venv "$work"
echo "Installing the packages of $requirements"
"$work/bin/python3" -m pip install --disable-pip-version-check --no-input -r "$requirements"

mv -T "$work" "$target"
trap - EXIT
echo "The Python environment is ready at $target"

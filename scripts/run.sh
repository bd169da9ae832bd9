#!/usr/bin/env bash
# `make run`: starts the built program (the first argument) with the
# desktop window where a display is available (DISPLAY or WAYLAND_DISPLAY
# set), after registering it as the desktop's handler of qiro:// links, and
# headless elsewhere, after saying how renders reach its queue.
set -euo pipefail
qiro=$1

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  # qiro:// links opened in a browser reach this program's window.
  if ! bash "$(dirname "$0")/register-scheme.sh" "$qiro" 2>/dev/null; then
    echo "qiro:// links could not be registered with the desktop; QIRO starts without them." >&2
  fi
  exec "$qiro"
fi

cat <<TEXT
No display here (neither DISPLAY nor WAYLAND_DISPLAY is set): QIRO starts headless, without a window.
Headless, it renders what its queue already holds and, once this machine serves network renders, what your farms send it:
  $qiro --login EMAIL,PASSWORD          signs in to your account (once)
  $qiro --list-farms                    lists your farms with their ids (FARM_ID below)
  $qiro --create-worker NAME,FARM_ID    makes this machine a worker of one of your farms (once)
  $qiro --headless --serve true         serves network renders from then on
To queue a render of your own, run \`make run\` where a display is set and press Generate;
the queue is kept on disk, and a later headless start renders what it holds. Ctrl+C ends QIRO.
TEXT
exec "$qiro" --headless

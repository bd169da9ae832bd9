#!/usr/bin/env bash
# `make run` through the Makefile itself (without its build step), with a
# stand-in for the program in the release folder that records the switches
# it was started with: the desktop window where DISPLAY or WAYLAND_DISPLAY
# is set, with qiro:// links registered for the program in the user's
# applications folder first, and headless with the note on queueing renders
# elsewhere.
set -uo pipefail
root=${1:?usage: make_run_test.sh <source root>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/app"
cat > "$work/app/qiro" <<'FAKE'
#!/usr/bin/env bash
printf '%s\n' "started with: [$*]" > "$(dirname "$0")/../started"
FAKE
chmod +x "$work/app/qiro"

failures=0
# name | DISPLAY (unset when "-") | WAYLAND_DISPLAY (unset when "-") | switches | note shown
cases=(
  "no display at all|-|-|--headless|yes"
  "an X display|:99|-||no"
  "a Wayland display|-|wayland-0||no"
  "both displays|:0|wayland-1||no"
  "both set but empty|||--headless|yes"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name x wayland switches note <<<"$c"
  # A surrounding make (`make test`) must not hand its flags down.
  # A home of the test's own takes the desktop entry.
  home="$work/home"
  rm -rf "$home"
  env_args=(-u DISPLAY -u WAYLAND_DISPLAY -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u XDG_DATA_HOME -u XDG_CONFIG_HOME
            "HOME=$home")
  [[ $x != - ]] && env_args+=("DISPLAY=$x")
  [[ $wayland != - ]] && env_args+=("WAYLAND_DISPLAY=$wayland")
  rm -f "$work/started"
  out=$(env "${env_args[@]}" make -s -C "$root" -o build -o deps run RELEASE="$work" 2>&1)
  rc=$?
  started=$(cat "$work/started" 2>/dev/null)
  entry="$home/.local/share/applications/qiro.desktop"
  problem=""
  if (( rc != 0 )); then
    problem="make run ended with $rc"
  elif [[ $started != "started with: [$switches]" ]]; then
    problem="expected switches [$switches], got '${started:-not started}'"
  elif [[ $note == yes ]] && ! grep -q "QIRO starts headless" <<<"$out"; then
    problem="no note on headless mode"
  elif [[ $note == yes ]] && ! grep -q -- "--create-worker NAME,FARM_ID" <<<"$out"; then
    problem="the note does not say how renders reach the queue"
  elif [[ $note == yes ]] && ! grep -q -- "--list-farms .*ids" <<<"$out"; then
    problem="the note does not say how to find a farm's id"
  elif [[ $note == yes && -e $entry ]]; then
    problem="a headless start registered qiro:// links"
  elif [[ $note == no ]] && ! grep -qx 'MimeType=x-scheme-handler/qiro;' "$entry" 2>/dev/null; then
    problem="no desktop entry for qiro:// links at $entry"
  elif [[ $note == no ]] && ! grep -qxF "Exec=\"$work/app/qiro\" %u" "$entry"; then
    problem="the desktop entry does not start the program with the link: $(grep Exec= "$entry")"
  elif [[ $note == no ]] && command -v xdg-mime >/dev/null &&
       [[ $(HOME=$home xdg-mime query default x-scheme-handler/qiro 2>/dev/null) != qiro.desktop ]]; then
    problem="the entry is not the default handler of qiro:// links"
  elif [[ $note == no && -n $out ]]; then
    problem="printed something before opening the window: $out"
  fi
  if [[ -n $problem ]]; then
    echo "FAIL $name: $problem"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
exit $(( failures > 0 ))

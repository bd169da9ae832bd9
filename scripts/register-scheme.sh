#!/usr/bin/env bash
# Registers the program given as the first argument as the desktop's handler
# of qiro:// links: a desktop entry "qiro.desktop" in the user's applications
# folder ($XDG_DATA_HOME/applications, else ~/.local/share/applications) with
# the type x-scheme-handler/qiro, made the default with xdg-mime where it is
# installed. A link opened in a browser then starts the program with the
# link, which hands it to the running window. Prints nothing; exit status 1
# when the entry cannot be written, or for a path with a control character
# or a "%" (GLib looks for the program before it reads "%%" as "%").
set -euo pipefail
qiro=$(realpath -e -- "${1:?usage: register-scheme.sh <program>}")
if [[ $qiro == *[[:cntrl:]]* || $qiro == *%* ]]; then
  exit 1
fi
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"

# The Exec key's quoting (a backslash before ", `, $ and \ inside double
# quotes), then the string escape of every value (\ as \\).
quoted=$qiro
quoted=${quoted//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\`/\\\`}
quoted=${quoted//\$/\\\$}
quoted=${quoted//\\/\\\\}
plain=${qiro//\\/\\\\}

entry="$apps/qiro.desktop"
temp=$(mktemp "$apps/.qiro.desktop.XXXXXX")
trap 'rm -f "$temp"' EXIT
cat > "$temp" <<ENTRY
[Desktop Entry]
Type=Application
Name=QIRO
Comment=Local image, video and chat models
Exec="$quoted" %u
TryExec=$plain
Terminal=false
Categories=Graphics;
MimeType=x-scheme-handler/qiro;
ENTRY
chmod 0644 "$temp"
mv -f "$temp" "$entry"
trap - EXIT

if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default qiro.desktop x-scheme-handler/qiro >/dev/null 2>&1 || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" >/dev/null 2>&1 || true
fi

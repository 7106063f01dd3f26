#!/usr/bin/env bash
# Screen readers see the start page by name: the real program on a private display and a
# private session bus (with its own accessibility bus), its tree read over AT-SPI.
#   atspi_test.sh KEELHAVEN DUMP_SCRIPT WITH_XVFB
set -euo pipefail
program="$1" dump="$2" with_xvfb="$3"

tmp="$(mktemp -d)"
cleanup() {
  # The accessibility bus and its registry were started for this run, under this folder.
  pkill -f "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 0700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=0

cat > "$tmp/inner.sh" <<INNER
set -u
"$program" --backend ws://127.0.0.1:9/ws --update-url https://127.0.0.1:9/none.json \
  >"$tmp/out" 2>&1 &
app=\$!
/usr/bin/python3 "$dump" Keelhaven 30 >"$tmp/dump"
kill \$app 2>/dev/null; wait \$app 2>/dev/null
exit 0
INNER
dbus-run-session --config-file=/usr/share/dbus-1/session.conf -- "$with_xvfb" bash "$tmp/inner.sh"

status=0
# role|name of every field and icon button the start page has, and a button with text.
for want in "text|Your name" "text|Lobby code" "push button|Settings" "push button|Paste code" \
            "push button|Create Lobby" "push button|Join Lobby"; do
  if ! grep -qF -- "$want" "$tmp/dump"; then
    echo "missing: $want" >&2
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "--- accessible tree" >&2; cat "$tmp/dump" >&2
  echo "--- program" >&2; cat "$tmp/out" >&2
fi
exit "$status"

#!/usr/bin/env bash
# Runs a command under a private Xvfb server on a free display (Xvfb picks the number itself),
# with its own D-Bus session; the server ends with the command.
set -euo pipefail
fifo_dir="$(mktemp -d)"
trap 'kill "${xvfb_pid:-}" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$fifo_dir/display" ] && break
  sleep 0.1
done
if [ ! -s "$fifo_dir/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$fifo_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$fifo_dir/display")"
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi

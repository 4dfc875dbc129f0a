#!/usr/bin/env bash
# Runs a command under a private Xvfb server on a free display (Xvfb picks the number itself),
# with a D-Bus session of its own; everything started here ends with the command.
#   with_xvfb.sh [--wm | --wm=NAME] COMMAND...   --wm also starts openbox as the EWMH window
#     manager; --wm=NAME starts another: openbox, xfwm4 (its compositor off), xfwm4-composited,
#     metacity (its compositor off), metacity-composited, or i3 (with i3bar along the bottom,
#     tests/support/i3.conf). QUILLORIN_TEST_WM tells the command which one runs.
# QUILLORIN_XVFB_SCREEN sets the screen (WIDTHxHEIGHTxDEPTH, 1280x800x24 unless given).
# QUILLORIN_TEST_PRIVATE_DISPLAY tells a test that DISPLAY is such a server.
# QUILLORIN_WATCH_DISPLAY=:N runs the command on that display instead (a visible nested server such
# as Xephyr, to watch a test; it brings its own window manager, so --wm starts none).
set -euo pipefail
with_wm=0
wm=openbox
case "${1:-}" in
  --wm)
    with_wm=1
    shift
    ;;
  --wm=*)
    with_wm=1
    wm="${1#--wm=}"
    shift
    ;;
esac
if [ -n "${QUILLORIN_WATCH_DISPLAY:-}" ]; then
  export DISPLAY="$QUILLORIN_WATCH_DISPLAY" QUILLORIN_TEST_PRIVATE_DISPLAY="$QUILLORIN_WATCH_DISPLAY"
  if command -v dbus-run-session >/dev/null 2>&1; then
    exec dbus-run-session -- "$@"
  fi
  exec "$@"
fi
work="$(mktemp -d)"
# The servers are waited for, so that their CPU time counts as the command's (/usr/bin/time).
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 "${QUILLORIN_XVFB_SCREEN:-1280x800x24}" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
export QUILLORIN_TEST_PRIVATE_DISPLAY="$DISPLAY"
if [ "$with_wm" = 1 ] && [ "$wm" != openbox ]; then
  export QUILLORIN_TEST_WM="$wm"
  case "$wm" in
    xfwm4) xfwm4 --compositor=off --sm-client-disable >"$work/wm.log" 2>&1 & ;;
    xfwm4-composited) xfwm4 --compositor=on --sm-client-disable >"$work/wm.log" 2>&1 & ;;
    i3) i3 -c "$(dirname "${BASH_SOURCE[0]}")/i3.conf" >"$work/wm.log" 2>&1 & ;;
    metacity) metacity --no-composite --sm-disable >"$work/wm.log" 2>&1 & ;;
    metacity-composited) metacity --composite --sm-disable >"$work/wm.log" 2>&1 & ;;
    *)
      echo "unknown window manager: $wm" >&2
      exit 2
      ;;
  esac
  wm_pid=$!
  # Until the window manager has taken the screen (and, under i3, its bar is there).
  for _ in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      [ "$wm" != i3 ] && break
      xwininfo -root -tree 2>/dev/null | grep -q '"i3bar' && break
    fi
    sleep 0.1
  done
elif [ "$with_wm" = 1 ]; then
  export QUILLORIN_TEST_WM=openbox
  # shellcheck source=tests/support/test_openbox.sh
  . "$(dirname "${BASH_SOURCE[0]}")/test_openbox.sh"
  start_test_openbox "$work"
fi
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi

#!/usr/bin/env bash
# Runs a command on a private X server with two monitors: Xorg with its dummy video driver, two
# RandR outputs side by side (DUMMY0 at 0,0 the primary, DUMMY1 right of it, each 1280 x 800), and
# openbox; a D-Bus session of its own; everything started here ends with the command. A monitor
# is unplugged with `xrandr --output DUMMY1 --off`. Xorg with a configuration file of its own runs
# as root only (as CI and the development machines do).
#   with_xorg_dummy.sh COMMAND...
# QUILLORIN_TEST_PRIVATE_DISPLAY tells a test that DISPLAY is such a server, QUILLORIN_TEST_WM the
# window manager and QUILLORIN_TEST_MONITORS the number of monitors.
set -euo pipefail
xorg=/usr/lib/xorg/Xorg
[ -x "$xorg" ] || xorg="$(command -v Xorg)"
work="$(mktemp -d)"
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null && wait "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cat >"$work/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 800
  EndSubSection
EndSection
CONF
mkdir -p "$work/conf.d"
"$xorg" -displayfd 3 -config "$work/xorg.conf" -configdir "$work/conf.d" -noreset -nolisten tcp -novtswitch -sharevts \
  -logfile "$work/xorg.log" 3>"$work/display" >"$work/xorg.out" 2>&1 &
x_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xorg with the dummy driver did not start:" >&2
  tail -n 20 "$work/xorg.out" "$work/xorg.log" >&2 || true
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
export QUILLORIN_TEST_PRIVATE_DISPLAY="$DISPLAY" QUILLORIN_TEST_WM=openbox QUILLORIN_TEST_MONITORS=2
xrandr --addmode DUMMY1 1280x800
xrandr --output DUMMY0 --mode 1280x800 --pos 0x0 --primary --output DUMMY1 --mode 1280x800 --right-of DUMMY0
# The driver tells the new output connected only when asked again (a query that probes), and GDK
# reads the state the server last saw without probing.
xrandr >/dev/null
# shellcheck source=tests/support/test_openbox.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_openbox.sh"
start_test_openbox "$work"
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi

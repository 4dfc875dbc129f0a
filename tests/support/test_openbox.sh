# Sourced by the display launchers: start_test_openbox WORK starts openbox on $DISPLAY without
# edge resistance, so a window dragged by the pointer goes exactly where the pointer takes it (the
# drag helpers of tests/support/x11_desktop.h wait for that at each step); its pid is left in
# wm_pid, its log in WORK/openbox.log. It returns once openbox manages the screen.
start_test_openbox() {
  local work="$1" config=()
  if [ -f /etc/xdg/openbox/rc.xml ]; then
    sed -e 's|<strength>[0-9]*</strength>|<strength>0</strength>|' \
      -e 's|<screen_edge_strength>[0-9]*</screen_edge_strength>|<screen_edge_strength>0</screen_edge_strength>|' \
      /etc/xdg/openbox/rc.xml >"$work/rc.xml"
    config=(--config-file "$work/rc.xml")
  fi
  openbox --sm-disable "${config[@]}" >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  # Until it has taken the screen: a window mapped before that is managed without the focus.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep 'window id' >/dev/null && break
    sleep 0.1
  done
}

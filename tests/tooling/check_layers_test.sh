#!/usr/bin/env bash
# Runs scripts/check-layers over a tiny tree, once clean and once per planted include, and checks
# that each plant is refused (naming the file) or let through as the layers say.
#   tests/tooling/check_layers_test.sh [SOURCE_DIR]
set -euo pipefail
source_dir="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One header per folder, each including a layer below it the way the real tree does.
base="$work/base"
mkdir -p "$base/scripts"
cp "$source_dir/scripts/check-layers" "$base/scripts/"
plant() {  # plant TREE FILE INCLUDE... (for a CMakeLists.txt: LINE...)
  local tree="$1" file="$2"
  shift 2
  mkdir -p "$(dirname "$tree/src/$file")"
  if [[ "$file" = */CMakeLists.txt ]]; then
    printf '%s\n' "$@" >>"$tree/src/$file"
    return
  fi
  # An include given in angle brackets is planted as written.
  { echo "#pragma once"; for i in "$@"; do
    if [[ "$i" = \<* ]]; then echo "#include $i"; else echo "#include \"$i\""; fi
  done; } >>"$tree/src/$file"
}
plant "$base" core/result.h
plant "$base" platform/desktop.h core/result.h
plant "$base" platform/gdk/monitors.h platform/desktop.h
plant "$base" platform/x11/desktop_x11.cpp platform/desktop.h platform/gdk/monitors.h
plant "$base" platform/pulse/host.cpp platform/desktop.h
plant "$base" platform/testing/sim_desktop.h platform/desktop.h
plant "$base" framework/window.h platform/desktop.h
plant "$base" framework/gtk/app.cpp framework/window.h platform/gdk/monitors.h
plant "$base" framework/headless/app.h framework/window.h
plant "$base" framework/gtk/app.cpp framework/gtk/app_impl.h
plant "$base" framework/bridge_names.h
plant "$base" framework/bridge_operations.h framework/window.h
plant "$base" framework/bridge_operations.cpp framework/bridge_operations.h framework/bridge_names.h
plant "$base" framework/page_bridge.cpp framework/page_bridge.h framework/bridge_operations.h framework/bridge_names.h
plant "$base" framework/testing/fake_app.h framework/headless/app.h platform/testing/sim_desktop.h
plant "$base" state/app_state.h core/result.h
plant "$base" commands/registry.h state/app_state.h framework/window.h
plant "$base" activity_log/log.h commands/registry.h
plant "$base" history/history.h activity_log/log.h
plant "$base" config/config.h commands/registry.h platform/desktop.h
plant "$base" setup/setup.h config/config.h
plant "$base" app/services.h setup/setup.h platform/x11/desktop_x11.cpp framework/gtk/app.cpp
plant "$base" qcmd/session.cpp app/services.h framework/headless/app.h
plant "$base" qcmd/CMakeLists.txt "quillorin_module(qcmd_session SOURCES session.cpp LIBS q_framework_headless)"

# FILE INCLUDE EXPECTED (pass, or a text the refusal must contain)
cases=(
  "core/text.h|app/services.h|src/core/text.h:2: core (rank 0) includes app (rank 6)"
  "platform/desktop.cpp|framework/window.h|src/platform/desktop.cpp:2: platform (rank 1)"
  "state/app_state.cpp|commands/registry.h|src/state/app_state.cpp:2: state (rank 3) includes commands"
  "commands/table.cpp|config/config.h|src/commands/table.cpp:2: commands (rank 4) includes config (rank 5)"
  "config/store.cpp|app/services.h|src/config/store.cpp:2: config (rank 5) includes app (rank 6)"
  "app/run.cpp|qcmd/session.cpp|src/app/run.cpp:2: app includes qcmd beside it"
  "qcmd/main.cpp|app/services.h|pass"
  "history/view.cpp|config/config.h|pass"
  "activity_log/log.cpp|history/history.h|modules include each other in a circle"
  "platform/pulse/sources.cpp|platform/x11/desktop_x11.cpp|platform/pulse may not include platform/x11"
  "platform/monitor.cpp|platform/testing/sim_desktop.h|platform includes the test doubles of platform/testing"
  "qcmd/session.cpp|framework/testing/fake_app.h|src/qcmd/session.cpp:5: qcmd includes the test doubles"
  "app/run.cpp|platform/testing/sim_desktop.h|app includes the test doubles of platform/testing"
  "qcmd/CMakeLists.txt|  LIBS q_platform_input_testing)|src/qcmd/CMakeLists.txt links a test-only target"
  "platform/x11/window.cpp|platform/gdk/monitors.h|pass"
  "framework/gtk/tray.cpp|platform/gdk/monitors.h|pass"
  "framework/gtk/tray.cpp|platform/glib/glib_error.h|pass"
  "platform/sodium/protector.cpp|platform/glib/glib_error.h|pass"
  "platform/pulse/host.cpp|platform/glib/glib_error.h|platform/pulse may not include platform/glib"
  "history/store.cpp|platform/glib/glib_error.h|src/history includes a technology folder"
  "history/store.cpp|platform/x11/desktop_x11.cpp|src/history includes a technology folder"
  "history/store.cpp|../platform/x11/desktop_x11.cpp|src/history/store.cpp:2:#include \"../platform"
  "history/store.cpp|./log.h|src/history/store.cpp:2:#include \"./log.h"
  "history/store.cpp|<platform/x11/desktop_x11.cpp>|src/history/store.cpp:2:#include <platform/x11"
  "config/store.cpp|framework/headless/app.h|config may not include framework/headless"
  "framework/gtk/app.cpp|platform/x11/desktop_x11.cpp|framework/gtk may not include platform/x11"
  "framework/gtk/app.cpp|platform/pulse/host.cpp|framework/gtk may not include platform/pulse"
  "framework/bridge_operations.cpp|framework/page_bridge.h|files of one folder include each other in a circle"
  "framework/gtk/app_impl.h|framework/gtk/app.h|pass"
  "framework/CMakeLists.txt|quillorin_module(framework_headless SOURCES headless/app.cpp LIBS q_framework_testing)|links a test-only target: q_qcmd_session -> q_framework_headless -> q_framework_testing"
)

failed=0
check() {  # check TREE EXPECTED LABEL
  local tree="$1" expected="$2" label="$3" out rc=0
  out=$("$tree/scripts/check-layers" 2>&1) || rc=$?
  if [ "$expected" = pass ]; then
    [ "$rc" = 0 ] && return 0
    echo "FAIL $label: refused, expected to pass:"
  else
    [ "$rc" != 0 ] && grep -qF -- "$expected" <<<"$out" && return 0
    echo "FAIL $label: expected a refusal with \"$expected\" (exit $rc):"
  fi
  sed 's/^/    /' <<<"$out"
  failed=1
}
check "$base" pass "the clean tree"
for c in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$c"
  tree="$work/case"
  rm -rf "$tree" && cp -r "$base" "$tree"
  plant "$tree" "$file" "$include"
  check "$tree" "$expected" "$file including $include"
done
[ "$failed" = 0 ] && echo "check-layers: the clean tree and ${#cases[@]} planted includes as expected"
exit "$failed"

#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus of its own, optionally with the stand-in
# Secret Service on it; everything started here ends with the command.
#   with_session_bus.sh [--secret-service] COMMAND...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${QUILLORIN_PRIVATE_BUS:-}" ]; then
  export QUILLORIN_PRIVATE_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
if [ "${1:-}" = "--secret-service" ]; then
  shift
  /usr/bin/python3 "$here/secret_service_standin.py" "$work/ready" 2>"$work/standin.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$work/ready" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/ready" ]; then
    echo "the stand-in Secret Service did not start:" >&2
    cat "$work/standin.log" >&2
    exit 1
  fi
fi
"$@"

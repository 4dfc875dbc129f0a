#!/usr/bin/env bash
# Our share of a dictation against the bare pipeline's (bench/dictation_share.cpp), in a private
# network (the local runtime's port 8710), on a private display with openbox and a private
# PulseAudio microphone. Root is needed for the network namespace.
#   bench/dictation_share.sh [--build DIR] [--runs N] [--busy N] [--no-idle] [--targets gtk,xterm] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
if [ "${1:-}" = "--build" ]; then
  build="$2"
  shift 2
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
  tests/support/with_xvfb.sh --wm tests/support/with_pulse.sh "$build/bench/bench_dictation_share" "$@"

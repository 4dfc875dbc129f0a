#!/usr/bin/env bash
# Runs a command against a private PulseAudio server: a null sink "mic_sink" whose monitor, remapped
# as the source "test_mic" (description "Test Microphone"), is the default microphone. What plays
# into mic_sink is what the microphone hears. The server's socket and state live in a temporary
# folder of this run only, and the server ends with the command.
# The remapped source delivers its first fragments a little late (up to about a second on a fresh
# server): tests wait until samples arrive before they play anything.
# Exports PULSE_SERVER for the command and QUILLORIN_TEST_PULSE=1.
set -euo pipefail
work="$(mktemp -d)"
mkdir -p "$work/run" "$work/home"
cleanup() {
  if [ -n "${hum_pid:-}" ]; then
    kill "$hum_pid" 2>/dev/null || true
    wait "$hum_pid" 2>/dev/null || true
  fi
  if [ -n "${pa_pid:-}" ]; then
    kill "$pa_pid" 2>/dev/null || true
    wait "$pa_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" PULSE_RUNTIME_PATH="$work/run" PULSE_STATE_PATH="$work/state"
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
export PULSE_SERVER="unix:$work/run/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes --log-target=stderr \
  -L "module-native-protocol-unix socket=$work/run/native auth-anonymous=1" \
  -L "module-null-sink sink_name=mic_sink rate=48000 channels=2" \
  -L "module-remap-source source_name=test_mic master=mic_sink.monitor source_properties='device.description=\"Test Microphone\"'" \
  >"$work/pulse.log" 2>&1 &
pa_pid=$!
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$pa_pid" 2>/dev/null || break
  sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
  echo "PulseAudio did not start:" >&2
  cat "$work/pulse.log" >&2
  exit 1
fi
pactl set-default-source test_mic
# An idle null sink renders in blocks of up to two seconds; a stream of silence at low latency keeps
# its blocks short, so the microphone delivers from the first moments as a real one does.
# QUILLORIN_TEST_PULSE_HUM_MS sets that latency (default 10): a test that does not time the
# microphone's first moments may take 100, which costs a small part of the CPU.
pacat --playback --device=mic_sink --latency-msec="${QUILLORIN_TEST_PULSE_HUM_MS:-10}" --raw /dev/zero &
hum_pid=$!
export QUILLORIN_TEST_PULSE=1
"$@"

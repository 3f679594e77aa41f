# Private PulseAudio server for the tests: null sink "BlackHole 2ch" (its monitor is the loopback
# device), null sink "Mic feed" with the "Virtual Microphone" source on its monitor.
# Source this file, then call pulse_start / pulse_stop.
pulse_start() {
  PULSE_TMP=$(mktemp -d /tmp/quillmar-pulse-XXXXXX)
  export XDG_RUNTIME_DIR="$PULSE_TMP/runtime"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_TMP/home"
  chmod 700 "$XDG_RUNTIME_DIR"
  HOME="$PULSE_TMP/home" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
    --use-pid-file=no -n -F "$(dirname "${BASH_SOURCE[0]}")/ci.pa" >"$PULSE_TMP/pulse.log" 2>&1 &
  PULSE_PID=$!
  for _ in $(seq 1 100); do
    if pactl list short sources 2>/dev/null | grep -q virtual_mic; then return 0; fi
    sleep 0.1
  done
  echo "pulse: server did not come up" >&2
  cat "$PULSE_TMP/pulse.log" >&2
  return 1
}

pulse_stop() {
  if [ -n "${PULSE_PID:-}" ]; then
    kill -TERM "$PULSE_PID" 2>/dev/null || true
    wait "$PULSE_PID" 2>/dev/null || true
    PULSE_PID=
  fi
  [ -n "${PULSE_TMP:-}" ] && rm -rf "$PULSE_TMP"
}

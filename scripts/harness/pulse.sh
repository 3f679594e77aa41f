# The tests' private session: a home and runtime directory of their own (nothing a test or a library
# it loads writes lands in the user's home: caches of Mesa, fontconfig, GStreamer, dconf) and a
# PulseAudio server with null sink "BlackHole 2ch" (its monitor is the loopback device), null sink
# "Mic feed" with the "Virtual Microphone" source on its monitor.
# Source this file, then call pulse_start / pulse_stop.
pulse_start() {
  PULSE_TMP=$(mktemp -d /tmp/quillmar-pulse-XXXXXX)
  export XDG_RUNTIME_DIR="$PULSE_TMP/runtime"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  # Mesa finds its cache through the password database, not HOME: XDG_CACHE_HOME is what it reads.
  export HOME="$PULSE_TMP/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_STATE_HOME="$HOME/.local/state"
  mkdir -p "$PULSE_RUNTIME_PATH" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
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

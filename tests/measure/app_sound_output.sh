#!/bin/bash
# What the app's sound output leaves open on a sound server once a sound has ended, what
# that costs, and how soon after a hit its sound reaches the sink.
#
# Usage: tests/measure/app_sound_output.sh [-p] [-s SECONDS] [-n HITS] [-g GAP] [BUNDLE_DIR]
#   -p           a pipe sink in place of the null sink (see below)
#   -s SECONDS   length of each CPU window (default 20)
#   -n HITS      hits for the latency figure (default 10)
#   -g GAP       seconds from one of those hits to the next (default 5: the output has
#                closed and the sink has suspended in between)
#   BUNDLE_DIR   the directory holding Tumbix and Resources/ (default: build/bundle)
#
# A private PulseAudio serves one null sink (float samples, 44.1 kHz mono, as the cat's
# sound asks for, so nothing is converted) that suspends after 1 s without a stream; the
# app runs on a private X server (Xvfb 1280x800x24) with a tray host, and SDL finds the
# sound server through PULSE_SERVER. The latency is taken at the null sink's monitor,
# which keeps the sink awake while it is recorded, and which misses the first few
# milliseconds of any stream that connects while the sink runs (the sink rewinds what it
# had mixed ahead, and a recording cannot take back what it was given). With -p the sink
# is a pipe sink on the system clock, read through its FIFO: it mixes nothing ahead that
# it takes back, and it suspends between hits, so every sample it plays is seen; its
# latency figure is when the sink mixed a sample, which may be ahead of when it would play.
# Then:
#   1. the pet is hidden from the tray menu; the app's and the server's CPU over SECONDS
#      before any sound, with the streams open on the sink, its state and the app's threads;
#   2. one slap; each second for 8 s the same three, then the CPU over SECONDS again (a
#      null sink that resumes from suspend mixes nothing for about 2 s, so there the
#      sound ends about 2.5 s after the slap; a pipe sink plays it at once);
#   3. HITS slaps GAP seconds apart: from each hit line to the first sound sample at the
#      sink (app_sound_latency, taken from build/tests or $APP_SOUND_LATENCY).
# Needs pulseaudio and pulseaudio-utils, which are not part of the project's dependencies
# (apt-get install pulseaudio pulseaudio-utils), and Xvfb, trayer, xdotool and xwininfo.
# A measuring tool, not a test: it asserts nothing. Run as root, it runs in a mount
# namespace of its own with a private /dev/shm, so that the daemon's shared memory meets
# no other run's.
set -u

ARGS=("$@")
SECONDS_TO_MEASURE=20
HITS=10
GAP=5
PIPE_SINK=0
BUNDLE=
while [ $# -gt 0 ]; do
  case $1 in
    -p) PIPE_SINK=1; shift ;;
    -s) SECONDS_TO_MEASURE=${2:?-s needs a number of seconds}; shift 2 ;;
    -n) HITS=${2:?-n needs a number of hits}; shift 2 ;;
    -g) GAP=${2:?-g needs a number of seconds}; shift 2 ;;
    -h | --help) sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) BUNDLE=$1; shift ;;
  esac
done
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUNDLE=$(cd "${BUNDLE:-$ROOT/build/bundle}" && pwd) || exit 2
LATENCY_TOOL=${APP_SOUND_LATENCY:-$ROOT/build/tests/app_sound_latency}
SCREEN_W=1280
SCREEN_H=800

# shellcheck source=../support/measure_session.sh
source "$ROOT/tests/support/measure_session.sh"
in_private_shm "$0" "${ARGS[@]}"

require_tools "pulseaudio pulseaudio-utils xvfb trayer xdotool x11-utils" pulseaudio pactl parec Xvfb trayer xdotool \
  xwininfo
[ -x "$BUNDLE/Tumbix" ] || { echo "no Tumbix in $BUNDLE" >&2; exit 2; }
[ -x "$LATENCY_TOOL" ] || { echo "no app_sound_latency at $LATENCY_TOOL (build it)" >&2; exit 2; }

start_work tumbix-sound

# shellcheck source=../support/x11_windows.sh
source "$ROOT/tests/support/x11_windows.sh"

# The sound server: nothing of the machine's own configuration, no other client.
mkdir -m 700 "$WORK/run" "$WORK/home"
SINK_FORMAT="sink_name=tumbix_out format=float32le rate=44100 channels=1"
if [ "$PIPE_SINK" = 1 ]; then
  SINK="module-pipe-sink file=$WORK/sink.fifo use_system_clock_for_timing=yes $SINK_FORMAT"
  RECORDING=$WORK/sink.fifo
else
  SINK="module-null-sink $SINK_FORMAT"
  RECORDING=tumbix_out.monitor
fi
cat >"$WORK/server.pa" <<EOF
load-module module-native-protocol-unix socket=$WORK/pulse.sock auth-anonymous=1
load-module $SINK
set-default-sink tumbix_out
load-module module-suspend-on-idle timeout=1
EOF
HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no -F "$WORK/server.pa" >"$WORK/pulseaudio.log" 2>&1 &
SERVER=$!
PIDS+=("$SERVER")
export PULSE_SERVER=unix:$WORK/pulse.sock
poll 10 pactl info >/dev/null 2>&1 || { echo "the sound server did not start" >&2; exit 1; }

start_display app
export DISPLAY=$NEW_DISPLAY
start_tray

# cpu_over SECONDS PID... -> "P1 P2 ..." in % of one core
cpu_over() {
  local seconds=$1 pid t0 t1 before=() out=() i=0
  shift
  for pid in "$@"; do before+=("$(ticks "$pid")"); done
  t0=$(date +%s%N)
  sleep "$seconds"
  t1=$(date +%s%N)
  for pid in "$@"; do
    out+=("$(cpu_percent "${before[i]}" "$(ticks "$pid")" $((t1 - t0)))")
    i=$((i + 1))
  done
  echo "${out[*]}"
}
state() {  # state LABEL
  local streams sink threads
  streams=$(pactl list short sink-inputs | wc -l)
  sink=$(pactl list short sinks | awk '$2 == "tumbix_out" {print $NF}')
  threads=$(cat /proc/"$APP"/task/*/comm 2>/dev/null | sort | uniq -c | awk '{printf "%s%s x%d", sep, $2, $1; sep = ", "}')
  echo "$1: $streams stream(s) on the sink, sink $sink; the app's threads: $threads"
}

mkdir -m 700 "$WORK/config"
mkfifo "$WORK/app.out"
XDG_CONFIG_HOME=$WORK/config TUMBIX_SIM_SOCKET=$WORK/sim.sock "$BUNDLE/Tumbix" >"$WORK/app.out" 2>"$WORK/app.err" &
APP=$!
PIDS+=("$APP")
# The app's lines go to a log and, from step 3 on, to the latency tool.
exec 4<"$WORK/app.out"
SLAP=("$BUNDLE/Resources/tumbix-slap" 1.0)
export TUMBIX_SIM_SOCKET=$WORK/sim.sock
log_lines() { timeout "$1" cat <&4 >>"$WORK/app.log"; }  # log_lines SECONDS

log_lines 3
poll 10 child_daemon "$APP" || { echo "the app started no tumbix-core" >&2; exit 1; }
poll 10 find_overlay || { echo "the app's overlay never appeared" >&2; exit 1; }
hide_pet
log_lines 2

echo "pet hidden; CPU in % of one core over ${SECONDS_TO_MEASURE} s (Tumbix, pulseaudio)"
state "before any sound"
read -r app_cpu server_cpu <<<"$(cpu_over "$SECONDS_TO_MEASURE" "$APP" "$SERVER")"
echo "before any sound: Tumbix $app_cpu %, pulseaudio $server_cpu %"

"${SLAP[@]}"
for second in 1 2 3 4 5 6 7 8; do
  log_lines 1
  if [ "$second" = 1 ] && ! grep -q 'hit event' "$WORK/app.log"; then
    echo "the slap gave no hit line" >&2
    exit 1
  fi
  state "$second s after the slap"
done
read -r app_cpu server_cpu <<<"$(cpu_over "$SECONDS_TO_MEASURE" "$APP" "$SERVER")"
echo "after a sound: Tumbix $app_cpu %, pulseaudio $server_cpu %"

echo "latency:"
"$LATENCY_TOOL" -n "$HITS" -g "$GAP" -w "$BUNDLE/Resources/Characters/cat/audio/cat_reaction.wav" "$RECORDING" \
  "${SLAP[@]}" <&4
state "at the end"

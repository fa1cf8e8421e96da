#!/bin/bash
# What the app costs next to other desktop toys, measured side by side in one run.
#
# Usage: tests/measure/app_vs_peers.sh [-s SECONDS] [--hidden] [--no-compositor] [BUNDLE_DIR]
#   -s SECONDS       length of the measured window (default 30)
#   --hidden         hide the pet from the tray menu ("Hide Pet") before measuring
#   --no-compositor  run every X server without xcompmgr (a plain X11 desktop)
#   BUNDLE_DIR       the directory holding Tumbix and Resources/ (default: build/bundle)
#
# The app (with its daemon, idle: nothing slaps it) and each peer (xpenguins -n 8, and
# oneko when installed) run at the same time, each on an X server of its own (Xvfb
# 1280x800x24), with xcompmgr unless --no-compositor; the app's server also hosts a
# tray (trayer), in every mode, so that only the pet's visibility and the compositor
# differ between them. After a settling time the tool prints, per process, the CPU
# used over the window (utime + stime from /proc/PID/stat, in % of one core; at 100
# ticks a second one tick is 1/SECONDS %) and the peak resident memory (VmHWM from
# /proc/PID/status). Below, the ticks that the app's pooled threads (Qt names them
# "Thread (pooled)") used over the window: those of the threads alive at its end, and
# how many such threads ended during it, whose ticks are not counted.
#
# Needs Xvfb, xcompmgr, trayer, xdotool, xwininfo, xprop and the peers, which are not part of
# the project's dependencies: apt-get install xpenguins oneko. A measuring tool, not a
# test: it asserts nothing. Run as root, it runs in a mount namespace of its own with a
# private /dev/shm, so that the daemon's shared memory meets no other run's.
set -u

ARGS=("$@")
SECONDS_TO_MEASURE=30
HIDDEN=0
COMPOSITOR=1
BUNDLE=
while [ $# -gt 0 ]; do
  case $1 in
    -s) SECONDS_TO_MEASURE=${2:?-s needs a number of seconds}; shift 2 ;;
    --hidden) HIDDEN=1; shift ;;
    --no-compositor) COMPOSITOR=0; shift ;;
    -h | --help) sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) BUNDLE=$1; shift ;;
  esac
done
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUNDLE=$(cd "${BUNDLE:-$ROOT/build/bundle}" && pwd) || exit 2
SCREEN_W=1280
SCREEN_H=800
SETTLE=3  # seconds after start-up before the window opens

# shellcheck source=../support/measure_session.sh
source "$ROOT/tests/support/measure_session.sh"
in_private_shm "$0" "${ARGS[@]}"

PATH=$PATH:/usr/games
PEERS=("xpenguins -n 8")
command -v oneko >/dev/null && PEERS+=("oneko")
require_tools "xvfb trayer xdotool x11-utils xpenguins oneko" Xvfb trayer xdotool xwininfo xprop xpenguins
[ "$COMPOSITOR" = 0 ] || require_tools xcompmgr xcompmgr
[ -x "$BUNDLE/Tumbix" ] || { echo "no Tumbix in $BUNDLE" >&2; exit 2; }

start_work tumbix-measure

# shellcheck source=../support/x11_windows.sh
source "$ROOT/tests/support/x11_windows.sh"

# Rows of the report: label and pid, measured together.
LABELS=()
MEASURED=()
watch() { [ -n "$2" ] || return 0; LABELS+=("$1"); MEASURED+=("$2"); }

# The app, its tray host and its daemon.
start_display app
# The window helpers and the app itself speak to this display; the peers name theirs.
export DISPLAY=$NEW_DISPLAY
watch "Xvfb serving Tumbix" "$NEW_XVFB"
watch "xcompmgr for Tumbix" "$NEW_XCOMPMGR"
start_tray
mkdir -m 700 "$WORK/config"
XDG_CONFIG_HOME=$WORK/config TUMBIX_SIM_SOCKET=$WORK/sim.sock SDL_AUDIODRIVER=dummy \
  "$BUNDLE/Tumbix" >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=("$APP")

poll 10 child_daemon "$APP" || { echo "the app started no tumbix-core" >&2; exit 1; }

poll 10 find_overlay || { echo "the app's overlay never appeared" >&2; exit 1; }
watch "Tumbix" "$APP"
watch "tumbix-core (idle)" "$DAEMON"

[ "$HIDDEN" = 1 ] && hide_pet

# The peers, each on a display of its own.
for i in "${!PEERS[@]}"; do
  start_display "peer$i"
  name=${PEERS[i]}
  # shellcheck disable=SC2086
  DISPLAY=$NEW_DISPLAY $name >"$WORK/peer$i.log" 2>&1 &
  PIDS+=($!)
  watch "$name" $!
  watch "Xvfb serving ${name%% *}" "$NEW_XVFB"
  watch "xcompmgr for ${name%% *}" "$NEW_XCOMPMGR"
done

sleep "$SETTLE"
# "TID TICKS" of each of the app's pooled threads.
pooled_ticks() {
  local task
  for task in /proc/"$APP"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = "Thread (pooled)" ] || continue
    awk -v tid="${task##*/}" '{sub(/^.*\) /, ""); print tid, $12 + $13}' "$task/stat" 2>/dev/null
  done
}
BEFORE=()
for pid in "${MEASURED[@]}"; do BEFORE+=("$(ticks "$pid")"); done
POOLED_BEFORE=$(pooled_ticks)
T0=$(date +%s%N)
sleep "$SECONDS_TO_MEASURE"
T1=$(date +%s%N)
POOLED_AFTER=$(pooled_ticks)

echo "$([ "$HIDDEN" = 1 ] && echo 'pet hidden' || echo 'pet walking'),\
 $([ "$COMPOSITOR" = 1 ] && echo 'with xcompmgr' || echo 'no compositor'), $(((T1 - T0) / 1000000)) ms measured:"
printf '  %-26s %8s %12s\n' process 'CPU %' 'peak memory'
for i in "${!MEASURED[@]}"; do
  pid=${MEASURED[i]}
  after=$(ticks "$pid")
  hwm=$(awk '/^VmHWM:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status" 2>/dev/null)
  cpu=$(cpu_percent "${BEFORE[i]}" "$after" $((T1 - T0)))
  [ "$cpu" = ended ] && hwm=-
  printf '  %-26s %8s %12s\n' "${LABELS[i]}" "$cpu" "$hwm"
done
awk -v before="$POOLED_BEFORE" -v after="$POOLED_AFTER" 'BEGIN {
  n = split(before, b, "\n"); for (i = 1; i <= n; i++) if (split(b[i], f, " ") == 2) start[f[1]] = f[2]
  m = split(after, a, "\n"); alive = 0; used = 0
  for (i = 1; i <= m; i++) if (split(a[i], f, " ") == 2) { alive++; used += f[2] - start[f[1]]; seen[f[1]] = 1 }
  ended = 0; for (t in start) if (!(t in seen)) ended++
  printf "  Tumbix pooled threads: %d ticks over the window (%d alive at its end, %d ended during it)\n", used, alive, ended
}'

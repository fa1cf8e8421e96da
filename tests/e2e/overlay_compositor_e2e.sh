#!/bin/bash
# The overlay while a compositor comes and goes, on a desktop that starts without one.
# The band under the walking cat is grabbed as fast as the X server answers, from before
# the app starts, while xcompmgr starts and stops again several times. After a start no
# grab may hold a black pixel: the app keeps the cat shaped until the compositor blends it.
# After a stop, black may show only in the cat's own rectangle, and only for a moment:
# the cat's window is shown unblended until the app shapes it again.
#
# Usage: overlay_compositor_e2e.sh BUNDLE_DIR ARTIFACT_DIR BAND_GRABBER
# The X server runs without a window manager, on a solid root colour, with -noreset so
# that the colour stays whichever clients come and go.
set -u
GRABBER=${3:?band grabber}
# shellcheck source=app_e2e.sh
source "$(dirname "$0")/app_e2e.sh" "${1:?bundle directory}" "${2:?artifact directory}"

CYCLES=6
CAT_MAX_W=196       # the widest of the cat's frames, in points (the run's)
CAT_H=120
# The app shapes the cat's window the moment the compositor is gone; a look once a second
# would leave it black for up to a second.
MAX_BLACK_AFTER_STOP=0.25

now_s() { date +%s.%N; }
compositor_running() { top_window_named xcompmgr; }

# Reads the black grabs (TIME X Y W H PIXELS) against the times of the starts and stops
# ("start T" or "stop T" lines) and prints one line per fault, none when all is well.
black_faults() {  # black_faults EVENTS BLACK_LOG
  sort -n -k2 "$1" | awk -v top=$((GROUND_Y - CAT_H)) -v bottom="$GROUND_Y" -v maxw="$CAT_MAX_W" \
      -v maxh="$CAT_H" -v linger="$MAX_BLACK_AFTER_STOP" '
    FNR == NR { kind[NR] = $1; at[NR] = $2; n = NR; next }
    {
      t = $1; e = 0
      for (i = 1; i <= n; i++) if (at[i] <= t) e = i
      if (e == 0) { printf "black before the first start at %.3f\n", t; next }
      c = int((e + 1) / 2)
      if (kind[e] == "start") { printf "black after start %d: %d px in %dx%d+%d+%d\n", c, $6, $4, $5, $2, $3; next }
      if ($4 > maxw || $5 > maxh || $3 < top || $3 + $5 > bottom)
        printf "black after stop %d outside a cat-sized rectangle: %dx%d+%d+%d\n", c, $4, $5, $2, $3
      if (t - at[e] > linger) printf "black %.3f s after stop %d\n", t - at[e], c
    }' - "$2"
}

run_compositor_cycles() {
  local name=compositor_cycles
  local dir=$WORK/$name out=$ARTIFACTS/$name
  mkdir -m 700 "$dir"
  rm -rf "$out" && mkdir -p "$out"
  log "=== scenario $name (xcompmgr started and stopped $CYCLES times, no window manager)"

  start_xvfb "$dir" -noreset || { fail "$name: Xvfb started"; return; }
  xsetroot -solid "$BG_COLOR"
  local bg=$dir/background.png
  shot "$bg" || { fail "$name: background screenshot"; return; }
  local events=$dir/events black=$out/black_grabs.log
  : >"$events"
  check "$name: the band grabber runs" start_grabber "$dir/grabs.log" "$out/first_black.ppm" "$black"

  start_app "$dir" "$out"
  local app=$APP_PID
  DAEMON=
  poll 10 child_daemon "$app" && DAEMONS+=("$DAEMON")
  check "$name: the overlay window is mapped" poll 10 find_overlay
  check "$name: the cat walks on the ground line" poll 10 cat_visible "$bg" "$out/walking.png"

  local i compositor
  for ((i = 1; i <= CYCLES; i++)); do
    echo "start $(now_s)" >>"$events"
    spawn "$dir/xcompmgr-$i.log" xcompmgr
    compositor=$!
    check "$name: compositor $i started" poll 10 compositor_running
    sleep 1  # the cat walks on under it
    echo "stop $(now_s)" >>"$events"
    stop_pid "$compositor"
    check "$name: compositor $i stopped" poll 10 not_running "$compositor"
    sleep 1
  done
  check "$name: the cat still walks on the ground line" poll 10 cat_visible "$bg" "$out/walking_after.png"

  stop_grabber "$dir/grabs.log"
  cp "$events" "$out/events.log"
  local rate faults
  rate=$(grab_field rate)
  check "$name: at least $MIN_GRAB_RATE grabs a second (got ${rate:-none})" test "${rate%.*}" -ge "$MIN_GRAB_RATE"
  log "grabs with black: $(wc -l <"$black") (each in $black)"
  faults=$(black_faults "$events" "$black")
  [ -z "$faults" ] || log "$(head -n 20 <<<"$faults")"
  check "$name: no black after a start; after a stop only in a cat-sized rectangle, for at most \
$MAX_BLACK_AFTER_STOP s ($(grep -c . <<<"$faults") faults)" test -z "$faults"

  kill -TERM "$app"
  check "$name: the app exited within 10 s" poll 10 not_running "$app"
}

for tool in Xvfb xcompmgr xsetroot xdotool xwininfo import convert; do
  command -v "$tool" >/dev/null || { log "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$APP_BIN" ] && [ -x "$GRABBER" ] || { log "FAIL: no app or grabber"; exit 1; }

run_compositor_cycles
end_scenario

log "artifacts: $ARTIFACTS/compositor_cycles"
if [ "$FAILURES" -eq 0 ]; then
  log "PASS: overlay while a compositor comes and goes"
  exit 0
fi
log "FAIL: overlay while a compositor comes and goes ($FAILURES failed checks)"
exit 1

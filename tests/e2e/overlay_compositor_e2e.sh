#!/bin/bash
# The overlay while a compositor comes and goes, on a desktop that starts without one.
# The band under the walking cat is grabbed as fast as the X server answers, from before
# the app starts, while xcompmgr starts and stops again several times. After a start no
# grab may hold a black pixel: the app keeps the cat shaped until the compositor blends it.
# After a stop the cat's window is shown unblended until the app shapes it again: black
# may show in the cat's own rectangle until then, and nowhere else, and never after.
#
# Usage: overlay_compositor_e2e.sh BUNDLE_DIR ARTIFACT_DIR BAND_GRABBER
# The X server runs without a window manager, on a solid root colour, with -noreset so
# that the colour stays whichever clients come and go.
set -u
GRABBER=${3:?band grabber}
# shellcheck source=app_e2e.sh
source "$(dirname "$0")/app_e2e.sh" "${1:?bundle directory}" "${2:?artifact directory}"

CYCLES=6
CAT_MAX_W=196  # the widest of the cat's frames, in points (the run's)
CAT_H=120

now_s() { date +%s.%N; }
compositor_running() { top_window_named xcompmgr; }

# The cat's own window (one of the app's that no window manager handles, cat-sized and
# belonging to no other window) has a shape: the app shows only its opaque part.
cat_shaped() {
  local id x y w h
  while read -r id x y w h; do
    [ "$w" -lt "$SCREEN_W" ] && [ "$h" -ge 60 ] || continue
    override_redirect "$id" && ! transient "$id" || continue
    xwininfo -id "$id" -shape 2>/dev/null | grep -q 'Window shape extents' && return 0
  done < <(app_windows)
  return 1
}

# Reads the black grabs (ASKED CAME X Y W H PIXELS) against the times of the starts and
# stops of the compositor and of the cat's window seen shaped again after a stop ("start T",
# "stop T", "shaped T" lines), and prints one line per fault, none when all is well. A grab
# belongs to the last start or stop before it came (the screen was taken before that), and
# is late after a shape when it was asked for after it (the screen was taken after that).
black_faults() {  # black_faults EVENTS BLACK_LOG
  sort -n -k2 "$1" | awk -v top=$((GROUND_Y - CAT_H)) -v bottom="$GROUND_Y" -v maxw="$CAT_MAX_W" -v maxh="$CAT_H" '
    FNR == NR { kind[NR] = $1; at[NR] = $2; n = NR; next }
    {
      e = 0; shapedBefore = 0
      for (i = 1; i <= n; i++) {
        if (kind[i] != "shaped" && at[i] <= $2) e = i
        if (kind[i] == "shaped" && at[i] <= $1) shapedBefore = i
      }
      c = int((e + 2) / 3)
      if (e == 0) printf "black before the first start at %.3f\n", $2
      else if (kind[e] == "start") printf "black after start %d: %d px in %dx%d+%d+%d\n", c, $7, $5, $6, $3, $4
      else if (shapedBefore > e) printf "black after the cat was shaped again after stop %d\n", c
      else if ($5 > maxw || $6 > maxh || $4 < top || $4 + $6 > bottom)
        printf "black after stop %d outside a cat-sized rectangle: %dx%d+%d+%d\n", c, $5, $6, $3, $4
    }' - "$2"
}

run_compositor_cycles() {
  local name=compositor_cycles black=$ARTIFACTS/compositor_cycles/black_grabs.log
  start_grabbed_scenario "$name" "xcompmgr started and stopped $CYCLES times, no window manager" "$black" || return
  local dir=$SCENARIO_DIR out=$SCENARIO_OUT bg=$BACKGROUND events=$SCENARIO_DIR/events
  : >"$events"

  start_walking_app "$name"
  local app=$APP_PID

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
    check "$name: the cat is shaped again after compositor $i" poll 10 cat_shaped
    echo "shaped $(now_s)" >>"$events"
    sleep 1
  done
  check "$name: the cat still walks on the ground line" poll 10 cat_visible "$bg" "$out/walking_after.png"

  stop_grabber "$dir/grabs.log"
  cp "$events" "$out/events.log"
  local grabs faults
  grabs=$(grab_field grabs)
  check "$name: the band was grabbed (${grabs:-no} grabs, $(grab_field rate) a second)" test "${grabs:-0}" -gt 0
  log "grabs with black: $(wc -l <"$black") (each in $black)"
  faults=$(black_faults "$events" "$black")
  [ -z "$faults" ] || log "$(head -n 20 <<<"$faults")"
  check "$name: no black after a start; after a stop only in a cat-sized rectangle, and none once the cat is \
shaped again ($(grep -c . <<<"$faults") faults)" test -z "$faults"

  kill -TERM "$app"
  check "$name: the app exited within 10 s" poll 10 not_running "$app"
}

for tool in Xvfb xcompmgr xsetroot xdotool xwininfo xprop import convert; do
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

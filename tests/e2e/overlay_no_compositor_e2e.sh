#!/bin/bash
# The overlay on a desktop without a compositor: the screen shows the cat and nothing
# else. The band under the cat is grabbed as fast as the X server answers, from before
# the app starts, through walking, a slap, the run to the edge, the corner loop and the
# walk back, and no grab may hold a black pixel: the colour of a translucent window's
# clear pixels where nothing blends them.
#
# Usage: overlay_no_compositor_e2e.sh BUNDLE_DIR ARTIFACT_DIR BAND_GRABBER
# The X server runs without a window manager, on a solid root colour, with -noreset so
# that the colour stays whichever clients come and go.
set -u
GRABBER=${3:?band grabber}
# shellcheck source=app_e2e.sh
source "$(dirname "$0")/app_e2e.sh" "${1:?bundle directory}" "${2:?artifact directory}"

cat_walking_away() {  # the cat back on the ground line, off the edge it cowered at
  cat_visible "$1" "$2" && ! at_edge "$BOX"
}

run_no_compositor() {
  local name=no_compositor
  start_grabbed_scenario "$name" "no compositor, no window manager" || return
  local dir=$SCENARIO_DIR out=$SCENARIO_OUT bg=$BACKGROUND

  start_walking_app "$name"
  local app=$APP_PID
  log "walking: cat box (x y w h) = $BOX; screenshot $out/walking.png"
  sleep 2

  TUMBIX_SIM_SOCKET=$dir/sim.sock "$SLAP" 1.0 >"$dir/slap.log" 2>&1
  check "$name: tumbix-slap 1.0 succeeded" test $? -eq 0
  check "$name: the app logged the hit" poll 5 hit_logged "$out/app.log"
  check "$name: the cat ran to an edge" poll 3 cat_at_edge "$bg" "$out/corner.png"
  log "corner: cat box (x y w h) = $BOX; screenshot $out/corner.png"
  # Three seconds after the slap the cat walks again, away from the edge it ran to.
  check "$name: the cat walks back from the edge" poll 8 cat_walking_away "$bg" "$out/walking_back.png"
  log "walking back: cat box (x y w h) = $BOX; screenshot $out/walking_back.png"
  sleep 1

  stop_grabber "$dir/grabs.log"
  check "$name: the grabber reported its counts" grep -q '^grabs=' <<<"$GRAB_SUMMARY"
  local grabs black
  grabs=$(grab_field grabs) black=$(grab_field black_grabs)
  check "$name: the band was grabbed (${grabs:-no} grabs, $(grab_field rate) a second)" test "${grabs:-0}" -gt 0
  check "$name: no grab held a black pixel (got ${black:-none} such grabs)" test "${black:-1}" -eq 0

  kill -TERM "$app"
  check "$name: the app exited within 10 s" poll 10 not_running "$app"
}

for tool in Xvfb xsetroot xdotool xwininfo import convert; do
  command -v "$tool" >/dev/null || { log "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$APP_BIN" ] && [ -x "$SLAP" ] && [ -x "$GRABBER" ] || { log "FAIL: no app, tumbix-slap or grabber"; exit 1; }

run_no_compositor
end_scenario

log "artifacts: $ARTIFACTS/no_compositor"
if [ "$FAILURES" -eq 0 ]; then
  log "PASS: overlay without a compositor"
  exit 0
fi
log "FAIL: overlay without a compositor ($FAILURES failed checks)"
exit 1

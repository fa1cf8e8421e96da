#!/bin/bash
# The overlay on a desktop without a compositor: the screen shows the cat and nothing
# else. The band under the cat is grabbed as fast as the X server answers, from before
# the app starts, through walking, a slap, the run to the edge, the corner loop and the
# walk back, and no grab may hold a black pixel: the colour of a translucent window's
# clear pixels where nothing blends them. Then a compositor starts and ends: the window
# drops its shape while it runs and takes it back the moment it ends.
#
# Usage: overlay_no_compositor_e2e.sh BUNDLE_DIR ARTIFACT_DIR BAND_GRABBER
# The X server runs without a window manager, on a solid root colour, with -noreset so
# that the colour stays whichever clients come and go.
set -u
GRABBER=${3:?band grabber}
# shellcheck source=app_e2e.sh
source "$(dirname "$0")/app_e2e.sh" "${1:?bundle directory}" "${2:?artifact directory}"

MIN_GRAB_RATE=200  # grabs a second: a frame's moments last about a millisecond each
# When a compositor ends, the server shows the window unblended before the app can shape
# it again; the app reacts to the event at once, where a once-a-second look would leave
# the screen black for up to a second.
MAX_BLACK_AFTER_COMPOSITOR=0.25

GRAB_SUMMARY=
grab_field() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p" <<<"$GRAB_SUMMARY"; }
overlay_shaped() { xwininfo -id "$OVERLAY" -shape 2>/dev/null | grep -q 'Window shape extents'; }
overlay_unshaped() { ! overlay_shaped; }

# Starts the grabber on the band; its summary goes to FILE.
start_grabber() {  # start_grabber FILE FIRST_BLACK_PPM
  "$GRABBER" "$BAND_TOP" "$BAND" 8 "$2" >"$1" 2>"$1.err" &
  GRABBER_PID=$!
  PIDS+=("$GRABBER_PID")
  poll 5 file_has "$1" '^ready'
}
stop_grabber() {  # stop_grabber FILE: sets GRAB_SUMMARY
  kill -TERM "$GRABBER_PID"
  wait "$GRABBER_PID"
  GRAB_SUMMARY=$(tail -n1 "$1")
  log "band grabs: $GRAB_SUMMARY"
}

cat_walking_away() {  # the cat back on the ground line, off the edge it cowered at
  cat_visible "$1" "$2" && ! at_edge "$BOX"
}

run_no_compositor() {
  local name=no_compositor
  local dir=$WORK/$name out=$ARTIFACTS/$name
  mkdir -m 700 "$dir"
  rm -rf "$out" && mkdir -p "$out"
  log "=== scenario $name (no compositor, no window manager)"

  start_xvfb "$dir" -noreset || { fail "$name: Xvfb started"; return; }
  xsetroot -solid "$BG_COLOR"
  local bg=$dir/background.png
  shot "$bg" || { fail "$name: background screenshot"; return; }

  check "$name: the band grabber runs" start_grabber "$dir/grabs.log" "$out/first_black.ppm"

  start_app "$dir" "$out"
  local app=$APP_PID
  DAEMON=
  poll 10 child_daemon "$app" && DAEMONS+=("$DAEMON")
  check "$name: the overlay window is mapped" poll 10 find_overlay
  check "$name: the cat walks on the ground line" poll 10 cat_visible "$bg" "$out/walking.png"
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
  local rate black
  rate=$(grab_field rate) black=$(grab_field black_grabs)
  check "$name: at least $MIN_GRAB_RATE grabs a second (got ${rate:-none})" test "${rate%.*}" -ge "$MIN_GRAB_RATE"
  check "$name: no grab held a black pixel (got ${black:-none} such grabs)" test "${black:-1}" -eq 0

  check "$name: the overlay is shaped without a compositor" overlay_shaped
  spawn "$dir/xcompmgr.log" xcompmgr
  local compositor=$!
  check "$name: a compositor started" poll 10 top_window_named xcompmgr
  check "$name: with the compositor running the overlay has no shape" poll 3 overlay_unshaped
  sleep 0.5
  check "$name: the band grabber runs again" start_grabber "$dir/grabs-compositor.log" "$out/first_black_compositor.ppm"
  sleep 0.5
  stop_pid "$compositor"
  check "$name: with the compositor gone the overlay is shaped again" poll 3 overlay_shaped
  sleep 1
  shot "$out/after_compositor.png"
  stop_grabber "$dir/grabs-compositor.log"
  local span
  span=$(awk -v a="$(grab_field first_black_at)" -v b="$(grab_field last_black_at)" \
           'BEGIN { if (a == "" || b == "") print "none"; else if (a < 0) print 0; else printf "%.3f", b - a }')
  check "$name: black for at most ${MAX_BLACK_AFTER_COMPOSITOR} s around the compositor's end (got $span s)" \
    awk -v s="$span" -v m="$MAX_BLACK_AFTER_COMPOSITOR" 'BEGIN { exit !(s != "none" && s + 0 <= m + 0) }'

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

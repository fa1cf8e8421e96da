#!/bin/bash
# The overlay on screens that the sprites' own windows cannot serve, without a compositor:
# the desktop outside the cat stays as it was, and the app keeps running. The whole screen
# is grabbed as fast as the X server answers, from before the app starts, through walking,
# a slap and the run to an edge, and every grab is compared with the first one, pixel for
# pixel as the server keeps them. The slap is heard in every case.
#
#   directcolor  a DirectColor root (Xvfb -cc 5): the overlay, shaped to the cat, shows it;
#                no grab changes anything outside a box of the cat's size, nor shows a
#                pixel of all zero bits (black: a clear pixel inside the shape).
#   no_shape     a server without the shape extension (a display in front of Xvfb answers
#                that it has none): nothing could show the cat without covering the
#                desktop, so nothing changes, and the app says so once.
#   eight_bit    8 bits a pixel, where Qt cannot paint: nothing changes, the app says so
#                once, and Qt's painter warnings do not flood its standard error.
#
# Usage: overlay_fallback_e2e.sh BUNDLE_DIR ARTIFACT_DIR ROOT_WATCHER EXTENSION_HIDER
set -u
WATCHER=${3:?root watcher}
HIDER=${4:?extension hider}
# shellcheck source=app_e2e.sh
source "$(dirname "$0")/app_e2e.sh" "${1:?bundle directory}" "${2:?artifact directory}"

# A small screen: every grab is the whole of it.
SCREEN_W=640
SCREEN_H=480
GROUND_Y=$((SCREEN_H - GROUND_INSET))
BAND_TOP=$((SCREEN_H - BAND))
CAT_MAX_W=200  # the box of a standing cat at most, as on_ground takes it
CAT_MAX_H=124
NOT_SHOWN='^Tumbix: .*the cat is not shown'

watch_field() { field "$1" "$WATCH_SUMMARY"; }
painter_warnings() { grep -c 'QPainter' "$1"; }
line_count() { grep -c -- "$2" "$1"; }
# The sound output's file holds something other than silence.
sound_played() { [ -s "$1" ] && [ "$(tr -d '\0' <"$1" | head -c 1 | wc -c)" -gt 0 ]; }

run_fallback() {  # run_fallback NAME DEPTH XVFB_ARGS HIDDEN_EXTENSION EXPECT(shown|hidden)
  local name=$1 depth=$2 xvfb_args=$3 hidden=$4 expect=$5
  local dir=$WORK/$name out=$ARTIFACTS/$name
  mkdir -m 700 "$dir"
  rm -rf "$out" && mkdir -p "$out"
  log "=== scenario $name (${SCREEN_W}x${SCREEN_H}x$depth $xvfb_args${hidden:+, $hidden hidden}: $expect)"
  # shellcheck disable=SC2086
  start_xvfb "$dir" -noreset -screen 0 "${SCREEN_W}x${SCREEN_H}x$depth" $xvfb_args || { fail "$name: Xvfb started"; return; }
  xsetroot -solid "$BG_COLOR"
  local bg=$dir/background.png
  shot "$bg" || { fail "$name: background screenshot"; return; }

  local app_display=$DISPLAY
  if [ -n "$hidden" ]; then
    spawn "$dir/hider" "$HIDER" "$hidden"
    poll 10 test -s "$dir/hider" || { fail "$name: the display hiding $hidden started"; return; }
    app_display=:$(head -n1 "$dir/hider")
    check "$name: the display $app_display answers that it has no $hidden" \
      bash -c "DISPLAY=$app_display xdpyinfo -queryExtensions | grep -q '^ *$hidden  *(opcode: 0)'"
  fi

  "$WATCHER" >"$dir/watch.log" 2>"$dir/watch.err" &
  local watcher=$!
  PIDS+=("$watcher")
  check "$name: the root watcher runs" poll 5 file_has "$dir/watch.log" '^ready'

  DISPLAY=$app_display start_app "$dir" "$out"
  local app=$APP_PID
  DAEMON=
  poll 10 child_daemon "$app" && DAEMONS+=("$DAEMON")
  check "$name: the app started tumbix-core (pid ${DAEMON:-none})" test -n "$DAEMON"
  check "$name: the simulated sensor's socket appeared" poll 10 is_socket "$dir/sim.sock"
  if [ "$expect" = shown ]; then
    check "$name: the cat walks on the ground line" poll 10 cat_visible "$bg" "$out/walking.png"
    log "walking: cat box (x y w h) = $BOX; screenshot $out/walking.png"
  else
    check "$name: the app says that the cat is not shown" poll 10 file_has "$out/app.log" "$NOT_SHOWN"
  fi

  TUMBIX_SIM_SOCKET=$dir/sim.sock "$SLAP" 1.0 >"$dir/slap.log" 2>&1
  check "$name: tumbix-slap 1.0 succeeded" test $? -eq 0
  check "$name: the app logged the hit" poll 5 hit_logged "$out/app.log"
  check "$name: the reaction sound played" poll 5 sound_played "$dir/audio.raw"
  if [ "$expect" = shown ]; then
    check "$name: the cat ran to an edge" poll 3 cat_at_edge "$bg" "$out/corner.png"
    log "corner: cat box (x y w h) = $BOX; screenshot $out/corner.png"
  else
    # As long as the run to an edge takes: a cat shown anywhere would show by then.
    sleep 2
    shot "$out/after_slap.png"
  fi

  kill -TERM "$watcher"
  wait "$watcher"
  WATCH_SUMMARY=$(tail -n1 "$dir/watch.log")
  log "screen grabs: $WATCH_SUMMARY"
  check "$name: the watcher reported its counts" grep -q '^grabs=' <<<"$WATCH_SUMMARY"
  local grabs changed widest tallest
  grabs=$(watch_field grabs) changed=$(watch_field changed_grabs)
  widest=$(watch_field widest) tallest=$(watch_field tallest)
  check "$name: the screen was grabbed (got ${grabs:-none} grabs)" test "${grabs:-0}" -gt 1
  if [ "$expect" = shown ]; then
    check "$name: the cat showed in some grabs (got ${changed:-none})" test "${changed:-0}" -gt 0
    check "$name: no grab showed a clear pixel black (got $(watch_field zero_grabs) such grabs)" \
      test "$(watch_field zero_grabs)" = 0
    check "$name: no grab changed more than a cat's box (widest ${widest:-none}, tallest ${tallest:-none})" \
      test "${widest:-9999}" -le "$CAT_MAX_W" -a "${tallest:-9999}" -le "$CAT_MAX_H"
    check "$name: the app did not say that the cat is not shown" test "$(line_count "$out/app.log" "$NOT_SHOWN")" -eq 0
  else
    check "$name: no grab changed a pixel (got ${changed:-none} changed grabs)" test "${changed:-1}" -eq 0
    check "$name: the app said it once" test "$(line_count "$out/app.log" "$NOT_SHOWN")" -eq 1
  fi
  check "$name: no painter warnings on standard error (got $(painter_warnings "$out/app.err"))" \
    test "$(painter_warnings "$out/app.err")" -eq 0
  check "$name: the app still runs" running "$app"

  kill -TERM "$app"
  check "$name: the app exited within 10 s" poll 10 not_running "$app"
}

for tool in Xvfb xsetroot xdpyinfo import convert; do
  command -v "$tool" >/dev/null || { log "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$APP_BIN" ] && [ -x "$SLAP" ] && [ -x "$WATCHER" ] && [ -x "$HIDER" ] ||
  { log "FAIL: no app, tumbix-slap, watcher or hider"; exit 1; }

#            name        depth  Xvfb        hidden  the cat
run_fallback directcolor 24     "-cc 5"     ""      shown
end_scenario
run_fallback no_shape    24     ""          SHAPE   hidden
end_scenario
run_fallback eight_bit   8      ""          ""      hidden
end_scenario

log "artifacts: $ARTIFACTS/{directcolor,no_shape,eight_bit}"
if [ "$FAILURES" -eq 0 ]; then
  log "PASS: overlay on screens without the sprites' windows"
  exit 0
fi
log "FAIL: overlay on screens without the sprites' windows ($FAILURES failed checks)"
exit 1

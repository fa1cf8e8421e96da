#!/bin/bash
# What the X server holds for the app stays flat while the cat goes on: its windows,
# pixmaps and graphics contexts, as the X-Resource extension counts them for the app's
# connections. The app sends each look of the cat (a frame, mirrored or not, for windows
# with or without alpha) to the server once and keeps it; so the counts are taken after a
# warm-up that shows the looks (a walk both ways, a run to each edge and the cowering
# there, a walk both ways under a compositor), and again after the same once more (a
# slap, a compositor that starts, a turn under it, and its stop): a hundred frames or
# more. Nothing may be held then that was not before, but for the frames of one run: a
# run shows as many of its frames as its length allows, so a longer one than before shows
# frames no earlier run showed.
#
# Usage: x_resources_e2e.sh BUNDLE_DIR ARTIFACT_DIR X_CLIENT_RESOURCES
# The X server runs without a window manager, with a tray, on a screen small enough for
# the cat to turn every few seconds.
set -u
RESOURCES_TOOL=${3:?x_client_resources}
# shellcheck source=app_e2e.sh
source "$(dirname "$0")/app_e2e.sh" "${1:?bundle directory}" "${2:?artifact directory}"

SCREEN_W=480
SCREEN_H=360

# The cat's window (cat_window) as "x width depth": sets CAT.
CAT=
find_cat() {
  CAT=
  cat_window || return 1
  CAT=$(xwininfo -id "$CAT_WINDOW" 2>/dev/null |
    awk '/Absolute upper-left X/ {x=$NF} /^ *Width:/ {w=$NF} /^ *Depth:/ {d=$NF} END { if (w != "") print x, w, d }')
  [ -n "$CAT" ]
}

# The walking cat's window is as wide as its first look; the run and the cowering are
# wider.
WALK_W=
cat_walks_at_depth() {  # cat_walks_at_depth DEPTH
  local x w depth
  find_cat && read -r x w depth <<<"$CAT" && [ "$w" = "$WALK_W" ] && [ "$depth" = "$1" ]
}

# Polled: whether the walking cat, in windows of that depth, was seen walking a stretch of
# WALK_STRETCH points each way since the last reset_walk: long enough, in the app's own
# time, to show each frame of its walk that way (4 frames of 0.13 s at 110 points a
# second take 57 points; a turn starts them again from the first).
WALK_STRETCH=120
WALKED_LEFT= WALKED_RIGHT= LAST_X= STRETCH=0
reset_walk() { WALKED_LEFT= WALKED_RIGHT= LAST_X= STRETCH=0; }
walked_both_ways() {  # walked_both_ways DEPTH
  local x w depth dx
  if cat_walks_at_depth "$1"; then
    read -r x w depth <<<"$CAT"
    if [ -n "$LAST_X" ]; then
      dx=$((x - LAST_X))
      ((dx * STRETCH < 0)) && STRETCH=0  # it turned
      STRETCH=$((STRETCH + dx))
      ((STRETCH >= WALK_STRETCH)) && WALKED_RIGHT=1
      ((STRETCH <= -WALK_STRETCH)) && WALKED_LEFT=1
    fi
    LAST_X=$x
  else
    LAST_X= STRETCH=0
  fi
  [ -n "$WALKED_LEFT" ] && [ -n "$WALKED_RIGHT" ]
}

# Polled after a slap: whether the cat walks again after it was seen in another look. The
# last of those seen at an edge, the cowering, tells which edge it ran to: EDGE (left,
# right, or empty when it was not seen there).
SCARED= EDGE=
scared_and_back() {
  local x w depth
  find_cat || return 1
  read -r x w depth <<<"$CAT"
  if [ "$w" != "$WALK_W" ]; then
    SCARED=1
    if [ "$x" -le "$EDGE_SLACK" ]; then
      EDGE=left
    elif [ $((x + w)) -ge $((SCREEN_W - EDGE_SLACK)) ]; then
      EDGE=right
    fi
    return 1
  fi
  [ -n "$SCARED" ]
}

slap() {  # slap NAME: a slap, the run to an edge, the cowering there and the walk again
  SCARED= EDGE=
  TUMBIX_SIM_SOCKET=$SCENARIO_DIR/sim.sock "$SLAP" 1.0 >"$SCENARIO_DIR/slap.log" 2>&1
  check "$1: tumbix-slap 1.0 succeeded" test $? -eq 0
  check "$1: the cat ran off and walks again" poll 20 scared_and_back
  log "$1: the cat cowered at the ${EDGE:-unseen} edge"
}

# A compositor that starts, the cat blended by it walking both ways, and its stop.
compositor_turn() {  # compositor_turn NAME
  local compositor
  spawn "$SCENARIO_DIR/xcompmgr.log" xcompmgr
  compositor=$!
  check "$1: the compositor started" poll 10 compositor_running
  check "$1: the cat is blended (a window with alpha)" poll 10 cat_walks_at_depth 32
  reset_walk
  check "$1: the blended cat walked both ways" poll 20 walked_both_ways 32
  stop_pid "$compositor"
  check "$1: the compositor stopped" poll 10 not_running "$compositor"
  check "$1: the cat walks unblended again" poll 10 cat_walks_at_depth 24
}

COUNTS=
take_counts() {  # take_counts LABEL: sets COUNTS
  COUNTS=$("$RESOURCES_TOOL" "$APP_PID")
  check "$1: the X server reports the app's resources ($COUNTS)" test -n "$COUNTS"
}

run_resources() {
  local name=x_resources
  SCENARIO_DIR=$WORK/$name SCENARIO_OUT=$ARTIFACTS/$name
  mkdir -m 700 "$SCENARIO_DIR"
  rm -rf "$SCENARIO_OUT" && mkdir -p "$SCENARIO_OUT"
  log "=== scenario $name (${SCREEN_W}x${SCREEN_H}, a tray, no window manager)"
  start_xvfb "$SCENARIO_DIR" || { fail "$name: Xvfb started"; return; }
  xsetroot -solid "$BG_COLOR"
  spawn "$SCENARIO_DIR/trayer.log" trayer --edge top --align right --widthtype pixel --width 120 --height 28
  check "$name: the tray started" poll 10 tray_running

  start_app "$SCENARIO_DIR" "$SCENARIO_OUT"
  DAEMON=
  poll 10 child_daemon "$APP_PID" && DAEMONS+=("$DAEMON")
  check "$name: the simulated sensor's socket appeared" poll 10 is_socket "$SCENARIO_DIR/sim.sock"
  check "$name: the cat's window is mapped" poll 10 find_cat
  [ -n "$CAT" ] || return
  WALK_W=$(cut -d' ' -f2 <<<"$CAT")
  take_counts "$name: at the start"
  local first=$COUNTS

  # The warm-up: every look of the cat, each edge's run verified as seen.
  local left= right= i
  for ((i = 1; i <= 4 && !(left && right); i++)); do
    slap "$name: warm-up slap $i"
    [ -n "$SCARED" ] || break
    [ "$EDGE" = left ] && left=1
    [ "$EDGE" = right ] && right=1
  done
  check "$name: in the warm-up the cat ran to both edges" test -n "$left" -a -n "$right"
  reset_walk
  check "$name: the unblended cat walked both ways" poll 20 walked_both_ways 24
  compositor_turn "$name: warm-up"
  take_counts "$name: after the warm-up"
  local before=$COUNTS

  slap "$name: slap"
  compositor_turn "$name"
  reset_walk
  check "$name: the cat walked both ways again" poll 20 walked_both_ways 24
  check "$name: the app still runs" running "$APP_PID"
  take_counts "$name: at the end"
  local after=$COUNTS

  log "$name: at the start:       $first"
  log "$name: after the warm-up:  $before"
  log "$name: at the end:         $after"
  local runFrames kind was now allowed
  runFrames=$(find "$BUNDLE/Resources/Characters/cat/sprites/scared_run" -name '*.png' | wc -l)
  for kind in windows pixmaps gcs; do
    was=$(field "$kind" "$before")
    now=$(field "$kind" "$after")
    allowed=0
    [ "$kind" = pixmaps ] && allowed=$runFrames
    check "$name: the app holds at most $allowed $kind more at the end than after the warm-up ($was, then $now)" \
      test "${now:-x}" -le $((${was:-0} + allowed))
  done
}

for tool in Xvfb trayer xcompmgr xsetroot xdotool xwininfo; do
  command -v "$tool" >/dev/null || { log "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$APP_BIN" ] && [ -x "$SLAP" ] && [ -x "$RESOURCES_TOOL" ] || { log "FAIL: no app, tumbix-slap or resource tool"; exit 1; }

started=$SECONDS
run_resources
end_scenario
log "took $((SECONDS - started)) s"

log "artifacts: $ARTIFACTS/x_resources"
if [ "$FAILURES" -eq 0 ]; then
  log "PASS: the app's X server resources stay flat"
  exit 0
fi
log "FAIL: the app's X server resources stay flat ($FAILURES failed checks)"
exit 1

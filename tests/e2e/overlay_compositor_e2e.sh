#!/bin/bash
# The overlay while a compositor comes and goes, on a desktop that starts without one.
# The band under the walking cat is grabbed as fast as the X server answers, from before
# the app starts, while xcompmgr starts and stops again several times. After a start no
# grab may hold a black pixel: the app keeps the cat shaped until the compositor blends it.
# After a stop the cat's window is shown unblended until the app shapes it again: black
# may show in the cat's own rectangle until then, and nowhere else, and never after.
#
# Then compositors that draw shadows around windows, each started before the app and
# after it: no grab holds black, and once the compositor blends the cat, nothing but the
# cat differs from the desktop (no veil over it, no shadow box, no trail of old places).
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

# Shaped: the app shows only the cat's opaque part. Of 32 bits a pixel: a compositor blends it.
cat_shaped() { cat_window && xwininfo -id "$CAT_WINDOW" -shape 2>/dev/null | grep -q 'Window shape extents'; }
cat_blended() { cat_window && xwininfo -id "$CAT_WINDOW" 2>/dev/null | grep -q 'Depth: 32'; }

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

# Compositors that draw shadows, as users start them: picom with its shadows (-c), with
# fading too (-f), and with the sample configuration its package ships (shadows, fading,
# translucent inactive windows), less vsync, which Xvfb cannot give; xcompmgr with its
# shadows. "NAME|COMMAND", the command word-split; CONFIG stands for that configuration.
SHADOW_COMPOSITORS=(
  'picom -c|picom --config /dev/null --backend xrender -c'
  'picom -c -f|picom --config /dev/null --backend xrender -c -f'
  'picom sample config|picom --config CONFIG'
  'xcompmgr -c|xcompmgr -c'
)
PICOM_SAMPLE=/usr/share/doc/picom/examples/picom.sample.conf

# Reads the grabs' boxes of what differs from the desktop (ASKED CAME X Y W H PIXELS)
# against the rows' watched spans ("watch T ROW" to "end T ROW" lines), and prints one
# line for each row with a grab taken within its span whose box is more than one cat on
# the ground line could cover; none when all is well.
box_faults() {  # box_faults EVENTS BOXES_LOG
  awk -v top=$((GROUND_Y - CAT_H)) -v bottom="$GROUND_Y" -v maxw="$CAT_MAX_W" -v maxh="$CAT_H" '
    FNR == NR { if ($1 == "watch") { n++; from[n] = $2; row[n] = $3 } else if ($1 == "end") to[n] = $2; next }
    $5 > 0 && ($5 > maxw || $6 > maxh || $4 < top || $4 + $6 > bottom) {
      for (i = 1; i <= n; i++) {
        if ($1 < from[i] || $2 > to[i]) continue
        if (bad[i]++ == 0) first[i] = sprintf("%dx%d+%d+%d", $5, $6, $3, $4)
      }
    }
    END { for (i = 1; i <= n; i++) if (bad[i]) printf "%s: %d grabs, the first with %s unlike the desktop\n", row[i], bad[i], first[i] }
  ' "$1" "$2"
}

# Which row each black grab (ASKED CAME X Y W H PIXELS) was taken in ("row T ROW" lines).
black_rows() {  # black_rows EVENTS BLACK_LOG
  awk 'FNR == NR { if ($1 == "row") { n++; at[n] = $2; row[n] = $3 } next }
    { r = "before the first row"; for (i = 1; i <= n; i++) if (at[i] <= $1) r = row[i]
      printf "%s: %d black pixels in %dx%d+%d+%d\n", r, $7, $5, $6, $3, $4 }' "$1" "$2"
}

# One row: the compositor started before the app or after it, the cat walking under it.
shadow_row() {  # shadow_row ORDER NAME COMMAND...
  local order=$1 name=$2; shift 2
  local row="$name, started $order the app" tag
  tag=$(tr -c 'a-z0-9\n' _ <<<"${order}_$name")
  local dir=$SCENARIO_DIR out=$SCENARIO_OUT events=$SCENARIO_DIR/events compositor app
  echo "row $(now_s) $tag" >>"$events"
  if [ "$order" = after ]; then
    start_walking_app "$row"
    app=$APP_PID
  fi
  spawn "$dir/$tag.log" "$@"
  compositor=$!
  check "$row: the compositor runs" poll 10 top_window_named "$1"
  if [ "$order" = before ]; then
    start_walking_app "$row"
    app=$APP_PID
  fi
  check "$row: the compositor blends the cat" poll 10 cat_blended
  sleep 1  # the compositor's fade of the cat's new window
  echo "watch $(now_s) $tag" >>"$events"
  check "$row: the screen shows the desktop and the cat on the ground line" \
    poll 10 cat_alone "$BACKGROUND" "$out/$tag.png"
  log "$row: what differs from the desktop (x y w h) = $BOX; screenshot $out/$tag.png"
  sleep 2  # the cat walks on under it
  echo "end $(now_s) $tag" >>"$events"

  kill -TERM "$app"
  check "$row: the app exited within 10 s" poll 10 not_running "$app"
  stop_pid "$compositor"
  check "$row: the compositor stopped" poll 10 not_running "$compositor"
}
cat_alone() {  # cat_alone BACKGROUND OUT: nothing but a cat on the ground line differs
  shot "$2" && BOX=$(cat_box "$1" "$2" screen) && on_ground "$BOX"
}

run_shadow_compositors() {
  local name=shadow_compositors black=$ARTIFACTS/shadow_compositors/black_grabs.log
  local boxes=$WORK/shadow_compositors/boxes.log
  start_grabbed_scenario "$name" "compositors that draw shadows, each started before and after the app" \
    "$black" "${BG_COLOR#\#}" "$boxes" || return
  local dir=$SCENARIO_DIR out=$SCENARIO_OUT events=$SCENARIO_DIR/events
  : >"$events"
  # The desktop's colour as a root pixmap too, which compositors paint.
  hsetroot -solid "$BG_COLOR" >/dev/null
  sed 's/^vsync = true;/vsync = false;/' "$PICOM_SAMPLE" >"$dir/picom.conf"
  check "$name: the sample configuration, vsync off" grep -q '^vsync = false;' "$dir/picom.conf"

  local entry order command
  for entry in "${SHADOW_COMPOSITORS[@]}"; do
    read -ra command <<<"${entry#*|}"
    command=("${command[@]/#CONFIG/$dir/picom.conf}")
    for order in before after; do shadow_row "$order" "${entry%%|*}" "${command[@]}"; done
  done

  stop_grabber "$dir/grabs.log"
  cp "$events" "$out/events.log"
  local grabs faults
  grabs=$(grab_field grabs)
  check "$name: the band was grabbed (${grabs:-no} grabs, $(grab_field rate) a second)" test "${grabs:-0}" -gt 0
  faults=$(black_rows "$events" "$black")
  [ -z "$faults" ] || log "$(head -n 20 <<<"$faults")"
  check "$name: no grab held black ($(grep -c . <<<"$faults") did)" test -z "$faults"
  faults=$(box_faults "$events" "$boxes")
  [ -z "$faults" ] || log "$faults"
  check "$name: once a compositor blends the cat, nothing else differs from the desktop in any grab \
($(grep -c . <<<"$faults") rows with faults)" test -z "$faults"
}

for tool in Xvfb xcompmgr picom hsetroot xsetroot xdotool xwininfo xprop import convert; do
  command -v "$tool" >/dev/null || { log "FAIL: $tool is not installed"; exit 1; }
done
[ -f "$PICOM_SAMPLE" ] || { log "FAIL: no $PICOM_SAMPLE"; exit 1; }
[ -x "$APP_BIN" ] && [ -x "$GRABBER" ] || { log "FAIL: no app or grabber"; exit 1; }

run_compositor_cycles
end_scenario
run_shadow_compositors
end_scenario

log "artifacts: $ARTIFACTS/compositor_cycles $ARTIFACTS/shadow_compositors"
if [ "$FAILURES" -eq 0 ]; then
  log "PASS: overlay while a compositor comes and goes"
  exit 0
fi
log "FAIL: overlay while a compositor comes and goes ($FAILURES failed checks)"
exit 1

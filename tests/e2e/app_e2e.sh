#!/bin/bash
# End-to-end run of the Tumbix app on a private X server.
#
# Usage: app_e2e.sh BUNDLE_DIR ARTIFACT_DIR
#   BUNDLE_DIR    the directory holding the Tumbix executable and Resources/
#   ARTIFACT_DIR  where the screenshots and logs are kept
#
# Two scenarios, each on an X server of its own:
#   a. compositor + tray, no window manager; the app is quit from its tray menu.
#   b. the same under openbox; the app is quit with SIGTERM.
# Every process started here is ended on exit, whatever happens.
set -u

BUNDLE=${1:?bundle directory}
ARTIFACTS=${2:?artifact directory}
APP_BIN=$BUNDLE/Tumbix
SLAP=$BUNDLE/Resources/tumbix-slap

SCREEN_W=1280
SCREEN_H=800
GROUND_INSET=24                              # the cat's feet above the screen bottom
GROUND_Y=$((SCREEN_H - GROUND_INSET))
BAND=160                                     # the bottom band searched for the cat
BAND_TOP=$((SCREEN_H - BAND))
# The cowering frames keep up to 8 transparent points between the cat and the edge.
EDGE_SLACK=10
MIDDLE_MARGIN=300                            # a cat this far from both edges walks in the middle
BG_COLOR='#4a7ab5'

FAILURES=0
PIDS=()

# shellcheck source=../support/x11_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/x11_windows.sh"

mkdir -p "$ARTIFACTS" || exit 2
ARTIFACTS=$(cd "$ARTIFACTS" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tumbix-e2e.XXXXXX") || exit 2
chmod 700 "$WORK"

log() { printf '%s\n' "$*"; }
pass() { log "PASS: $*"; }
fail() { log "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# A process is gone once it no longer exists or is only an unreaped zombie.
gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

stop_pid() {
  local pid=$1
  gone "$pid" && return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 30); do gone "$pid" && return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
}

# The running app first, so that it ends its daemon itself; then any daemon of it that
# is still there; then everything else started here, last started first.
APP_PID=
DAEMONS=()
stop_all() {
  local i p
  if [ -n "$APP_PID" ]; then
    for p in $(pgrep -P "$APP_PID" 2>/dev/null); do DAEMONS+=("$p"); done
    stop_pid "$APP_PID"
  fi
  for p in "${DAEMONS[@]}"; do stop_pid "$p"; done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  wait 2>/dev/null
  APP_PID=
  DAEMONS=()
  PIDS=()
}
cleanup() {
  stop_all
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Starts a command in the background with its output in a file; its pid is in $!.
spawn() {  # spawn OUTFILE COMMAND...
  local out=$1; shift
  "$@" >"$out" 2>&1 &
  PIDS+=($!)
}


shot() { import -window root "$1" 2>/dev/null; }

# The bounding box "x y w h" of what differs from the background in the bottom band (with
# "screen", anywhere on the screen), in screen coordinates; "none" when nothing does.
cat_box() {  # cat_box BACKGROUND SCREENSHOT [screen]
  local geo top=$BAND_TOP height=$BAND
  [ "${3:-}" = screen ] && top=0 height=$SCREEN_H
  geo=$(convert "$1" "$2" -compose difference -composite -crop "${SCREEN_W}x${height}+0+${top}" +repage \
          -colorspace gray -threshold 10% -format '%@' info: 2>/dev/null)
  if [[ $geo =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -gt 0 ]; then
    echo "${BASH_REMATCH[3]} $((BASH_REMATCH[4] + top)) ${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
  else
    echo none
  fi
}

# A box of a standing cat: 120 points high at most, feet on the ground line.
on_ground() {  # on_ground "x y w h"
  local x y w h; read -r x y w h <<<"$1"
  [ "$1" != none ] && [ "$h" -ge 60 ] && [ "$h" -le 124 ] && [ "$w" -ge 30 ] && [ "$w" -le 200 ] &&
    [ $((y + h)) -ge $((GROUND_Y - 6)) ] && [ $((y + h)) -le $((GROUND_Y + 1)) ]
}

at_edge() {  # at_edge "x y w h"
  local x y w h; read -r x y w h <<<"$1"
  [ "$1" != none ] && { [ "$x" -le "$EDGE_SLACK" ] || [ $((x + w)) -ge $((SCREEN_W - EDGE_SLACK)) ]; }
}

in_middle() {  # in_middle "x y w h"
  local x y w h; read -r x y w h <<<"$1"
  [ "$1" != none ] && [ "$x" -ge "$MIDDLE_MARGIN" ] && [ $((x + w)) -le $((SCREEN_W - MIDDLE_MARGIN)) ]
}

# Screenshots until the cat stands on the ground line; the last box is in $BOX.
BOX=none
cat_visible() {  # cat_visible BACKGROUND OUT
  shot "$2" && BOX=$(cat_box "$1" "$2") && on_ground "$BOX"
}
cat_in_middle() {  # cat_in_middle BACKGROUND OUT
  shot "$2" && BOX=$(cat_box "$1" "$2") && on_ground "$BOX" && in_middle "$BOX"
}
cat_at_edge() {  # cat_at_edge BACKGROUND OUT
  shot "$2" && BOX=$(cat_box "$1" "$2") && on_ground "$BOX" && at_edge "$BOX"
}

# Absolute geometry "x y w h" of a window.
hit_logged() { grep -q 'IPC: hit event' "$1"; }
file_has() { grep -q "$2" "$1"; }
top_window_named() { xwininfo -root -children 2>/dev/null | grep -q "^ *0x[0-9a-f]* \"$1\""; }
window_named() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
is_socket() { [ -S "$1" ]; }
not_running() { gone "$1"; }
running() { ! gone "$1"; }
compositor_running() { top_window_named xcompmgr; }
tray_running() { window_named '^panel$'; }
# The value of NAME in a summary line of "NAME=VALUE" fields.
field() { sed -n "s/.*\b$1=\([-0-9.]*\).*/\1/p" <<<"$2"; }

# Whether the top-most of the root's children listed first holds the overlay above the
# window ID (or above the frame that holds it).
overlay_above() {  # overlay_above WINDOW
  local top
  # Walk up to the root's child that contains the window.
  local w=$1 parent root
  root=$(xwininfo -root 2>/dev/null | awk '/Window id:/ {print $4; exit}')
  while :; do
    parent=$(xwininfo -id "$w" -children 2>/dev/null | awk '/Parent window id/ {print $4}')
    [ -z "$parent" ] && return 1
    [ $((parent)) -eq $((root)) ] && break
    w=$parent
  done
  top=$(xwininfo -root -children 2>/dev/null | awk '/^ +0x[0-9a-f]+ / {print $1}' |
          while read -r id; do
            if [ $((id)) -eq $((OVERLAY)) ]; then echo overlay; break; fi
            if [ $((id)) -eq $((w)) ]; then echo other; break; fi
          done)
  [ "$top" = overlay ]
}

# An X server on a display number it picks itself among the free ones; sets DISPLAY.
start_xvfb() {  # start_xvfb DIR [XVFB_ARGS...]
  local dir=$1; shift
  local dpyfile=$dir/display
  Xvfb -displayfd 3 -screen 0 "${SCREEN_W}x${SCREEN_H}x24" -nolisten tcp "$@" 3>"$dpyfile" >"$dir/xvfb.log" 2>&1 &
  PIDS+=($!)
  poll 10 test -s "$dpyfile" || return 1
  export DISPLAY=:$(head -n1 "$dpyfile")
  log "display $DISPLAY"
}

# The app with settings, a simulated sensor and a sound file of its own; sets APP_PID.
start_app() {  # start_app DIR OUT
  XDG_CONFIG_HOME=$1/config TUMBIX_SIM_SOCKET=$1/sim.sock SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$1/audio.raw \
    "$APP_BIN" >"$2/app.log" 2>"$2/app.err" &
  APP_PID=$!
}

run_scenario() {  # run_scenario NAME WITH_WM
  local name=$1 with_wm=$2
  local dir=$WORK/$name out=$ARTIFACTS/$name
  mkdir -m 700 "$dir"
  rm -rf "$out" && mkdir -p "$out"
  log "=== scenario $name ($([ "$with_wm" = 1 ] && echo 'openbox' || echo 'no window manager'))"

  start_xvfb "$dir" || { fail "$name: Xvfb started"; return; }

  xsetroot -solid "$BG_COLOR"
  spawn "$dir/xcompmgr.log" xcompmgr
  poll 10 compositor_running || { fail "$name: compositor started"; return; }
  spawn "$dir/trayer.log" trayer --edge top --align right --widthtype pixel --width 120 --height 28
  poll 10 tray_running || { fail "$name: tray started"; return; }
  if [ "$with_wm" = 1 ]; then
    # The stock configuration: an empty one makes openbox show an error dialog.
    spawn "$dir/openbox.log" openbox --config-file /etc/xdg/openbox/rc.xml
    poll 10 wm_running || { fail "$name: openbox started"; return; }
  fi
  # A window under the cat that reports the clicks it gets.
  spawn "$dir/xev.log" xev -geometry "${SCREEN_W}x240+0+$((SCREEN_H - 240))" -event button
  poll 10 window_named '^Event Tester$' || { fail "$name: click target started"; return; }
  local target
  target=$(xdotool search --onlyvisible --name '^Event Tester$' | head -n1)
  sleep 0.5  # the window manager's decorations and the compositor settle
  local bg=$dir/background.png
  shot "$bg" || { fail "$name: background screenshot"; return; }

  start_app "$dir" "$out"
  local app=$APP_PID

  DAEMON=
  poll 10 child_daemon "$app"
  check "$name: the app started tumbix-core (pid ${DAEMON:-none})" test -n "$DAEMON"
  [ -n "$DAEMON" ] && DAEMONS+=("$DAEMON")
  check "$name: the simulated sensor's socket appeared" poll 10 is_socket "$dir/sim.sock"
  check "$name: the overlay window is mapped" poll 10 find_overlay
  if [ -z "$OVERLAY" ]; then return; fi
  log "overlay window $OVERLAY: $(win_geometry "$OVERLAY")"

  # Before the slap: the cat walks on the ground line.
  check "$name: before the slap the cat stands on the ground line" poll 10 cat_visible "$bg" "$out/before.png"
  # Walking from the middle to an edge takes longer than the wait for the run below, so
  # reaching an edge in time means it ran. It starts in the middle, but a slow start may
  # show it only further on; it walks back and forth, so it comes through again.
  check "$name: before the slap the cat is at least ${MIDDLE_MARGIN} px from both edges" \
    poll 30 cat_in_middle "$bg" "$out/before.png"
  log "before: cat box (x y w h) = $BOX; screenshot $out/before.png"

  TUMBIX_SIM_SOCKET=$dir/sim.sock "$SLAP" 1.0 >"$dir/slap.log" 2>&1
  check "$name: tumbix-slap 1.0 succeeded" test $? -eq 0
  check "$name: the app logged the hit" poll 5 hit_logged "$out/app.log"
  # The run to the edge takes up to about 1.4 s; the cat cowers there for 3 s.
  check "$name: after the slap the cat is at a screen edge on the ground line" poll 3 cat_at_edge "$bg" "$out/after.png"
  log "after: cat box (x y w h) = $BOX; screenshot $out/after.png"
  local after=$BOX

  # Click-through: a click on the cat reaches the window below it.
  if [ "$after" != none ]; then
    local cx cy x y w h
    read -r x y w h <<<"$after"
    cx=$((x + w / 2)); cy=$((y + h / 2))
    check "$name: the overlay is stacked above the click target" overlay_above "$target"
    xdotool mousemove "$cx" "$cy"
    local under
    under=$(xdotool getmouselocation --shell | awk -F= '/^WINDOW=/ {print $2}')
    check "$name: the pointer over the cat is not in the overlay (window $under)" test "$((under))" -ne "$((OVERLAY))"
    xdotool click 1
    check "$name: a click on the cat at $cx,$cy reached the window below" poll 3 file_has "$dir/xev.log" ButtonPress
    if [ "$with_wm" = 1 ]; then
      # The window manager raises the clicked window; ask it to raise once more.
      xdotool windowraise "$target" 2>/dev/null
      sleep 0.3
      check "$name: with the click target raised, the overlay stays on top" overlay_above "$target"
      check "$name: with the click target raised, the cat is still drawn over it" \
        poll 3 cat_visible "$bg" "$out/raised.png"
      log "raised: cat box = $BOX; screenshot $out/raised.png"
    fi
  fi

  if [ "$with_wm" = 0 ]; then
    # Quit from the tray menu.
    check "$name: the tray icon is embedded in the tray" poll 10 find_tray_icon
    if [ -n "$TRAY_XY" ]; then
      # shellcheck disable=SC2086
      xdotool mousemove $TRAY_XY click 1
      check "$name: clicking the tray icon at $TRAY_XY opened the menu" poll 5 find_menu
      if [ -n "$MENU" ]; then
        local mx my mw mh
        read -r mx my mw mh <<<"$MENU"
        sleep 0.2  # the menu paints
        shot "$out/menu.png"
        log "menu at (x y w h) = $MENU; screenshot $out/menu.png"
        # "Quit Tumbix" is the last entry.
        xdotool mousemove $((mx + mw / 2)) $((my + mh - 14)) click 1
      fi
    fi
  else
    kill -TERM "$app"
  fi

  check "$name: the app exited within 10 s" poll 10 not_running "$app"
  local status=none
  if gone "$app"; then wait "$app"; status=$?; fi
  check "$name: the app's exit status is 0 (got $status)" test "$status" = 0
  if [ -n "$DAEMON" ]; then
    check "$name: tumbix-core (pid $DAEMON) ended with the app" poll 5 not_running "$DAEMON"
  fi
  cp "$dir/xev.log" "$out/clicks.log" 2>/dev/null
  log "app log: $out/app.log"
}

# The band grabber (GRABBER) on the band at the bottom of the screen; its summary goes to
# FILE, a line for each grab with black to BLACK_LOG when named, and with the desktop's
# colour (RRGGBB) and BOXES_LOG, a line for each grab with the box of what differs from it.
# The rate is reported, not required: it tells how short a moment of black could have
# passed unseen, and it is the machine's, not the app's.
GRAB_SUMMARY=
grab_field() { field "$1" "$GRAB_SUMMARY"; }
start_grabber() {  # start_grabber FILE FIRST_BLACK_PPM [BLACK_LOG [DESKTOP BOXES_LOG]]
  "$GRABBER" "$BAND_TOP" "$BAND" 8 "$2" "${@:3}" >"$1" 2>"$1.err" &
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

# A scenario on an X server of its own without a window manager, on a solid root colour
# kept whichever clients come and go (-noreset), with the band grabbed from here on.
# Sets SCENARIO_DIR (private), SCENARIO_OUT (artifacts) and BACKGROUND (a screenshot).
start_grabbed_scenario() {  # start_grabbed_scenario NAME DESCRIPTION [BLACK_LOG [DESKTOP BOXES_LOG]]
  SCENARIO_DIR=$WORK/$1 SCENARIO_OUT=$ARTIFACTS/$1 BACKGROUND=$WORK/$1/background.png
  mkdir -m 700 "$SCENARIO_DIR"
  rm -rf "$SCENARIO_OUT" && mkdir -p "$SCENARIO_OUT"
  log "=== scenario $1 ($2)"
  start_xvfb "$SCENARIO_DIR" -noreset || { fail "$1: Xvfb started"; return 1; }
  xsetroot -solid "$BG_COLOR"
  shot "$BACKGROUND" || { fail "$1: background screenshot"; return 1; }
  check "$1: the band grabber runs" start_grabber "$SCENARIO_DIR/grabs.log" "$SCENARIO_OUT/first_black.ppm" "${@:3}"
}

# The app in that scenario, up to its cat walking on the ground line; sets APP_PID.
start_walking_app() {  # start_walking_app NAME
  start_app "$SCENARIO_DIR" "$SCENARIO_OUT"
  DAEMON=
  poll 10 child_daemon "$APP_PID" && DAEMONS+=("$DAEMON")
  check "$1: the overlay window is mapped" poll 10 find_overlay
  check "$1: the cat walks on the ground line" poll 10 cat_visible "$BACKGROUND" "$SCENARIO_OUT/walking.png"
}

# A scenario's processes and X server go before the next one starts, however it ended.
end_scenario() { stop_all; }

# Sourced by the other end-to-end scripts for the pieces above; run, it runs the scenarios.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

for tool in Xvfb xcompmgr trayer openbox xev xdotool xwininfo xprop xsetroot import convert; do
  command -v "$tool" >/dev/null || { log "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$APP_BIN" ] && [ -x "$SLAP" ] || { log "FAIL: no app or tumbix-slap in $BUNDLE"; exit 1; }

run_scenario no_wm 0
end_scenario
run_scenario openbox 1
end_scenario

log "artifacts: $ARTIFACTS"
if [ "$FAILURES" -eq 0 ]; then
  log "PASS: app end-to-end"
  exit 0
fi
log "FAIL: app end-to-end ($FAILURES failed checks)"
exit 1

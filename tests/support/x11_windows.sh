# Shell helpers shared by the scripts that drive the built app on an X server: polling,
# finding the app's daemon, and the app's windows (overlay, tray icon, tray menu) on
# $DISPLAY.
# Needs SCREEN_W; uses xdotool, xwininfo and xprop.

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Polls a command until it succeeds or the deadline passes; the last try decides.
poll() {  # poll SECONDS COMMAND...
  local deadline=$(($(now_ms) + $1 * 1000)); shift
  while [ "$(now_ms)" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

child_daemon() {  # child_daemon APP_PID -> sets DAEMON
  local p
  for p in $(pgrep -P "$1"); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = tumbix-core ]; then DAEMON=$p; return 0; fi
  done
  return 1
}

win_geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '
    /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF}
    END { if (w != "") print x, y, w, h; else exit 1 }'
}

# The app's windows that are mapped, one "id x y w h" a line.
app_windows() {
  local id g
  for id in $(xdotool search --onlyvisible --class Tumbix 2>/dev/null); do
    g=$(win_geometry "$id") && echo "$id $g"
  done
}

# Whether a window is one that no window manager handles (override-redirect), and
# whether it belongs to another window (transient for it).
override_redirect() { xwininfo -id "$1" 2>/dev/null | grep -q 'Override Redirect State: yes'; }
transient() { xprop -id "$1" WM_TRANSIENT_FOR 2>/dev/null | grep -q 'window id'; }

# The overlay: the app's window over (nearly) the whole screen. Sets OVERLAY.
OVERLAY=
find_overlay() {
  OVERLAY=$(app_windows | awk -v W="$SCREEN_W" '$4 == W && $5 >= 600 {print $1; exit}')
  [ -n "$OVERLAY" ]
}

# The tray icon: a small app window inside the tray at the top right. Sets TRAY_XY.
TRAY_XY=
find_tray_icon() {
  TRAY_XY=$(app_windows | awk -v W="$SCREEN_W" '$4 >= 8 && $4 <= 64 && $5 >= 8 && $5 <= 64 && $2 >= W - 200 && $3 < 64 {
      print int($2 + $4 / 2), int($3 + $5 / 2); exit }')
  [ -n "$TRAY_XY" ]
}

# The popped-up menu: the app's window that no window manager handles (override-redirect)
# and that belongs to another of its windows (transient for it). The overlay and the
# sprites' windows belong to none; the preferences window is handled. Sets MENU to
# "x y w h".
MENU=
find_menu() {
  local id x y w h
  MENU=
  while read -r id x y w h; do
    [ "$w" -ge 60 ] && [ "$h" -ge 60 ] && [ "$h" -lt 600 ] || continue
    override_redirect "$id" && transient "$id" || continue
    MENU="$x $y $w $h"
    return 0
  done < <(app_windows)
  return 1
}

# The cat's own window: one of the app's on the screen that no window manager handles,
# cat-sized and belonging to no other window. (A window the cat has left for one of
# another kind may wait off the screen.) Sets CAT_WINDOW.
CAT_WINDOW=
cat_window() {
  local id x y w h
  CAT_WINDOW=
  while read -r id x y w h; do
    [ "$w" -lt "$SCREEN_W" ] && [ "$h" -ge 60 ] && [ "$x" -gt $((-w)) ] && [ "$y" -gt $((-h)) ] || continue
    override_redirect "$id" && ! transient "$id" || continue
    CAT_WINDOW=$id
    return 0
  done < <(app_windows)
  return 1
}

# shellcheck shell=bash
# Shell helpers shared by the measuring scripts under tests/measure: the tools they
# need, a private /dev/shm, a work directory that goes away with everything started for
# it, a process's CPU ticks and share of a core, an X server with a tray, and hiding the
# pet from the tray menu.
# start_display and hide_pet need x11_windows.sh, and SCREEN_W and SCREEN_H.

# Ends the script, saying what to install, unless every tool is on PATH.
require_tools() {  # require_tools "PACKAGES" TOOL...
  local packages=$1 missing='' tool
  shift
  for tool in "$@"; do command -v "$tool" >/dev/null || missing="$missing $tool"; done
  [ -z "$missing" ] && return 0
  echo "missing:$missing (apt-get install $packages)" >&2
  exit 2
}

# Run as root, the calling script runs again in a mount namespace of its own with a
# private /dev/shm, so that the daemon's shared memory meets no other run's.
in_private_shm() {  # in_private_shm "$0" "${ARGS[@]}"
  if [ "$(id -u)" = 0 ] && [ -z "${TUMBIX_MEASURE_NS:-}" ] && unshare -m true 2>/dev/null; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    exec env TUMBIX_MEASURE_NS=1 unshare -m bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"' "$@"
  fi
}

# Makes WORK, an owner-only directory; the processes whose pids are added to PIDS are
# stopped, the last started first, and WORK removed when the script ends.
start_work() {  # start_work NAME
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 2
  chmod 700 "$WORK"
  PIDS=()
  trap end_work EXIT
  trap 'exit 130' INT TERM HUP
}
end_work() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}

# CPU time used so far (utime + stime, in clock ticks), or - for a process that is gone.
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo -; }

# CPU used between two ticks readings NANOSECONDS apart, in % of one core; "ended" when
# the process was gone at either.
cpu_percent() {  # cpu_percent BEFORE AFTER NANOSECONDS
  if [ "$1" = - ] || [ "$2" = - ]; then
    echo ended
    return
  fi
  awk -v d=$(($2 - $1)) -v hz="$(getconf CLK_TCK)" -v ns="$3" 'BEGIN {printf "%.2f", 100 * d / hz / (ns / 1e9)}'
}

# An X server (Xvfb, SCREEN_W x SCREEN_H x 24) on a free display, with xcompmgr when
# COMPOSITOR is 1; its display and the pids of both are left in NEW_DISPLAY, NEW_XVFB
# and NEW_XCOMPMGR (empty without a compositor).
start_display() {  # start_display NAME
  local file=$WORK/$1.display
  Xvfb -displayfd 3 -screen 0 "${SCREEN_W}x${SCREEN_H}x24" -nolisten tcp 3>"$file" >"$WORK/$1.xvfb.log" 2>&1 &
  NEW_XVFB=$!
  PIDS+=("$NEW_XVFB")
  poll 10 test -s "$file" || { echo "Xvfb for $1 did not start" >&2; exit 1; }
  NEW_DISPLAY=:$(head -n1 "$file")
  NEW_XCOMPMGR=
  [ "${COMPOSITOR:-0}" = 1 ] || return 0
  DISPLAY=$NEW_DISPLAY xcompmgr >"$WORK/$1.xcompmgr.log" 2>&1 &
  NEW_XCOMPMGR=$!
  PIDS+=("$NEW_XCOMPMGR")
}

# A tray at the top right of DISPLAY, where the app's icon goes.
start_tray() {
  trayer --edge top --align right --widthtype pixel --width 120 --height 28 >"$WORK/trayer.log" 2>&1 &
  PIDS+=($!)
}

overlay_gone() { ! find_overlay; }

# Hides the pet with the tray menu's first entry ("Hide Pet").
hide_pet() {
  poll 10 find_tray_icon || { echo "no tray icon to hide the pet with" >&2; exit 1; }
  # shellcheck disable=SC2086
  xdotool mousemove $TRAY_XY click 1
  poll 5 find_menu || { echo "the tray menu did not open" >&2; exit 1; }
  local mx my
  read -r mx my _ <<<"$MENU"
  sleep 0.2  # the menu paints
  xdotool mousemove $((mx + 40)) $((my + 14)) click 1
  poll 5 overlay_gone || { echo "the pet did not hide" >&2; exit 1; }
  xdotool mousemove 0 $((SCREEN_H / 2))
}

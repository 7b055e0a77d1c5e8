# Sourced by the desktop tests: the sessions they start are ended whole at the exit, and
# start_display OUT starts Xvfb on a display of its own and exports DISPLAY.
#
# Every program runs in a process group of its own, which is ended whole: the session bus, the
# watcher and the accessibility bus go with it.
# The program's sessions are ended by their id (what is left of one, e.g. its watcher, goes with
# it), other helpers only while they still run: the number of a process that ended may belong to
# another program by now (on a busy machine process ids come round again within seconds), and a
# session id cannot be taken again while any process of the session lives.
sessions=()
cleanup() {
  local p
  for p in "${sessions[@]}"; do pkill -TERM -s "$p" 2>/dev/null; done
  for p in $(jobs -pr); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the descriptor once it accepts clients, so
# two tests (or a benchmark) running at once never share or race for one. -noreset: by default
# the server resets when its last client leaves and drops every client still connecting then,
# so a program started as the one before it (or an xdotool) ends would find no display.
start_display() {
  local out=$1
  exec 3> "$out/display"
  Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
  exec 3>&-
  for _ in $(seq 1 300); do grep -qE '^[0-9]+$' "$out/display" 2>/dev/null && break; sleep 0.1; done
  grep -qE '^[0-9]+$' "$out/display" || { echo "FAIL: Xvfb gave no display within 30 s"; cat "$out/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n1 "$out/display")"
}

#!/bin/sh
# drovane-demo --gui, unattended.
#   gui_demo.sh without-display DEMO   refused with its message and a non-zero status
#   gui_demo.sh xvfb DEMO              under Xvfb: a click on "Rozpocznij", the panel connects
#                                      with the code it was given, a click on "Zezwól", both
#                                      sides report the session ready, the demo closes both
#                                      windows and cleans up
set -u
mode=$1
demo=$2
. "$(dirname "$0")/demo_output.sh"

case "$mode" in
without-display)
  env -u DISPLAY -u WAYLAND_DISPLAY "$demo" --gui >"$out" 2>&1
  status=$?
  [ "$status" -ne 0 ] || fail "exit status 0 without a display"
  grep -q "nie ma ani DISPLAY, ani WAYLAND_DISPLAY" "$out" || fail "no message about the display"
  grep -q "Sprzątanie" "$out" && fail "started something without a display"
  exit 0
  ;;
xvfb)
  command -v xvfb-run >/dev/null || fail "xvfb-run missing (scripts/setup installs xvfb)"
  command -v xdotool >/dev/null || fail "xdotool missing (scripts/setup installs it)"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" sh "$0" inside "$demo"
  ;;
inside) ;;
*)
  echo "usage: $0 without-display|xvfb DEMO"
  exit 2
  ;;
esac

"$demo" --gui --gui-exit-after 2 >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT

# Waits up to 60 s for a condition (a shell command).
wait_for() {
  tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || fail "timed out waiting for: $2"
    kill -0 "$pid" 2>/dev/null || fail "the demo ended while waiting for: $2"
    sleep 0.1
  done
}

log=
client_log() {
  log=$(sed -n 's/.*zdarzenia klienta: //p' "$out")
  [ -n "$log" ] && [ -f "$log" ]
}
has_kind() {
  python3 - "$log" "$1" <<'PY'
import json, sys
kinds = [json.loads(line).get("kind") for line in open(sys.argv[1], encoding="utf-8") if line.endswith("\n")]
sys.exit(0 if sys.argv[2] in kinds else 1)
PY
}
# Clicks a button of the client window where its latest "window" line puts it.
click() {
  at=$(python3 - "$log" "$1" <<'PY'
import json, sys
where = None
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    if record.get("kind") == "window":
        where = record["data"]["buttons"].get(sys.argv[2])
print(*where)
PY
) || fail "no position for $1"
  xdotool mousemove $at click 1
}

wait_for client_log "the client's event log"
wait_for "has_kind window" "the client window"
click "Rozpocznij"
wait_for "has_kind code" "the session code"
wait_for "has_kind consent" "the consent request"
# The panel opens over the client window where no window manager places it.
xdotool search --sync --name "Panel serwisowy" windowmove 1000 0 >/dev/null
click "Zezwól"
wait "$pid"
status=$?
trap 'rm -f "$out"' EXIT
[ "$status" -eq 0 ] || fail "exit status $status"
for line in "klient: Połączono z serwisem." "operator: Połączono z klientem." \
  "Obie strony połączone" "Zamykam oba okna" "Sprzątanie: okna zamknięte"; do
  grep -q "$line" "$out" || fail "missing: $line"
done
cat "$out"

#!/bin/sh
# Runs a window test program on a real X server (Xvfb) under a window manager (openbox), as a
# technician's desktop would show the windows, instead of Qt's offscreen platform.
#   under_xvfb.sh PROGRAM [ARGUMENTS…]
set -u
if [ "${1:-}" = inside ]; then
  shift
  openbox >/dev/null 2>&1 &
  wm=$!
  trap 'kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null' EXIT
  # The window manager is up once it owns the screen's window-manager selection.
  tries=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "FAIL: openbox did not start"; exit 1; }
    sleep 0.1
  done
  QT_QPA_PLATFORM=xcb "$@"
  exit $?
fi
for tool in xvfb-run openbox xprop; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
done
exec xvfb-run -a -s "-screen 0 1920x1080x24" sh "$0" inside "$@"

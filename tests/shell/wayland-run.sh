#!/bin/sh
# Runs a command on a Wayland display of its own: weston with its headless backend, in a runtime
# folder of its own, and no X display left to fall back on.
#
#   tests/shell/wayland-run.sh COMMAND [ARG...]
set -eu
runtime=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-wayland.XXXXXX")
export XDG_RUNTIME_DIR="$runtime"
weston --backend=headless-backend.so --socket=wayland-ulvo --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston=$!
trap 'kill $weston 2>/dev/null || true; wait $weston 2>/dev/null || true; rm -rf "$runtime"' EXIT
i=0
while [ ! -S "$runtime/wayland-ulvo" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 $weston 2>/dev/null; then
    echo "wayland-run: weston did not start:" >&2
    cat "$runtime/weston.log" >&2
    exit 1
  fi
  sleep 0.05
done
unset DISPLAY
export WAYLAND_DISPLAY=wayland-ulvo GDK_BACKEND=wayland
"$@"

#!/bin/bash
# Runs a command under a private Xvfb and returns the command's status.
#
#   tests/with_xvfb.sh COMMAND [ARGS...]
#
# FRAMORA_XVFB names the server program (default: Xvfb on PATH).
# Xvfb picks a free display number itself (-displayfd), so parallel runs and
# other people's servers do not collide. -noreset keeps the server up when the
# last client goes, which happens between two tests. Only the server this
# script started is stopped, by its pid.
set -u

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
xvfb=${FRAMORA_XVFB:-Xvfb}
if ! command -v "$xvfb" >/dev/null 2>&1; then
    echo "with_xvfb.sh: $xvfb not found (Debian package xvfb)" >&2
    exit 2
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/with_xvfb.XXXXXX") || exit 2
fifo="$workdir/displayfd"
mkfifo "$fifo" || exit 2

# Depth 24 so read-back pixels are the exact bytes drawn.
"$xvfb" -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$fifo" \
    >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!

child_pid=""
cleanup() {
    if [ -n "$child_pid" ] && kill -0 "$child_pid" 2>/dev/null; then
        kill "$child_pid" 2>/dev/null
        wait "$child_pid" 2>/dev/null
    fi
    if kill -0 "$xvfb_pid" 2>/dev/null; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The number arrives once the server accepts connections; a server that dies
# first closes the fifo and the read returns empty.
display=""
read -r -t 20 display <"$fifo"
if [ -z "$display" ]; then
    echo "with_xvfb.sh: Xvfb did not start:" >&2
    cat "$workdir/xvfb.log" >&2
    exit 2
fi
for _ in $(seq 200); do
    [ -S "/tmp/.X11-unix/X$display" ] && break
    sleep 0.05
done
if [ ! -S "/tmp/.X11-unix/X$display" ]; then
    echo "with_xvfb.sh: no socket for display :$display" >&2
    exit 2
fi

# In the background so that a signal to this script is handled at once (bash
# runs traps only between commands); stdin is passed on explicitly, since a
# background command would otherwise read /dev/null.
DISPLAY=":$display" "$@" <&0 &
child_pid=$!
wait "$child_pid"
status=$?
child_pid=""
exit $status

#!/bin/sh
# Fails when any program named loads an OpenGL or GLUT library: the frame
# tools run without a display and must not need one. ldd lists what the
# loader pulls in, indirect libraries too.
status=0
for program in "$@"; do
  libraries=$(ldd "$program") || { echo "ldd failed on $program"; exit 1; }
  # A listing without FFmpeg would mean ldd showed nothing worth checking.
  if ! printf '%s\n' "$libraries" | grep -q 'libavcodec\.so'; then
    echo "$program: no libavcodec in ldd's listing:"; printf '%s\n' "$libraries"; exit 1
  fi
  gl=$(printf '%s\n' "$libraries" | grep -E '\blib(OpenGL|GL[A-Za-z_]*|EGL|glut)\.so')
  if [ -n "$gl" ]; then
    echo "$program loads OpenGL libraries:"; printf '%s\n' "$gl"; status=1
  fi
done
exit $status

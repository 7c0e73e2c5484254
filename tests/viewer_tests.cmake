# Window tests of the viewer: the real binary under X, keys sent with
# xdotool, pixels read back with xwd. The script starts its own Xvfb
# (tests/with_xvfb.sh) when DISPLAY is not set.
find_program(FRAMORA_FFMPEG ffmpeg)
if(NOT FRAMORA_FFMPEG)
  # Left to the test to report: a missing tool fails the test, not the build.
  set(FRAMORA_FFMPEG ffmpeg)
endif()

# The system interpreter: the script needs only its standard library, and a
# user-level Python shim may pick another interpreter per folder.
set(_viewer_python ${Python3_EXECUTABLE})
if(EXISTS /usr/bin/python3)
  set(_viewer_python /usr/bin/python3)
endif()

set(_viewer_test_args --framora $<TARGET_FILE:framora> --ffmpeg ${FRAMORA_FFMPEG})
if(TARGET framora-sample)
  list(APPEND _viewer_test_args --sample $<TARGET_FILE:framora-sample>)
endif()

add_test(NAME viewer_window
         COMMAND ${_viewer_python} ${CMAKE_CURRENT_SOURCE_DIR}/viewer_test.py ${_viewer_test_args})
# One window at a time on a shared display: overlapping windows would spoil
# each other's read-back pixels.
set_tests_properties(viewer_window PROPERTIES TIMEOUT 180 RESOURCE_LOCK x11_window)

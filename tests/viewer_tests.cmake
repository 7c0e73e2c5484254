# Window tests of the viewer: the real binary under X, keys sent with
# xdotool, pixels read back with xwd. The script starts its own Xvfb
# (tests/with_xvfb.sh) when DISPLAY is not set. image_draw_window is a
# caller's own window drawing an ImageClass.
add_executable(image_draw_window ${CMAKE_CURRENT_SOURCE_DIR}/image_draw_window.cpp)
target_link_libraries(image_draw_window PRIVATE image_gl GLUT::GLUT OpenGL::GL)
add_test(NAME viewer_window
         COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/viewer_test.py
                 --framora $<TARGET_FILE:framora>
                 --sample $<TARGET_FILE:framora-sample>
                 --draw-window $<TARGET_FILE:image_draw_window>
                 --ffmpeg ${FRAMORA_FFMPEG}
                 --xdotool ${FRAMORA_XDOTOOL}
                 --xwd ${FRAMORA_XWD}
                 --xwininfo ${FRAMORA_XWININFO})
# One window at a time on a shared display: overlapping windows would spoil
# each other's read-back pixels.
set_tests_properties(viewer_window PROPERTIES TIMEOUT 180 RESOURCE_LOCK x11_window
  ENVIRONMENT "FRAMORA_XVFB=${FRAMORA_XVFB}")

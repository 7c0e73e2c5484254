# The viewer stepping through a whole video and quitting with Escape, checked
# for leaks (tests/viewer_leak_test.py): under valgrind in a plain build,
# under LeakSanitizer in an AddressSanitizer build, which valgrind cannot run.

# Stands in for libhwy's timer calibration, which executes RDTSCP: valgrind
# cannot run that instruction on hosts without it (see the test script).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hwy_timer_shim.cpp CONTENT
"#include <cstdint>
namespace hwy { namespace platform {
uint64_t TimerResolution() { return 1; }
} }
")
add_library(framora_hwy_timer_shim MODULE ${CMAKE_CURRENT_BINARY_DIR}/hwy_timer_shim.cpp)

add_test(NAME viewer_leaks
         COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/viewer_leak_test.py
                 --framora $<TARGET_FILE:framora>
                 --valgrind ${FRAMORA_VALGRIND}
                 --ffmpeg ${FRAMORA_FFMPEG}
                 --xdotool ${FRAMORA_XDOTOOL}
                 --xwd ${FRAMORA_XWD}
                 --xwininfo ${FRAMORA_XWININFO}
                 --suppressions ${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp
                 --lsan-suppressions ${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp
                 --hwy-shim $<TARGET_FILE:framora_hwy_timer_shim>)
# A window on the shared display, like the other window tests. About half a
# minute under valgrind; the margin is for a loaded machine.
set_tests_properties(viewer_leaks PROPERTIES TIMEOUT 300 RESOURCE_LOCK x11_window
  ENVIRONMENT "FRAMORA_XVFB=${FRAMORA_XVFB}")

# Streams whose pictures change size, through the toolkit and the frame
# tools, against the decoder's own pictures at their own sizes.
add_test(NAME size_change_test
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/size_change_test.py -v)
set_tests_properties(size_change_test PROPERTIES TIMEOUT 600
  ENVIRONMENT "FRAMORA_FRAME_DUMP=$<TARGET_FILE:frame_dump>;FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_STATS=$<TARGET_FILE:framora-stats>;FRAMORA_INFO=$<TARGET_FILE:framora-info>;FRAMORA_FFMPEG=${FRAMORA_FFMPEG};FRAMORA_FFPROBE=${FRAMORA_FFPROBE}")

# Key flags that lie, and keys a decode cannot start from: exports with 1 to
# 3 readers and toolkit reads in every order, against FFmpeg's own decode.
add_test(NAME keyframe_test
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/keyframe_test.py -v)
set_tests_properties(keyframe_test PROPERTIES TIMEOUT 600
  ENVIRONMENT "FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_FRAME_DUMP=$<TARGET_FILE:frame_dump>;FRAMORA_FFMPEG=${FRAMORA_FFMPEG}")

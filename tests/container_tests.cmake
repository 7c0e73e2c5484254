# MP4/MOV and Matroska/WebM: every frame against FFmpeg's own decode.
add_executable(frame_dump ${CMAKE_CURRENT_SOURCE_DIR}/frame_dump.cpp)
target_link_libraries(frame_dump PRIVATE imtk processio)
add_test(NAME container_test
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/container_test.py -v)
set_tests_properties(container_test PROPERTIES TIMEOUT 1200
  ENVIRONMENT "FRAMORA_FRAME_DUMP=$<TARGET_FILE:frame_dump>;FRAMORA_STATS=$<TARGET_FILE:framora-stats>;FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_INFO=$<TARGET_FILE:framora-info>;FRAMORA_FFMPEG=${FRAMORA_FFMPEG};FRAMORA_FFPROBE=${FRAMORA_FFPROBE};FRAMORA_GST_LAUNCH=${FRAMORA_GST_LAUNCH}")

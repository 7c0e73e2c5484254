# The ISO base media sample table reader: against libavformat's packets on
# files the ffmpeg tool writes at test time, and on files built byte by byte
# by the tests themselves, hostile ones included.
foreach(name iso_samples_test iso_bounds_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/imtk)
  target_link_libraries(${name} PRIVATE imtk processio GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endforeach()
target_link_libraries(iso_samples_test PRIVATE PkgConfig::FFMPEG)
target_compile_definitions(iso_samples_test PRIVATE FRAMORA_FFMPEG="${FRAMORA_FFMPEG}")

# MP4 files rewritten at test time (tests/iso_edit_writer.py): edit lists of
# several entries, samples sharing bytes, bounds of the open.
add_test(NAME iso_files_test COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/iso_files_test.py -v)
# The sanitized build's peak memory is AddressSanitizer's (red zones, freed
# memory held in quarantine): its index-memory row does not apply there.
set_tests_properties(iso_files_test PROPERTIES TIMEOUT 600
  ENVIRONMENT "FRAMORA_FRAME_DUMP=$<TARGET_FILE:frame_dump>;FRAMORA_INFO=$<TARGET_FILE:framora-info>;FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_FFMPEG=${FRAMORA_FFMPEG};FRAMORA_FFPROBE=${FRAMORA_FFPROBE};FRAMORA_SANITIZE=$<BOOL:${FRAMORA_SANITIZE}>")

# The Matroska/WebM block walk (imtk/mkv_blocks.h) against libavformat's
# demuxer, over files the ffmpeg tool writes here and files built byte by
# byte, hostile ones included.
add_executable(mkv_blocks_test ${CMAKE_CURRENT_SOURCE_DIR}/mkv_blocks_test.cpp)
target_include_directories(mkv_blocks_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/imtk)
target_link_libraries(mkv_blocks_test PRIVATE imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(mkv_blocks_test PRIVATE FRAMORA_FFMPEG="${FRAMORA_FFMPEG}")
gtest_discover_tests(mkv_blocks_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

# The batched reads the walk of a long file makes, through io_uring and not.
add_executable(batch_reads_test ${CMAKE_CURRENT_SOURCE_DIR}/batch_reads_test.cpp)
target_include_directories(batch_reads_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/imtk)
target_link_libraries(batch_reads_test PRIVATE imtk processio GTest::gtest_main)
gtest_discover_tests(batch_reads_test DISCOVERY_MODE PRE_TEST)

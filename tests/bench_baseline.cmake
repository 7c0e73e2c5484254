# The benchmarks' bare FFmpeg loop against the toolkit, picture for picture.
# The loop is built from its bench/ source here, so this runs in every build,
# the sanitized one included, benchmarks or not.
add_executable(bench_baseline_test ${CMAKE_CURRENT_SOURCE_DIR}/bench_baseline_test.cpp
                                   ${PROJECT_SOURCE_DIR}/bench/bare_decode.cpp)
target_include_directories(bench_baseline_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(bench_baseline_test PRIVATE imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(bench_baseline_test PRIVATE
  FRAMORA_FFMPEG="${FRAMORA_FFMPEG}" FRAMORA_CONVERT="${FRAMORA_CONVERT}")
gtest_discover_tests(bench_baseline_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

# Inputs the fuzzers once failed on (fuzz/regressions/avi, fuzz/regressions/bmp),
# replayed through the fuzzers' own entry code; run in the sanitizer build,
# they check again for the leaks and out-of-bounds accesses they found.
add_executable(fuzz_regression_test ${CMAKE_CURRENT_LIST_DIR}/fuzz_regression_test.cpp)
target_include_directories(fuzz_regression_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
target_link_libraries(fuzz_regression_test PRIVATE image imtk GTest::gtest_main)
target_compile_definitions(fuzz_regression_test PRIVATE
  FRAMORA_FUZZ_REGRESSIONS="${CMAKE_CURRENT_LIST_DIR}/../fuzz/regressions")
# Some inputs were hangs: each replay takes well under a second once fixed.
gtest_discover_tests(fuzz_regression_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 20)

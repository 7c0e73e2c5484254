# The viewer's highlight pass.
add_executable(highlight_test ${CMAKE_CURRENT_SOURCE_DIR}/highlight_test.cpp)
target_link_libraries(highlight_test PRIVATE highlight GTest::gtest_main)
gtest_discover_tests(highlight_test DISCOVERY_MODE PRE_TEST)

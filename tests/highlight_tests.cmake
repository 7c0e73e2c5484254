# The dark-pixel kernel and the viewer's highlight pass on top of it.
add_executable(highlight_test ${CMAKE_CURRENT_SOURCE_DIR}/highlight_test.cpp)
target_link_libraries(highlight_test PRIVATE highlight darkpixels GTest::gtest_main)
gtest_discover_tests(highlight_test DISCOVERY_MODE PRE_TEST)

# Toolkit layer and VideoClass over the generated corpus.
add_executable(toolkit_test ${CMAKE_CURRENT_SOURCE_DIR}/toolkit_test.cpp)
target_link_libraries(toolkit_test PRIVATE imtk GTest::gtest_main)
add_executable(video_test ${CMAKE_CURRENT_SOURCE_DIR}/video_test.cpp)
target_link_libraries(video_test PRIVATE video GTest::gtest_main)
add_executable(toolkit_c_test ${CMAKE_CURRENT_SOURCE_DIR}/toolkit_c_test.c)
target_link_libraries(toolkit_c_test PRIVATE imtk)
# The toolkit is C++ inside: link with the C++ runtime.
set_target_properties(toolkit_c_test PROPERTIES LINKER_LANGUAGE CXX)

foreach(name toolkit_test video_test)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES FIXTURES_REQUIRED corpus ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)
endforeach()
add_test(NAME toolkit_c_test COMMAND toolkit_c_test ${CMAKE_BINARY_DIR}/corpus/raw24.avi)
set_tests_properties(toolkit_c_test PROPERTIES FIXTURES_REQUIRED corpus)

add_executable(bad_input_test ${CMAKE_CURRENT_SOURCE_DIR}/bad_input_test.cpp)
target_link_libraries(bad_input_test PRIVATE video GTest::gtest_main)
gtest_discover_tests(bad_input_test DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED corpus ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus TIMEOUT 120)

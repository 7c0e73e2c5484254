# Toolkit layer and VideoClass over the generated corpus.
set(_corpus_env FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)

foreach(name toolkit_test toolkit_alloc_test toolkit_sibling_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE imtk GTest::gtest_main)
endforeach()
foreach(name video_test bad_input_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE video GTest::gtest_main)
endforeach()
foreach(name toolkit_test toolkit_alloc_test toolkit_sibling_test video_test bad_input_test)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES FIXTURES_REQUIRED corpus ENVIRONMENT ${_corpus_env} TIMEOUT 300)
endforeach()

add_executable(toolkit_c_test ${CMAKE_CURRENT_SOURCE_DIR}/toolkit_c_test.c)
target_link_libraries(toolkit_c_test PRIVATE imtk)
# The toolkit is C++ inside: link with the C++ runtime.
set_target_properties(toolkit_c_test PROPERTIES LINKER_LANGUAGE CXX)
add_test(NAME toolkit_c_test COMMAND toolkit_c_test ${CMAKE_BINARY_DIR}/corpus/raw24.avi)
set_tests_properties(toolkit_c_test PROPERTIES FIXTURES_REQUIRED corpus)

# Toolkit layer and VideoClass over the generated corpus.
set(_corpus_env FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)

foreach(name toolkit_test toolkit_alloc_test toolkit_sibling_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE imtk GTest::gtest_main)
endforeach()
target_link_libraries(toolkit_sibling_test PRIVATE processio)
foreach(name video_test bad_input_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE video GTest::gtest_main)
endforeach()
# video_test makes a file with the fixtures' AVI writer.
target_compile_definitions(video_test PRIVATE FRAMORA_PYTHON="${FRAMORA_PYTHON}"
                                              FRAMORA_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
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

# B, G, R against R, G, B: the frame converter over every pixel format a
# decoder gives, and the toolkit over files the ffmpeg tool writes here.
add_executable(bgr_layout_test ${CMAKE_CURRENT_SOURCE_DIR}/bgr_layout_test.cpp)
target_include_directories(bgr_layout_test PRIVATE ${PROJECT_SOURCE_DIR}/imtk)
target_link_libraries(bgr_layout_test PRIVATE imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(bgr_layout_test PRIVATE FRAMORA_FFMPEG="${FRAMORA_FFMPEG}")
gtest_discover_tests(bgr_layout_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

# The reader's own picture buffers for large pictures, each ending against a
# guard page, under real decoders (tests/picture_guard_test.cpp).
add_executable(picture_guard_test ${CMAKE_CURRENT_SOURCE_DIR}/picture_guard_test.cpp)
target_include_directories(picture_guard_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/imtk
                                                      ${PROJECT_SOURCE_DIR}/fuzz)
target_link_libraries(picture_guard_test PRIVATE imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(picture_guard_test PRIVATE FRAMORA_FFMPEG="${FRAMORA_FFMPEG}")
gtest_discover_tests(picture_guard_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

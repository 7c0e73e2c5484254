# Reader tests over crafted and damaged files: guarded buffers, hostile
# headers and parameter sets, damaged and cut files.
foreach(name reader_guard_test reader_hostile_test reader_damage_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE video GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES FIXTURES_REQUIRED corpus ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus TIMEOUT 300)
endforeach()

# Bounded work and memory: small files, written at test time, whose index
# asks for unbounded memory, reads or decoding (fixtures/bounds_fixtures.py).
add_test(NAME bounds_fixtures
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bounds_fixtures.py all ${CMAKE_BINARY_DIR}/bounds)
set_tests_properties(bounds_fixtures PROPERTIES FIXTURES_SETUP bounds TIMEOUT 300
  ENVIRONMENT FRAMORA_FFMPEG=${FRAMORA_FFMPEG})
add_executable(reader_bounds_test ${CMAKE_CURRENT_SOURCE_DIR}/reader_bounds_test.cpp)
target_link_libraries(reader_bounds_test PRIVATE imtk processio GTest::gtest_main)
target_include_directories(reader_bounds_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/fuzz)
gtest_discover_tests(reader_bounds_test DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED bounds ENVIRONMENT FRAMORA_BOUNDS=${CMAKE_BINARY_DIR}/bounds TIMEOUT 300)

# The key-frame scanner over HEVC files libx265 writes at test time, and
# over hand-made hostile streams (tests/keyframes_hevc_test.cpp).
add_executable(keyframes_hevc_test ${CMAKE_CURRENT_SOURCE_DIR}/keyframes_hevc_test.cpp)
target_include_directories(keyframes_hevc_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/imtk)
target_link_libraries(keyframes_hevc_test PRIVATE imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(keyframes_hevc_test PRIVATE FRAMORA_FFMPEG="${FRAMORA_FFMPEG}")
gtest_discover_tests(keyframes_hevc_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

# Reader tests over crafted and damaged files: guarded buffers, hostile
# headers and parameter sets, damaged and cut files.
foreach(name reader_guard_test reader_hostile_test reader_damage_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE video GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES FIXTURES_REQUIRED corpus ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus TIMEOUT 300)
endforeach()

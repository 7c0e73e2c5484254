# Inputs the fuzzers once failed on (fuzz/regressions/avi, fuzz/regressions/bmp)
# and the corpus fixtures, replayed through the fuzzers' own entry code; run
# in the sanitizer build, they check again for the leaks and out-of-bounds
# accesses they found. The same binary tests the fuzzers' guarded buffer and
# AVI mutator.
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
add_executable(fuzz_regression_test ${CMAKE_CURRENT_LIST_DIR}/fuzz_regression_test.cpp
  ${_fuzz_dir}/riff.cpp ${_fuzz_dir}/codec_headers.cpp ${_fuzz_dir}/avi_mutator.cpp)
target_include_directories(fuzz_regression_test PRIVATE ${_fuzz_dir} ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/imtk)
target_link_libraries(fuzz_regression_test PRIVATE image imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(fuzz_regression_test PRIVATE
  FRAMORA_FUZZ_REGRESSIONS="${_fuzz_dir}/regressions")
# Some inputs were hangs: each replay takes well under a second once fixed.
gtest_discover_tests(fuzz_regression_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60
  FIXTURES_REQUIRED corpus ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)

# A second detector where the sanitizers see nothing: FFmpeg's libraries are
# not instrumented, so a write past a buffer by their SIMD code goes unseen
# by ASan. Electric Fence puts every allocation's end against an
# inaccessible page (EF_ALIGNMENT=0: no rounding up), so such a write faults.
# It replaces malloc, which an ASan build owns already: plain builds only.
if(NOT FRAMORA_SANITIZE)
  add_test(NAME fuzz_replay_efence
    COMMAND bash -c "lib=\$1; shift
      [ -r \"\$lib\" ] || { echo \"\$lib missing: install the Debian package electric-fence\"; exit 1; }
      LD_PRELOAD=\$lib EF_ALIGNMENT=0 exec \"\$@\"" efence ${FRAMORA_EFENCE}
      $<TARGET_FILE:fuzz_regression_test> --gtest_filter=*Regression*:FuzzCorpus.*)
  # Every allocation takes whole pages: slower than a plain replay.
  set_tests_properties(fuzz_replay_efence PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED corpus
    ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)
endif()

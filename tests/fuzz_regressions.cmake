# Inputs the fuzzers once failed on (fuzz/regressions/avi, /bmp, /mp4, /mkv),
# the corpus fixtures and the MP4/Matroska seeds, replayed through the
# fuzzers' own entry code; run in the sanitizer build, they check again for
# the leaks and out-of-bounds accesses they found. The same binary tests the
# fuzzers' guarded buffer and their AVI, box and element tree mutators.
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
add_executable(fuzz_regression_test ${CMAKE_CURRENT_LIST_DIR}/fuzz_regression_test.cpp
  ${_fuzz_dir}/riff.cpp ${_fuzz_dir}/codec_headers.cpp ${_fuzz_dir}/avi_mutator.cpp
  ${_fuzz_dir}/iso_tree.cpp ${_fuzz_dir}/iso_mutator.cpp ${_fuzz_dir}/ebml_tree.cpp ${_fuzz_dir}/ebml_mutator.cpp)
target_include_directories(fuzz_regression_test PRIVATE ${_fuzz_dir} ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/imtk)
target_link_libraries(fuzz_regression_test PRIVATE image imtk PkgConfig::FFMPEG GTest::gtest_main)
target_compile_definitions(fuzz_regression_test PRIVATE
  FRAMORA_FUZZ_REGRESSIONS="${_fuzz_dir}/regressions"
  FRAMORA_CONTAINER_SEEDS="${CMAKE_BINARY_DIR}/fuzz-container-seeds")
# The fuzzers' MP4 and Matroska seeds, written by their own script. The
# fixture fuzz_inputs is both these and the corpus: one name, since a list
# does not reach the properties of discovered tests.
add_test(NAME fuzz_container_seeds
  COMMAND ${CMAKE_COMMAND} -E env FRAMORA_FFMPEG=${FRAMORA_FFMPEG}
    bash ${_fuzz_dir}/make_container_seeds.sh ${CMAKE_BINARY_DIR}/fuzz-container-seeds/mp4
         ${CMAKE_BINARY_DIR}/fuzz-container-seeds/mkv)
set_tests_properties(fuzz_container_seeds PROPERTIES FIXTURES_SETUP fuzz_inputs TIMEOUT 300)
set_tests_properties(corpus PROPERTIES FIXTURES_SETUP "corpus;fuzz_inputs")
# Some inputs were hangs: each replay takes well under a second once fixed.
gtest_discover_tests(fuzz_regression_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60
  FIXTURES_REQUIRED fuzz_inputs ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)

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
      $<TARGET_FILE:fuzz_regression_test> --gtest_filter=*Regression*:FuzzCorpus.*:FuzzSeeds.*)
  # Every allocation takes whole pages: slower than a plain replay.
  set_tests_properties(fuzz_replay_efence PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED fuzz_inputs
    ENVIRONMENT FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus)
endif()

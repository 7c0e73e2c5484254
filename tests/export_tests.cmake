# framora-export and framora-stats end to end over the generated corpus, run
# by the Python that tests/CMakeLists.txt found with PIL and numpy.
set(FRAMORA_TOOL_TEST_PYTHON ${FRAMORA_PYTHON})
set(FRAMORA_TOOL_TEST_ENV
  "FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_STATS=$<TARGET_FILE:framora-stats>;FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus")
# The sanitized build skips the cases run under an address space limit:
# AddressSanitizer reserves far more than any such limit up front.
if(FRAMORA_SANITIZE)
  list(APPEND FRAMORA_TOOL_TEST_ENV "FRAMORA_SANITIZE=1")
endif()
add_test(NAME export_test
  COMMAND ${FRAMORA_TOOL_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/export_test.py -v)
add_test(NAME stats_test
  COMMAND ${FRAMORA_TOOL_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/stats_test.py -v)
set_tests_properties(export_test stats_test PROPERTIES
  FIXTURES_REQUIRED corpus
  TIMEOUT 600
  ENVIRONMENT "${FRAMORA_TOOL_TEST_ENV}")

# The frame tools link no OpenGL, GLX or GLUT library, directly or through
# another one.
add_test(NAME tools_without_gl
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/no_gl_libraries.sh $<TARGET_FILE:framora-export> $<TARGET_FILE:framora-stats>
          $<TARGET_FILE:framora-info>)

# The BMP module, the frame writer and the sample writer replace files
# atomically and leave alone what others put beside the target.
add_test(NAME atomic_write_test
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/atomic_write_test.py -v)
set_tests_properties(atomic_write_test PROPERTIES TIMEOUT 300
  ENVIRONMENT "FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_SAMPLE=$<TARGET_FILE:framora-sample>")

# A whole export and a whole stats run under Electric Fence (see
# fuzz_regressions.cmake): plain builds only, as there.
if(NOT FRAMORA_SANITIZE)
  add_test(NAME tools_efence
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools_efence.sh ${FRAMORA_EFENCE}
            $<TARGET_FILE:framora-export> $<TARGET_FILE:framora-stats> ${CMAKE_BINARY_DIR}/corpus/h264.avi)
  set_tests_properties(tools_efence PROPERTIES FIXTURES_REQUIRED corpus TIMEOUT 600)
endif()

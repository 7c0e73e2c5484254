# framora-info end to end over the generated corpus, each field checked
# against ffprobe or the fixture's known structure.
add_test(NAME info_test
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/info_test.py -v)
set_tests_properties(info_test PROPERTIES
  FIXTURES_REQUIRED corpus
  TIMEOUT 300
  ENVIRONMENT "FRAMORA_INFO=$<TARGET_FILE:framora-info>;FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus;FRAMORA_FFPROBE=${FRAMORA_FFPROBE}")

# cmake --install into a temporary prefix: programs and man pages.
add_test(NAME install_test
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/install_test.py -v)
set_tests_properties(install_test PROPERTIES TIMEOUT 120
  ENVIRONMENT "FRAMORA_BUILD=${CMAKE_BINARY_DIR};FRAMORA_CMAKE=${CMAKE_COMMAND};FRAMORA_VERSION=${PROJECT_VERSION}")

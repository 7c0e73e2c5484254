# framora-export end to end over the generated corpus. The test reads BMP
# files with PIL, which Debian installs for its own interpreter; a Python found
# first on PATH (pyenv, a venv) may lack it.
if(EXISTS /usr/bin/python3)
  set(FRAMORA_EXPORT_TEST_PYTHON /usr/bin/python3)
else()
  set(FRAMORA_EXPORT_TEST_PYTHON ${Python3_EXECUTABLE})
endif()
add_test(NAME export_test
  COMMAND ${FRAMORA_EXPORT_TEST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/export_test.py -v)
set_tests_properties(export_test PROPERTIES
  FIXTURES_REQUIRED corpus
  ENVIRONMENT "FRAMORA_EXPORT=$<TARGET_FILE:framora-export>;FRAMORA_CORPUS=${CMAKE_BINARY_DIR}/corpus")

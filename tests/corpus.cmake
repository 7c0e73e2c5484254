# The AVI fixture corpus, written at test time into the build tree. Tests
# that read it declare FIXTURES_REQUIRED corpus; the files and manifests are
# described at the top of fixtures/make_corpus.sh.
set(FRAMORA_CORPUS_DIR ${CMAKE_BINARY_DIR}/corpus)

add_test(NAME corpus
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_corpus.sh
          ${FRAMORA_CORPUS_DIR} $<TARGET_FILE:framora-sample>)
set_tests_properties(corpus PROPERTIES FIXTURES_SETUP corpus TIMEOUT 300
  ENVIRONMENT "FRAMORA_PYTHON=${FRAMORA_PYTHON};FRAMORA_FFMPEG=${FRAMORA_FFMPEG}")

add_test(NAME corpus_check
  COMMAND ${FRAMORA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fixtures/check_corpus.py ${FRAMORA_CORPUS_DIR})
set_tests_properties(corpus_check PROPERTIES FIXTURES_REQUIRED corpus)

# Raster image: buffer, BMP files and drawing primitives.
foreach(name image_test bmp_test drawing_test)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE image GTest::gtest_main)
  # A reader that waited on a FIFO would hang: the timeout turns that into a failure.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)
endforeach()
# The independent BMP reader and writer the saved and loaded files are checked with.
target_compile_definitions(bmp_test PRIVATE FRAMORA_CONVERT="${FRAMORA_CONVERT}" FRAMORA_PYTHON="${FRAMORA_PYTHON}")

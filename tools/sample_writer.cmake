# framora-sample: writes a short AVI for the viewer and for the test fixtures.
add_executable(framora-sample ${CMAKE_CURRENT_LIST_DIR}/sample_writer.cpp)
target_link_libraries(framora-sample PRIVATE av_handles atomicfile)

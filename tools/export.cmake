# framora-export: writes video frames as BMP files, optionally highlighted.
add_executable(framora-export ${CMAKE_CURRENT_LIST_DIR}/export.cpp)
target_link_libraries(framora-export PRIVATE highlight)
set_target_properties(framora-export PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

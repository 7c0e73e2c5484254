# framora-export (frames as BMP or PNG files), framora-stats (dark-pixel
# statistics as CSV) and framora-info (what the reader finds in a file), over
# a shared base: the command line, the frame list, progress and the image
# file writers; the frames come from the video library's quiet reader.
find_package(Threads REQUIRED)

add_library(frame_tools STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_reading.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interruption.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open_failure.cpp)
target_include_directories(frame_tools PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# version.h, for --version.
target_include_directories(frame_tools PRIVATE ${PROJECT_SOURCE_DIR}/platform)
target_link_libraries(frame_tools PUBLIC video darkpixels Threads::Threads PRIVATE av_handles hugepages atomicfile)

add_executable(framora-export ${CMAKE_CURRENT_LIST_DIR}/export.cpp)
target_link_libraries(framora-export PRIVATE frame_tools)
add_executable(framora-stats ${CMAKE_CURRENT_LIST_DIR}/stats.cpp)
target_link_libraries(framora-stats PRIVATE frame_tools)

# framora-info: what the reader finds in each file, as text or JSON.
add_executable(framora-info ${CMAKE_CURRENT_LIST_DIR}/info.cpp ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp)
target_link_libraries(framora-info PRIVATE frame_tools)

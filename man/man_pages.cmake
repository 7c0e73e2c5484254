# Man pages of the programs, made at build time from each one's --help by
# Debian's help2man, with the sections the help does not have (examples,
# files, see also) from man/NAME.h2m. cmake --install puts them in
# share/man/man1.
option(FRAMORA_MAN_PAGES "Build and install the man pages (needs help2man)" ON)
if(NOT FRAMORA_MAN_PAGES)
  return()
endif()
find_program(FRAMORA_HELP2MAN help2man)
if(NOT FRAMORA_HELP2MAN)
  message(FATAL_ERROR "help2man not found: the man pages are made with it. Install the Debian package "
                      "help2man (bash tools/setup.sh deps installs it), or configure with "
                      "-DFRAMORA_MAN_PAGES=OFF to build without man pages.")
endif()

# program, then the one-line description of its NAME section.
set(_framora_pages
  "framora|play the frames of a video in a window, one per key press"
  "framora-export|write frames of a video as BMP or PNG files"
  "framora-stats|dark-pixel statistics of the frames of a video, as CSV"
  "framora-info|frame count, size, codec, rate and damage of videos")
set(_framora_man_files)
foreach(_page IN LISTS _framora_pages)
  string(REPLACE "|" ";" _fields "${_page}")
  list(GET _fields 0 _program)
  list(GET _fields 1 _summary)
  set(_out ${CMAKE_BINARY_DIR}/man/${_program}.1)
  set(_include ${CMAKE_CURRENT_LIST_DIR}/${_program}.h2m)
  # The version is the project's: the page needs no run of --version.
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${FRAMORA_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            --name=${_summary} --include=${_include} --output=${_out} $<TARGET_FILE:${_program}>
    COMMAND ${CMAKE_COMMAND} -DPAGE=${_out} -P ${CMAKE_CURRENT_LIST_DIR}/synopsis.cmake
    DEPENDS ${_program} ${_include} ${CMAKE_CURRENT_LIST_DIR}/synopsis.cmake
    COMMENT "Man page ${_program}.1"
    VERBATIM)
  list(APPEND _framora_man_files ${_out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_framora_man_files})
install(FILES ${_framora_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

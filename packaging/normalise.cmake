# SPDX-License-Identifier: GPL-2.0-or-later
# Run by CPack once it has written the packages. CPack gives the members of a
# .deb (an ar archive) the modes the builder's umask left on their files; they
# become 0644, as dpkg-deb writes them, so that the package's bytes do not
# depend on the umask.
cmake_policy(VERSION 3.25)

set(mode_file ${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode)
file(WRITE ${mode_file} "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} size)
  # "!<arch>\n", then per member a 60-byte header of text fields and the data,
  # padded to an even length. The mode field lies at 40, 8 bytes long.
  set(offset 8)
  while(offset LESS size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 58 2 magic)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(SUBSTRING "${header}" 40 8 mode)
    string(STRIP "${member_size}" member_size)
    if(NOT magic STREQUAL "`\n" OR NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR at "${offset} + 40")
      execute_process(COMMAND dd of=${package} bs=1 seek=${at} conv=notrunc status=none
                      INPUT_FILE ${mode_file} RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${package}: could not set the mode of the member at byte ${offset}")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()

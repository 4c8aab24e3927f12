# SPDX-License-Identifier: GPL-2.0-or-later
# Run by CPack for each package once the project is installed into the
# package's staging tree: checks that the build suits a package, compresses
# the manual pages, adds the documentation each format expects, and sets the
# modes and the time the package records.
cmake_policy(VERSION 3.25)
include(${CPACK_SIGPOST_SOURCE_DIR}/cmake/release.cmake)

set(root ${CPACK_TEMPORARY_DIRECTORY})
set(prefix ${CPACK_PACKAGING_INSTALL_PREFIX})
set(docdir ${root}${prefix}/share/doc/${CPACK_PACKAGE_NAME})
set(maintainer "${CPACK_PACKAGE_CONTACT}")

set(problems)
if(maintainer STREQUAL "")
  list(APPEND problems "The packages need a maintainer: configure with "
                       "-DSIGPOST_MAINTAINER=\"Name <address>\".\n")
endif()
# The program reads its catalogues from where the build was configured to put
# them; the package must hold them there.
if(CPACK_SIGPOST_HAVE_CATALOGUES AND NOT IS_DIRECTORY "${root}${CPACK_SIGPOST_RUNTIME_LOCALEDIR}")
  list(APPEND problems "The program reads its catalogues from ${CPACK_SIGPOST_RUNTIME_LOCALEDIR}, "
                       "but the package puts them under ${prefix}: configure with "
                       "-DCMAKE_INSTALL_PREFIX=${prefix}.\n")
endif()
if(problems)
  string(CONCAT problems ${problems})
  message(FATAL_ERROR "${problems}")
endif()

# One time for the package's dates, its files and the archives CPack and
# rpmbuild write (both read SOURCE_DATE_EPOCH).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch ${CPACK_SIGPOST_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# Appends to <out_var> an entry wrapped at 80 columns: its first line begins
# with <first>, the others with <rest>.
function(sigpost_wrap_entry text first rest out_var)
  string(REPLACE " " ";" words "${text}")
  set(out "${${out_var}}")
  set(line "${first}")
  set(fresh TRUE)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(fresh)
      string(APPEND line "${word}")
      set(fresh FALSE)
    elseif(length GREATER 80)
      string(APPEND out "${line}\n")
      set(line "${rest}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND out "${line}\n")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

sigpost_read_news(${CPACK_SIGPOST_SOURCE_DIR}/NEWS.md news)
list(GET news_VERSIONS 0 newest)
if(NOT newest STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "NEWS.md's newest release is ${newest}, the project's version "
                      "${CPACK_PACKAGE_VERSION}: add a section for it.")
endif()

# The time of each release, newest first: the newest carries the build's
# time, the older ones their day, and each is earlier than the one after it
# (same-day releases in a build dated by its day alone), as changelogs must be.
set(release_times ${epoch})
set(newer ${epoch})
list(LENGTH news_VERSIONS count)
math(EXPR last "${count} - 1")
if(last GREATER 0)
  foreach(index RANGE 1 ${last})
    list(GET news_DATES ${index} date)
    sigpost_days_of_date(${date} days)
    math(EXPR seconds "${days} * 86400")
    if(seconds GREATER_EQUAL newer)
      math(EXPR seconds "${newer} - 1")
    endif()
    list(APPEND release_times ${seconds})
    set(newer ${seconds})
  endforeach()
endif()

# Writes <file> with <text>, the placeholder of NEWS.md's semicolons restored.
function(sigpost_write_text file text)
  string(REPLACE "${SIGPOST_NEWS_SEMICOLON}" ";" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

find_program(SIGPOST_GZIP gzip REQUIRED)
# gzip -9n: the smallest file, without a name or a time in its header.
function(sigpost_gzip file)
  execute_process(COMMAND ${SIGPOST_GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

# Stripped already; the compilers' version notes go too, as in Debian's own
# packages.
file(GLOB programs ${root}${prefix}/bin/*)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_SIGPOST_STRIP} --remove-section=.comment --remove-section=.note
                          ${program} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_SIGPOST_STRIP} failed on ${program}")
  endif()
endforeach()

file(GLOB manual_pages ${root}${prefix}/share/man/man*/*)
foreach(page IN LISTS manual_pages)
  if(NOT page MATCHES "\\.gz$")
    sigpost_gzip(${page})
  endif()
endforeach()

if(CPACK_GENERATOR STREQUAL "DEB")
  # A native package: its Debian changelog is the release history.
  file(MAKE_DIRECTORY ${docdir})
  set(changelog "")
  foreach(index RANGE ${last})
    list(GET news_VERSIONS ${index} version)
    list(GET release_times ${index} seconds)
    sigpost_format_epoch(${seconds} "%a, %d %b %Y %H:%M:%S +0000" date)
    if(index GREATER 0)
      string(APPEND changelog "\n")
    endif()
    string(APPEND changelog "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
    foreach(entry IN LISTS news_ENTRIES_${version})
      sigpost_wrap_entry("${entry}" "  * " "    " changelog)
    endforeach()
    string(APPEND changelog "\n -- ${maintainer}  ${date}\n")
  endforeach()
  sigpost_write_text(${docdir}/changelog "${changelog}")
  sigpost_gzip(${docdir}/changelog)

  # The repository's license line is not part of the DEP-5 file.
  file(READ ${CPACK_SIGPOST_SOURCE_DIR}/packaging/copyright.in copyright)
  string(REGEX REPLACE "^#[^\n]*\n" "" copyright "${copyright}")
  file(WRITE ${docdir}/copyright "${copyright}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # %doc and %license files (CPACK_RPM_USER_FILELIST), and the %changelog.
  file(COPY ${CPACK_SIGPOST_SOURCE_DIR}/NEWS.md ${CPACK_SIGPOST_SOURCE_DIR}/README.md
       DESTINATION ${docdir})
  file(COPY ${CPACK_SIGPOST_SOURCE_DIR}/LICENSE
       DESTINATION ${root}${prefix}/share/licenses/${CPACK_PACKAGE_NAME})
  set(changelog "")
  foreach(index RANGE ${last})
    list(GET news_VERSIONS ${index} version)
    list(GET release_times ${index} seconds)
    sigpost_format_epoch(${seconds} "%a %b %d %Y" date)
    if(index GREATER 0)
      string(APPEND changelog "\n")
    endif()
    string(APPEND changelog "* ${date} ${maintainer} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n")
    foreach(entry IN LISTS news_ENTRIES_${version})
      sigpost_wrap_entry("${entry}" "- " "  " changelog)
    endforeach()
  endforeach()
  sigpost_write_text(${CPACK_SIGPOST_RPM_CHANGELOG} "${changelog}")
endif()

# Modes as packages have them, whatever the umask of the build: directories
# and programs 0755, every other file 0644. Times: the package's one time
# (rpmbuild would only lower later times to it, and a file copied from the
# sources keeps the time of its checkout).
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${root}/*)
execute_process(COMMAND touch -h -d @${epoch} ${entries} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "touch failed on the staged files")
endif()
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${entry} OR entry IN_LIST programs)
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

# SPDX-License-Identifier: GPL-2.0-or-later
# The release history in NEWS.md and the date the build writes wherever it
# writes one. Included by the build and by the packaging script that CPack runs.
#
# NEWS.md holds one section per release, newest first:
#   ## <version> (<YYYY-MM-DD>)
#   - an entry, wrapped with two spaces
#     of indent
include_guard(GLOBAL)

# Days since 1970-01-01 of a Gregorian date YYYY-MM-DD (days_from_civil).
function(sigpost_days_of_date date out)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "not a date of the form YYYY-MM-DD: '${date}'")
  endif()
  # Through 1xx - 100, so that a leading zero reads as decimal.
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${m} + 9")
  else()
    math(EXPR mp "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# Formats a time in seconds since the epoch with string(TIMESTAMP), in UTC.
function(sigpost_format_epoch epoch format out)
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: lend it ours.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP text "${format}" UTC)
  if(DEFINED saved)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Reads NEWS.md: sets <prefix>_VERSIONS and <prefix>_DATES (newest first) and
# <prefix>_ENTRIES_<version>, a list of the entries of that release, each one
# line of words, markup quotes dropped and semicolons (list separators to CMake)
# written as SIGPOST_NEWS_SEMICOLON.
string(ASCII 1 SIGPOST_NEWS_SEMICOLON)
function(sigpost_read_news file prefix)
  file(READ "${file}" content)
  string(REPLACE ";" "${SIGPOST_NEWS_SEMICOLON}" content "${content}")
  string(REPLACE "`" "" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(versions)
  set(dates)
  set(version)
  set(entry)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9-]+)\\)$")
      if(NOT "${entry}" STREQUAL "")
        list(APPEND entries_${version} "${entry}")
      endif()
      set(version ${CMAKE_MATCH_1})
      set(entry)
      list(APPEND versions ${version})
      list(APPEND dates ${CMAKE_MATCH_2})
      set(entries_${version})
    elseif(version AND line MATCHES "^- (.*)$")
      if(NOT "${entry}" STREQUAL "")
        list(APPEND entries_${version} "${entry}")
      endif()
      set(entry "${CMAKE_MATCH_1}")
    elseif(version AND NOT "${entry}" STREQUAL "" AND line MATCHES "^  +(.*)$")
      string(APPEND entry " ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^## ")
      message(FATAL_ERROR "${file}: a release heading must read '## <version> (<YYYY-MM-DD>)': ${line}")
    endif()
  endforeach()
  if(NOT "${entry}" STREQUAL "")
    list(APPEND entries_${version} "${entry}")
  endif()
  if(NOT versions)
    message(FATAL_ERROR "${file} names no release")
  endif()
  foreach(version IN LISTS versions)
    set(${prefix}_ENTRIES_${version} "${entries_${version}}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_VERSIONS "${versions}" PARENT_SCOPE)
  set(${prefix}_DATES "${dates}" PARENT_SCOPE)
endfunction()

# The time written wherever the build writes a date, so that the same sources
# give the same bytes: SOURCE_DATE_EPOCH when set, else the time of the last
# commit, else the day of the newest release in NEWS.md.
function(sigpost_source_date_epoch source_dir out)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # Configure again when NEWS.md changes or a commit is made.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source_dir}/NEWS.md")
  endif()
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '$ENV{SOURCE_DATE_EPOCH}'")
    endif()
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_program(SIGPOST_GIT git)
  if(SIGPOST_GIT AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND ${SIGPOST_GIT} log -1 --format=%ct
                    WORKING_DIRECTORY "${source_dir}"
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      execute_process(COMMAND ${SIGPOST_GIT} rev-parse --path-format=absolute --git-path logs/HEAD
                      WORKING_DIRECTORY "${source_dir}"
                      OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT CMAKE_SCRIPT_MODE_FILE AND head_log AND EXISTS "${head_log}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
      endif()
      set(${out} ${epoch} PARENT_SCOPE)
      return()
    endif()
  endif()
  sigpost_read_news("${source_dir}/NEWS.md" news)
  list(GET news_DATES 0 date)
  sigpost_days_of_date(${date} days)
  math(EXPR epoch "${days} * 86400")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

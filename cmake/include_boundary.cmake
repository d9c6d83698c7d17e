# Checks the boundary of the programs on the library: the exporter and the example
# include no header of the library but the public echoround/echoround.h (the exporter's
# base/mutex.h also the library's header-only lock wrapper and its annotations); the tool's
# front end and main.cc also the two internal headers it is built with (the address
# rules and the system error texts; see CONTRIBUTING.md, Layout). Tests, benchmarks and fuzz
# targets, which exercise the insides, are not checked.
# Within the exporter it checks the order of its folders (exporter/folders.cmake): a
# file includes the exporter's headers of its own folder and of lower ones only, and no
# source but main.cc lies at the top of exporter/ or in a folder outside the order.
# Run as: cmake -DSOURCE_DIR=<tree> -P include_boundary.cmake
cmake_minimum_required(VERSION 3.25)
set(public echoround/echoround.h)
set(tool ${public} echoround/address.h echoround/platform/sys_error.h)
set(lock ${public} echoround/platform/mutex.h echoround/platform/thread_annotations.h)
include(${CMAKE_CURRENT_LIST_DIR}/../exporter/folders.cmake)

set(faults "")
# The headers under |root|/ that |file| includes, into |out|.
function(includes_of file root out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${root}/")
  set(headers "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.*[\"<](${root}/[^\">]*)[\">].*$" "\\1" header "${line}")
    list(APPEND headers ${header})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# The files of the patterns (ARGN) but |except| and the tests include only |allowed|
# headers of the library.
function(check_includes allowed except)
  foreach(pattern IN LISTS ARGN)
    # A file at the top of the tree (main.cc) is looked for there alone: a recursive
    # search would read the build folders, where tests write trees of their own.
    if(pattern MATCHES "/")
      file(GLOB_RECURSE files ${SOURCE_DIR}/${pattern})
    else()
      file(GLOB files ${SOURCE_DIR}/${pattern})
    endif()
    foreach(file IN LISTS files)
      file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
      if(name IN_LIST except OR name MATCHES "^exporter/tests/")
        continue()
      endif()
      includes_of(${file} echoround headers)
      foreach(header IN LISTS headers)
        if(NOT header IN_LIST allowed)
          list(APPEND faults "${name} includes ${header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# The exporter's includes of exporter/|file|, whose folder is at |level| of the order:
# each of a folder at or below it.
function(check_exporter_includes file level)
  includes_of(${SOURCE_DIR}/exporter/${file} exporter headers)
  foreach(header IN LISTS headers)
    set(at -1)
    if(header MATCHES "^exporter/([^/]+)/[^/]+$")
      list(FIND ECHOROUND_EXPORTER_FOLDERS "${CMAKE_MATCH_1}" at)
    endif()
    if(at LESS 0)
      list(APPEND faults "exporter/${file} includes ${header}, which lies in no folder of the order")
    elseif(at GREATER level)
      list(APPEND faults "exporter/${file} includes ${header}, of a folder above its own")
    endif()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# The exporter's sources outside its tests, each against the folder order.
function(check_exporter_order)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/exporter ${SOURCE_DIR}/exporter/*.cc
       ${SOURCE_DIR}/exporter/*.h)
  list(LENGTH ECHOROUND_EXPORTER_FOLDERS top)
  foreach(file IN LISTS files)
    if(file MATCHES "^tests/")
      continue()
    endif()
    if(file STREQUAL "main.cc")
      set(level ${top})
    elseif(file MATCHES "^([^/]+)/[^/]+$")
      list(FIND ECHOROUND_EXPORTER_FOLDERS "${CMAKE_MATCH_1}" level)
      if(level LESS 0)
        list(APPEND faults "exporter/${file} lies in a folder outside the order of exporter/folders.cmake")
        continue()
      endif()
    else()
      list(APPEND faults "exporter/${file} lies outside the folders of exporter/folders.cmake")
      continue()
    endif()
    check_exporter_includes(${file} ${level})
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

check_includes("${lock}" "" exporter/base/mutex.h)
check_includes("${public}" exporter/base/mutex.h exporter/*.cc exporter/*.h examples/*.cc
               examples/*.h)
check_includes("${tool}" "" frontend/*.cc frontend/*.h frontend/*.inc main.cc)
check_exporter_order()
# The Python binding is a program on the public header too.
check_includes("${public}" "" python/*.cc python/*.h)

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "an include outside what the file may use:\n  ${text}")
endif()

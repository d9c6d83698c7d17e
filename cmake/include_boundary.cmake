# Checks the boundary of the programs on the library: the exporter and the example
# include no header of the library but the public echoround/echoround.h; the tool's
# front end and main.cc also the two internal headers it is built with (the address
# rules and the system error texts; see CONTRIBUTING.md, Layout). Tests, benchmarks and fuzz
# targets, which exercise the insides, are not checked.
# Run as: cmake -DSOURCE_DIR=<tree> -P include_boundary.cmake
cmake_minimum_required(VERSION 3.25)
set(public echoround/echoround.h)
set(tool ${public} echoround/address.h echoround/platform/sys_error.h)

set(faults "")
function(check_includes allowed)
  foreach(pattern IN LISTS ARGN)
    file(GLOB_RECURSE files ${SOURCE_DIR}/${pattern})
    foreach(file IN LISTS files)
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]echoround/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^.*[\"<](echoround/[^\">]*)[\">].*$" "\\1" header "${line}")
        if(NOT header IN_LIST allowed)
          file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
          list(APPEND faults "${name} includes ${header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

check_includes("${public}" exporter/*.cc exporter/*.h examples/*.cc examples/*.h)
check_includes("${tool}" frontend/*.cc frontend/*.h frontend/*.inc main.cc)

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "a library header outside what the program may use:\n  ${text}")
endif()

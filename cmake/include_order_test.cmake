# The test of the exporter's include order: include_boundary.cmake run on small trees,
# each with one planted fault, must fail and name it; the same tree without the fault
# must pass. Run as: cmake -DWORK=<scratch folder> -P include_order_test.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/include_boundary.cmake)

# A tree that keeps the order: a lower folder, the same folder, main.cc above all.
function(write_clean_tree root)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/exporter/base/text.h "#pragma once\n")
  file(WRITE ${root}/exporter/base/logfmt.h "#include \"exporter/base/text.h\"\n")
  file(WRITE ${root}/exporter/config/config.h "#include \"exporter/base/text.h\"\n")
  file(WRITE ${root}/exporter/site/pages.cc "#include \"exporter/config/config.h\"\n")
  file(WRITE ${root}/exporter/main.cc "#include \"exporter/site/pages.h\"\n")
  file(WRITE ${root}/exporter/tests/pages_test.cc "#include \"exporter/site/pages.h\"\n")
endfunction()

function(run_check root result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

set(root ${WORK}/tree)
write_clean_tree(${root})
run_check(${root} rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a tree in order was refused:\n${out}")
endif()

# Each case: the file planted, its text, what the refusal says.
set(cases
  "exporter/base/planted.h|#include \"exporter/site/pages.h\"|exporter/base/planted.h includes exporter/site/pages.h, of a folder above its own"
  "exporter/config/planted.cc|  #  include <exporter/groups/exporter.h>|exporter/config/planted.cc includes exporter/groups/exporter.h, of a folder above its own"
  "exporter/state/planted.h|#include \"exporter/text.h\"|exporter/state/planted.h includes exporter/text.h, which lies in no folder of the order"
  "exporter/planted.cc|#include \"exporter/base/text.h\"|exporter/planted.cc lies outside the folders"
  "exporter/extra/planted.h|#pragma once|exporter/extra/planted.h lies in a folder outside the order")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 text)
  list(GET parts 2 want)
  write_clean_tree(${root})
  file(WRITE ${root}/${file} "${text}\n")
  run_check(${root} rc out)
  string(FIND "${out}" "${want}" at)
  if(rc EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "planted ${file} (${text}): want a refusal naming \"${want}\", got (${rc}):\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})

# Writes OUT (exporter/scrape/revision.h in the build folder) with the source tree's git
# revision, "unknown" outside a git tree; rewrites it only when the revision changed, so
# that an unchanged tree rebuilds nothing.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
set(text "// Generated at build time: the git revision of the sources.\n#pragma once\ninline constexpr const char* kExporterRevision = \"${revision}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()

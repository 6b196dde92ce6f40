# Writes the header that names the source revision the program is built from
# (git rev-parse HEAD, "unknown" outside a git checkout). Run at every build; the
# header is rewritten only when the revision changed, so nothing rebuilds otherwise.
#   cmake -DSOURCE_DIR=<repo> -DOUTPUT=<header> [-DGIT=<git>] -P revision.cmake
if(NOT GIT)
  set(GIT git)
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                OUTPUT_VARIABLE revision RESULT_VARIABLE result
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "unknown")
endif()
set(content "// The source revision this program was built from (generated at build time).
#pragma once

namespace agent::http {
inline constexpr const char* kSourceRevision = \"${revision}\";
}  // namespace agent::http
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()

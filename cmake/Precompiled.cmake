# Precompiled headers: the standard, fmt, nlohmann and abseil headers that most sources include are
# parsed once for all the libraries of src/ and once (with GoogleTest) for all the test programs,
# instead of once per source file.
option(AGENT_PCH "Precompile the headers most sources include" ON)

set(AGENT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <absl/status/statusor.h>)

# The header is compiled by a target of its own that has only the definitions every user has: GCC
# refuses a header compiled with a macro (such as ZooKeeper's THREADED) that the user lacks.
function(agent_pch_owner kind)
  set(owner agent_pch_${kind})
  file(WRITE ${CMAKE_BINARY_DIR}/${owner}.cpp "// compiles the precompiled header only\n")
  add_library(${owner} OBJECT ${CMAKE_BINARY_DIR}/${owner}.cpp)
  target_link_libraries(${owner} PRIVATE fmt::fmt nlohmann_json::nlohmann_json grpc_stack)
  set(headers ${AGENT_PCH_HEADERS})
  if(kind STREQUAL "test")
    target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${owner} PRIVATE ${headers})
endfunction()

# agent_precompiled_headers(<target> <library|test>)
function(agent_precompiled_headers target kind)
  if(NOT AGENT_PCH)
    return()
  endif()
  if(NOT TARGET agent_pch_${kind})
    agent_pch_owner(${kind})
  endif()
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json grpc_stack)
  target_precompile_headers(${target} REUSE_FROM agent_pch_${kind})
endfunction()

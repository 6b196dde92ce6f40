# agent_library(<name> SOURCES ... DEPS ...)
#   One library per folder of src/, named agent_<name>; headers are included as "<folder>/<file>.h".
function(agent_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(agent_${name} STATIC ${ARG_SOURCES})
  target_include_directories(agent_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(agent_${name} PUBLIC ${ARG_DEPS})
  agent_precompiled_headers(agent_${name} library)
endfunction()

# agent_test(<name> LABEL <label> SOURCES ... DEPS ... [TIMEOUT seconds])
#   One GoogleTest executable per folder of tests/, each case registered with ctest and
#   carrying the folder's label:
#     unit         no real time, no host files, no network: ctest -L unit is the quick loop
#     integration  real ZooKeeper, gRPC, HTTP or child processes
#     e2e          the built agent and agent-sink, end to end
#     fault        the built agent under outages, hostile input and abuse
#     host         readings compared with this machine's own files and commands
#   (fuzz and soak label the runs of fuzz/FuzzRuns.cmake.)
set(AGENT_TEST_LABELS unit integration e2e fault host)
option(AGENT_UNITY_TESTS "Compile the files of each test program in batches of eight" ON)
function(agent_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL IN_LIST AGENT_TEST_LABELS)
    message(FATAL_ERROR "agent_test(${name}): LABEL must be one of ${AGENT_TEST_LABELS}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock test_support_main)
  target_compile_definitions(${name}_test PRIVATE
    AGENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    AGENT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    AGENT_BINARY="${CMAKE_BINARY_DIR}/bin/agent")
  # Eight test files compile as one: a test program's files share most of what they include and
  # instantiate, and a fresh build takes about half the time on them. A file's helpers therefore
  # keep names of their own, even in an anonymous namespace.
  set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                                UNITY_BUILD ${AGENT_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
  agent_precompiled_headers(${name}_test test)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES NO_PRETTY_TYPES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABEL})
endfunction()

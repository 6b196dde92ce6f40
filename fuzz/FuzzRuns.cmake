# The fuzz targets and the short soak in the test command: this source tree is configured again with
# clang in <build>/fuzz-clang (AGENT_FUZZ_BUILD_DIR) and only the fuzz targets are
# built there. The product's build does not wait for that tree: the test `fuzz_build` builds it
# (alone, so that no timed test shares the two cores with it), and every fuzz run and the soak
# need it; `cmake --build <build> --target agent_fuzzers` builds it by hand.
# ctest runs each target once over fuzz/regressions/<target>/, then for a fixed number of inputs
# from its seeds (fuzz/corpus/<target>/), see RunFuzzer.cmake. New inputs go to <build>/fuzz-work/<target>/corpus,
# crash inputs to <build>/fuzz-work/<target>/artifacts.
# Without clang or libFuzzer one skipped test says so.
include(ExternalProject)

# A fuzz run is bounded by a number of inputs, not by time: a fast and a slow machine try the same
# inputs and reach the same verdict. A target of common speed tries AGENT_FUZZ_RUN_COUNT inputs; the
# slower ones below try a share of it, in percent, so that each takes 3 to 10 s on the 2-core build
# machine (fuzz/README.md); -DAGENT_FUZZ_RUN_COUNT_<target>=N sets one target's count outright.
set(AGENT_FUZZ_RUN_COUNT 60000 CACHE STRING "Inputs a fuzz target of common speed tries under ctest (libFuzzer -runs)")
set(slow_targets_percent
    config_fuzz=20 decode_diff_fuzz=30 host_files_fuzz=30 klog_line_fuzz=24 resend_line_fuzz=12 http_request_fuzz=2)
# A fixed seed keeps the test command's result the same from run to run; 0 explores anew each time.
set(AGENT_FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the fuzz runs under ctest (0: a new one each run)")
set(AGENT_FUZZ_JOBS 2 CACHE STRING "Parallel jobs of the clang build of the fuzz targets")
set(AGENT_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz-clang CACHE PATH
    "Build directory of the clang fuzz build (several build trees may share one)")

find_program(AGENT_FUZZ_CXX NAMES clang++ clang++-14)
find_program(AGENT_FUZZ_CC NAMES clang clang-14)
set(missing "")
if(NOT AGENT_FUZZ_CXX OR NOT AGENT_FUZZ_CC)
  set(missing "clang not found")
else()
  execute_process(COMMAND ${AGENT_FUZZ_CXX} --print-runtime-dir
                  OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT EXISTS "${runtime_dir}/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
    set(missing "libFuzzer (libclang_rt.fuzzer) not found next to ${AGENT_FUZZ_CXX}")
  endif()
endif()

if(missing)
  message(STATUS "Fuzz targets skipped: ${missing}")
  add_test(NAME fuzz_skipped COMMAND sh -c "echo 'fuzz targets skipped: ${missing}'; exit 77")
  set_tests_properties(fuzz_skipped PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

set(fuzz_build ${AGENT_FUZZ_BUILD_DIR})
ExternalProject_Add(agent_fuzzers
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${fuzz_build}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${AGENT_FUZZ_CXX} -DCMAKE_C_COMPILER=${AGENT_FUZZ_CC} -DAGENT_FUZZ=ON -DAGENT_PCH=OFF
             -DAGENT_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Fuzz
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
             -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
  # The agent itself too: the soak below runs it with the same sanitizers.
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_build} --target fuzzers agent --parallel ${AGENT_FUZZ_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON)

add_test(NAME fuzz_build COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target agent_fuzzers)
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz_tree RUN_SERIAL ON TIMEOUT 5400 LABELS fuzz)

# ASLR off in the fuzz runs where the system allows it: the hash seeds of Abseil's tables and the
# pointers that code compares then stay the same from run to run, and with them the coverage.
find_program(AGENT_FUZZ_SETARCH setarch)
set(setarch "")
if(AGENT_FUZZ_SETARCH)
  execute_process(COMMAND ${AGENT_FUZZ_SETARCH} -R true RESULT_VARIABLE setarch_result OUTPUT_QUIET ERROR_QUIET)
  if(setarch_result EQUAL 0)
    set(setarch ${AGENT_FUZZ_SETARCH})
  endif()
endif()

foreach(target IN LISTS AGENT_FUZZ_TARGETS)
  set(runs ${AGENT_FUZZ_RUN_COUNT})
  foreach(entry IN LISTS slow_targets_percent)
    if(entry MATCHES "^${target}=([0-9]+)$")
      math(EXPR runs "${AGENT_FUZZ_RUN_COUNT} * ${CMAKE_MATCH_1} / 100")
    endif()
  endforeach()
  if(DEFINED AGENT_FUZZ_RUN_COUNT_${target})
    set(runs ${AGENT_FUZZ_RUN_COUNT_${target}})
  endif()
  add_test(NAME fuzz_${target}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzz_build}/fuzz/${target}
                   -DSEEDS=${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target}
                   -DREGRESSIONS=${CMAKE_CURRENT_SOURCE_DIR}/regressions/${target}
                   -DWORK=${CMAKE_BINARY_DIR}/fuzz-work/${target} -DRUNS=${runs}
                   -DSEED=${AGENT_FUZZ_SEED} -DSETARCH=${setarch}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/RunFuzzer.cmake)
  # No time limit decides the verdict: a run takes seconds here, and this time-out only ends a target
  # that hangs (a time-out counts as a failure on any machine).
  set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 1800 LABELS fuzz FIXTURES_REQUIRED fuzz_tree)
endforeach()

# A short soak of the sanitized agent (scripts/soak; an hour is the documented long run).
set(AGENT_SOAK_SECONDS 150 CACHE STRING "Seconds the soak under ctest runs the sanitized agent")
add_test(NAME soak_sanitized_agent
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/soak -d ${AGENT_SOAK_SECONDS} -a ${fuzz_build}/bin/agent
                 -B ${CMAKE_BINARY_DIR})
math(EXPR soak_limit "${AGENT_SOAK_SECONDS} + 240")
set_tests_properties(soak_sanitized_agent PROPERTIES TIMEOUT ${soak_limit} LABELS soak FIXTURES_REQUIRED fuzz_tree)

# Runs one fuzz target: first once over each file of REGRESSIONS (inputs that once
# failed or that stress a limit, too large to be good seeds), then for SECONDS on
# its seeds, from random seed SEED (the same inputs in the same order on every run;
# 0: a new seed each run). Fails on any finding (crash, sanitizer report, leak, slow input).
#   cmake -DFUZZER=... -DSEEDS=... -DREGRESSIONS=... -DWORK=... -DSECONDS=... -DSEED=... -P RunFuzzer.cmake
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "fuzz target not built: ${FUZZER}")
endif()
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
set(options -timeout=25 -artifact_prefix=${WORK}/artifacts/)

file(GLOB regressions ${REGRESSIONS}/*)
if(regressions)
  execute_process(COMMAND ${FUZZER} ${options} ${regressions} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} fails on a regression input of ${REGRESSIONS} (exit ${result})")
  endif()
endif()

execute_process(COMMAND ${FUZZER} ${options} -seed=${SEED} -max_total_time=${SECONDS} -print_final_stats=1 ${WORK}/corpus
                        ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input is in ${WORK}/artifacts/")
endif()

# Runs one fuzz target: first once over each file of REGRESSIONS (inputs that once
# failed or that stress a limit, too large to be good seeds), then RUNS inputs from
# its seeds (libFuzzer -runs; the seeds count as inputs too) from random seed SEED
# (0: a new seed each run). Fails on any finding (crash, sanitizer report, leak, slow input).
#   cmake -DFUZZER=... -DSEEDS=... -DREGRESSIONS=... -DWORK=... -DRUNS=... -DSEED=... [-DSETARCH=...] -P RunFuzzer.cmake
#
# The same inputs on every machine, fast or slow: a count instead of a time, one
# process (no -jobs, no -fork), a corpus that starts from the seeds alone (the inputs
# kept by the last run are removed first), no periodic re-reading of the corpus
# (-reload=0) and, with SETARCH (setarch), no address-space randomisation. A target
# that starts threads of its own may still take other paths from run to run.
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "fuzz target not built: ${FUZZER}")
endif()
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
set(options -timeout=25 -artifact_prefix=${WORK}/artifacts/)
set(launcher "")
if(SETARCH)
  set(launcher ${SETARCH} -R)
endif()

file(GLOB regressions ${REGRESSIONS}/*)
if(regressions)
  execute_process(COMMAND ${launcher} ${FUZZER} ${options} ${regressions} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} fails on a regression input of ${REGRESSIONS} (exit ${result})")
  endif()
endif()

execute_process(COMMAND ${launcher} ${FUZZER} ${options} -seed=${SEED} -runs=${RUNS} -reload=0 -print_final_stats=1
                        ${WORK}/corpus ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input is in ${WORK}/artifacts/")
endif()

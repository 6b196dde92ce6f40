# Runs one fuzz target: first once over each file of REGRESSIONS (inputs that once
# failed or that stress a limit, too large to be good seeds), then RUNS inputs from
# its seeds (libFuzzer -runs; the seeds count as inputs too) from random seed SEED
# (0: a new seed each run). Fails on any finding (crash, sanitizer report, leak, slow input).
#   cmake -DFUZZER=... -DSEEDS=... -DREGRESSIONS=... -DWORK=... -DRUNS=... -DSEED=... [-DSETARCH=...] -P RunFuzzer.cmake
#
# The same inputs on every machine, fast or slow, wherever the tree lies: a count
# instead of a time; one process (no -jobs, no -fork); a corpus that starts from the
# seeds alone (the inputs kept by the last run are removed first); no periodic
# re-reading of the corpus (-reload=0); with SETARCH (setarch), no address-space
# randomisation; and the fuzzer started in WORK under fixed names with a fixed
# environment, since the command line and the environment lie at the top of the
# stack: their length moves every stack address, and libFuzzer turns compared
# values, addresses included, into mutations. A target that starts threads of its
# own may still take other paths from run to run.
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "fuzz target not built: ${FUZZER}")
endif()
file(REMOVE_RECURSE ${WORK}/corpus ${WORK}/seeds ${WORK}/fuzzer)
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
file(COPY ${SEEDS}/ DESTINATION ${WORK}/seeds)
file(CREATE_LINK ${FUZZER} ${WORK}/fuzzer SYMBOLIC)

# A fixed environment; what a user sets on purpose for the sanitizers or the temp directory stays.
find_program(env_program env REQUIRED)
set(launcher ${env_program} -i PATH=/usr/local/bin:/usr/bin:/bin)
foreach(name TMPDIR ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS)
  if(DEFINED ENV{${name}})
    list(APPEND launcher "${name}=$ENV{${name}}")
  endif()
endforeach()
if(SETARCH)
  list(APPEND launcher ${SETARCH} -R)
endif()
set(options -timeout=25 -artifact_prefix=artifacts/)

file(GLOB regressions ${REGRESSIONS}/*)
if(regressions)
  execute_process(COMMAND ${launcher} ./fuzzer ${options} ${regressions} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} fails on a regression input of ${REGRESSIONS} (exit ${result})")
  endif()
endif()

execute_process(COMMAND ${launcher} ./fuzzer ${options} -seed=${SEED} -runs=${RUNS} -reload=0 -print_final_stats=1
                        corpus seeds
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input is in ${WORK}/artifacts/")
endif()

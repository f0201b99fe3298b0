# Runs a fuzz target for a fixed number of executions from its seed corpus:
#   cmake -DFUZZER=<program> -DSEEDS=<folder> -DWORK=<folder> -DRUNS=<n> -P run_fuzzer.cmake
# WORK is emptied first: libFuzzer adds the inputs it finds there (and crash inputs
# under WORK/artifacts), so the seed folder in the source tree is never written and
# every run starts from the same corpus.
foreach(required FUZZER SEEDS WORK RUNS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${required}=...")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=65536 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input that broke it is in ${WORK}/artifacts")
endif()

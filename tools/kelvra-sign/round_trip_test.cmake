# The tool's commands together: a new pair signs a file, the signature checks, and a changed file does not.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/release.run "payload")

function(run expected)
  execute_process(COMMAND ${TOOL} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected)
    message(FATAL_ERROR "kelvra-sign ${ARGN}: exit ${rc}, expected ${expected}\n${out}${err}")
  endif()
endfunction()

run(0 generate ${WORK}/key.pub ${WORK}/key.sec)
run(2 generate ${WORK}/other.pub ${WORK}/key.sec)
run(0 sign ${WORK}/key.sec ${WORK}/release.run "version:0.3.1 file:release.run")
run(0 verify ${WORK}/key.pub ${WORK}/release.run)
file(APPEND ${WORK}/release.run "!")
run(1 verify ${WORK}/key.pub ${WORK}/release.run)
file(REMOVE_RECURSE ${WORK})

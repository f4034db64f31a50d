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

# The secret key is the owner's alone, whatever the umask.
execute_process(COMMAND sh -c "umask 000 && \"$0\" generate \"$1\" \"$2\" >/dev/null && stat -c %a \"$2\""
                        ${TOOL} ${WORK}/open.pub ${WORK}/open.sec
                RESULT_VARIABLE rc OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT mode STREQUAL "600")
  message(FATAL_ERROR "the secret key's mode is ${mode} (exit ${rc}), expected 600")
endif()

# A key made by the stock minisign tool without a password signs, and the tool accepts the signature.
if(MINISIGN)
  execute_process(COMMAND ${MINISIGN} -G -W -p ${WORK}/stock.pub -s ${WORK}/stock.key
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign -G -W failed: exit ${rc}")
  endif()
  file(WRITE ${WORK}/stock.run "payload")
  run(0 sign ${WORK}/stock.key ${WORK}/stock.run "version:0.3.1 file:stock.run")
  execute_process(COMMAND ${MINISIGN} -V -m ${WORK}/stock.run -p ${WORK}/stock.pub
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Trusted comment: version:0.3.1 file:stock.run")
    message(FATAL_ERROR "minisign -V refused kelvra-sign's signature: exit ${rc}\n${out}${err}")
  endif()
  run(0 verify ${WORK}/stock.pub ${WORK}/stock.run)
else()
  message(STATUS "minisign is not installed: the stock key case is left out (scripts/setup installs it)")
endif()
file(REMOVE_RECURSE ${WORK})

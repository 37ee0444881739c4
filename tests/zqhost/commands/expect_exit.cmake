# Runs one command and checks its exit code and that its output (stdout and stderr together)
# matches a regular expression:
#   cmake -DCOMMAND=a|b|c -DEXIT_CODE=N -DMATCHES=REGEX [-DLINES=N] -P expect_exit.cmake
# COMMAND's words are separated by "|". With LINES, stderr must have exactly that many lines.
string(REPLACE "|" ";" words "${COMMAND}")
execute_process(COMMAND ${words} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT "${code}" STREQUAL "${EXIT_CODE}")
  message(FATAL_ERROR "exit code ${code}, expected ${EXIT_CODE}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT "${out}${err}" MATCHES "${MATCHES}")
  message(FATAL_ERROR "output does not match '${MATCHES}'\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED LINES)
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines count)
  if(NOT count EQUAL LINES)
    message(FATAL_ERROR "stderr has ${count} lines, expected ${LINES}:\n${err}")
  endif()
endif()

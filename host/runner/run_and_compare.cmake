# Runs the runner on a patch and compares its stdout with an expected file.
#   cmake -DRUNNER=... -DPATCH=... -DEXPECTED=... -P run_and_compare.cmake
execute_process(COMMAND ${RUNNER} ${PATCH} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "runner exited with ${rc}: ${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${out}")
endif()

# Runs a patch with the runner and has it save the patch (--save), then reopens the saved patch with
# its timed messages replaced by "play" and compares what it prints with the expected file: the
# tracks come back from the data saved with the box.
#   cmake -DRUNNER=... -DPATCH=... -DEXPECTED=... -DWORK=<folder> -P embed_save_and_reopen.cmake
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${RUNNER} --save ${WORK}/saved.patch ${PATCH} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "runner exited with ${rc}: ${err}")
endif()
file(READ ${WORK}/saved.patch text)
string(REGEX REPLACE "\nat [^\n]*" "" text "${text}")
if(NOT text MATCHES "data r tracks")
  message(FATAL_ERROR "the saved patch holds no tracks:\n${text}")
endif()
string(APPEND text "\nat 10 r play 1;\nat 400 r stop;\n")
file(WRITE ${WORK}/reopen.patch "${text}")
execute_process(COMMAND ${RUNNER} ${WORK}/reopen.patch OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "runner exited with ${rc}: ${err}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${out}")
endif()

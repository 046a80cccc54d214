# Runs the runner and checks its exit status and output.
#   cmake -DRUNNER=... "-DARGS=a|b|c" -DSTATUS=1 [-DSTDOUT=regex] [-DSTDERR=regex] [-DNOT_STDOUT=regex]
#         [-DWORKDIR=folder] -P expect.cmake
string(REPLACE "|" ";" ARGS "${ARGS}")
if(NOT WORKDIR)
  set(WORKDIR .)
endif()
execute_process(COMMAND ${RUNNER} ${ARGS} WORKING_DIRECTORY ${WORKDIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL STATUS)
  message(FATAL_ERROR "exit status ${rc}, expected ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  message(FATAL_ERROR "stdout does not match ${STDOUT}:\n${out}")
endif()
if(DEFINED NOT_STDOUT AND out MATCHES "${NOT_STDOUT}")
  message(FATAL_ERROR "stdout matches ${NOT_STDOUT}:\n${out}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "stderr does not match ${STDERR}:\n${err}")
endif()

# Renders a patch twice with the runner, a second apart, and checks that the two audio files and
# the two printed outputs are identical.
#   cmake -DRUNNER=<patchrun> -DPATCH=<file> -DOUT=<path prefix> -P render_twice.cmake
foreach(k 1 2)
  if(k EQUAL 2)
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)  # a time stamp in the file would now differ
  endif()
  file(REMOVE ${OUT}.${k}.wav)
  execute_process(COMMAND ${RUNNER} ${PATCH} -o ${OUT}.${k}.wav
                  OUTPUT_VARIABLE printed_${k} ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "render ${k} exited with ${rc}: ${err}")
  endif()
endforeach()
file(SIZE ${OUT}.1.wav size)
if(size LESS 1000)
  message(FATAL_ERROR "${OUT}.1.wav holds only ${size} bytes")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}.1.wav ${OUT}.2.wav RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the two renders of ${PATCH} differ (${OUT}.1.wav, ${OUT}.2.wav)")
endif()
if(NOT printed_1 STREQUAL printed_2)
  message(FATAL_ERROR "the two renders printed differently:\n${printed_1}\n---\n${printed_2}")
endif()

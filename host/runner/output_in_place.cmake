# The output file written over a file that is already there: the result is byte for byte what a
# render to a new file gives, whatever was there before (a longer render, bytes that are no sound
# file); a render whose output is its own input is refused and leaves the input as it was; and an
# output that cannot be opened (no sound file library: BROKEN_LIBS holds an unloadable copy) leaves
# no empty file behind.
#   cmake -DRUNNER=<patchrun> -DPATCH=<in~ to out~ patch> -DINPUT=<wav> -DOUT=<folder>
#         -DBROKEN_LIBS=<folder> -P output_in_place.cmake
file(MAKE_DIRECTORY ${OUT})
function(render wav ms)
  execute_process(COMMAND ${RUNNER} -i ${INPUT} -d ${ms} -o ${wav} ${PATCH}
                  OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the render to ${wav} exited with ${rc}: ${err}")
  endif()
endfunction()
function(expect_same a b what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    file(SIZE ${a} size_a)
    file(SIZE ${b} size_b)
    message(FATAL_ERROR "${what}: ${a} (${size_a} bytes) differs from ${b} (${size_b} bytes)")
  endif()
endfunction()

file(REMOVE ${OUT}/fresh.wav ${OUT}/over.wav)
render(${OUT}/fresh.wav 500)
file(SIZE ${OUT}/fresh.wav fresh_size)
if(fresh_size LESS 1000)
  message(FATAL_ERROR "${OUT}/fresh.wav holds only ${fresh_size} bytes")
endif()

# Over a render four times as long, then over the same length again.
render(${OUT}/over.wav 2000)
render(${OUT}/over.wav 500)
expect_same(${OUT}/fresh.wav ${OUT}/over.wav "written over a longer render")
render(${OUT}/over.wav 500)
expect_same(${OUT}/fresh.wav ${OUT}/over.wav "written over the same render")

# Over text that is no sound file, longer than the render.
string(REPEAT "not a sound file\n" 20000 junk)
file(WRITE ${OUT}/over.wav "${junk}")
render(${OUT}/over.wav 500)
expect_same(${OUT}/fresh.wav ${OUT}/over.wav "written over a text file")

# The input as the output: refused, the file untouched.
file(COPY_FILE ${INPUT} ${OUT}/own.wav)
execute_process(COMMAND ${RUNNER} -i ${OUT}/own.wav -d 500 -o ${OUT}/own.wav ${PATCH}
                OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc EQUAL 0 OR NOT err MATCHES "patchrun: the output file [^\n]*own\\.wav is the input file")
  message(FATAL_ERROR "a render onto its own input: status ${rc}, said: ${err}")
endif()
expect_same(${INPUT} ${OUT}/own.wav "the input after a render onto itself")

# No sound file library: the render fails and makes no file.
file(REMOVE ${OUT}/never.wav)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${BROKEN_LIBS}
                        ${RUNNER} -d 500 -o ${OUT}/never.wav ${PATCH}
                OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc EQUAL 0 OR NOT err MATCHES "patchrun: cannot write [^\n]*never\\.wav")
  message(FATAL_ERROR "a render without the sound file library: status ${rc}, said: ${err}")
endif()
if(EXISTS ${OUT}/never.wav)
  message(FATAL_ERROR "a render that could not open its output left ${OUT}/never.wav behind")
endif()

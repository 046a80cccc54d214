# Renders every bundled example and the render fixtures with the runner and compares a hash of each
# file's samples (the data chunk, so that the header's form does not matter) with the hash recorded
# for it. A change in any output sample fails.
#   cmake -DRUNNER=<patchrun> -DSOURCE=<repository root> -DOUT=<folder> [-DPRINT=1] -P render_hashes.cmake
# PRINT=1 prints the hashes instead of comparing them (to record them when an output is meant to change).
set(in ${SOURCE}/examples/sounds/tones.wav)
set(fix ${SOURCE}/host/tests/audio/renders)
set(inner "-p|${SOURCE}/host/tests/audio/fixtures")
# name!expected SHA-256 of the data chunk!runner arguments (separated by |)
# The renders with -i follow the input file's rate (11025 Hz, or resampled to -r 48000), so their
# hashes are those of renders at the file's own rate.
set(cases
  "tone!ef1a5cc6d500e812a03c8c6854773b3e62c03dbbf4d7b26ae8f822ea630d20ab!examples/tone.patch"
  "messages!2ad1101f6197c77e2e14e62d8a6437f379cc2c22085afb6f925230cba3f8ce2b!examples/messages.patch"
  "utilities!2ad1101f6197c77e2e14e62d8a6437f379cc2c22085afb6f925230cba3f8ce2b!examples/utilities.patch"
  "player_loop!b37163ea311823dadf70033cf7c910543bf5b3017d41d2055536f75f6061c064!examples/player_loop.patch"
  "player_mc8!8b7f62bc01ddaaa3d8cba88967b0381bf21a98902025bf019631fdad6ce9a676!examples/player_mc8.patch"
  "player_scrub!55f4fcb7270ef7d7ffe0129641a2727e89ad0774e5ddf3d3263de2c04717f7f8!examples/player_scrub.patch"
  "wendra_shift!9a846def64f998a307e355cad24fb5d59eb99d0bd9e5aa6f563567507a04a498!examples/wendra/shift.patch|-r|48000|-i|${in}|-d|1500"
  "copy_v64!c5c3bccbba0fcaccb68c9d3076cf19652e2869db7582a7c1161410fa43232401!${fix}/copy.patch|-i|${in}|-d|1000"
  "copy_v37!2025cbaadd0f2863da36d8337cf455df1a65e21475a6e8bb8a65f6f1309fc587!${fix}/copy.patch|-i|${in}|-v|37|-d|1234"
  "copy_v4096!60cac82ee823622b3a8a04353ce6c62e22a87a001f0f71e8ed3ea549def776fb!${fix}/copy.patch|-i|${in}|-v|4096|-d|900"
  "fanin!18ecd0f5f88df89bd8e490a98c4a83b69ca743c5f4fec6cf2dc0857e871b4758!${fix}/fanin.patch|-i|${in}|-d|1000"
  "voices!690be10fd1c36283199dd37d41bc05611c8be8ac668f6cf0b0ed952caa27ec71!${fix}/voices.patch|-d|1500"
  "wrapper!65b9ecaf88679d809876afde7a3d3f65a0747720b4270c83209030b07045e15c!${fix}/wrapper.patch|${inner}|-i|${in}|-d|1000")
set(failed "")
foreach(c IN LISTS cases)
  string(REGEX MATCH "^([^!]*)!([^!]*)!(.*)$" m "${c}")
  set(name ${CMAKE_MATCH_1})
  set(want ${CMAKE_MATCH_2})
  string(REPLACE "|" ";" args "${CMAKE_MATCH_3}")
  set(wav ${OUT}/${name}.wav)
  file(REMOVE ${wav})
  execute_process(COMMAND ${RUNNER} ${args} -o ${wav} WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the runner exited with ${rc}: ${err}")
  endif()
  file(READ ${wav} hex HEX)
  string(FIND "${hex}" "64617461" at)  # "data"
  if(at LESS 0)
    message(FATAL_ERROR "${name}: ${wav} has no data chunk")
  endif()
  math(EXPR at "${at} + 16")  # past the chunk's name and size
  string(SUBSTRING "${hex}" ${at} -1 samples)
  string(LENGTH "${samples}" len)
  math(EXPR bytes "${len} / 2")
  string(SHA256 got "${samples}")
  if(PRINT)
    message("set(${name} ${got})  # ${bytes} bytes")
  elseif(NOT got STREQUAL want)
    list(APPEND failed "${name} (${bytes} bytes of samples: ${got}, recorded ${want})")
  endif()
endforeach()
if(failed)
  string(REPLACE ";" "\n  " failed "${failed}")
  message(FATAL_ERROR "renders whose samples changed:\n  ${failed}")
endif()

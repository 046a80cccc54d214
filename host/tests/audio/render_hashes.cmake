# Renders every bundled example and the render fixtures with the runner and compares a hash of each
# file's samples (the data chunk, so that the header's form does not matter) with the hash recorded
# for it. A change in any output sample fails.
#   cmake -DRUNNER=<patchrun> -DSOURCE=<repository root> -DOUT=<folder> [-DPRINT=1] -P render_hashes.cmake
# PRINT=1 prints the hashes instead of comparing them (to record them when an output is meant to change).
set(in ${SOURCE}/examples/sounds/tones.wav)
set(fix ${SOURCE}/host/tests/audio/renders)
set(inner "-p|${SOURCE}/host/tests/audio/fixtures")
# name!expected SHA-256 of the data chunk!runner arguments (separated by |)
set(cases
  "tone!ef1a5cc6d500e812a03c8c6854773b3e62c03dbbf4d7b26ae8f822ea630d20ab!examples/tone.patch"
  "messages!2ad1101f6197c77e2e14e62d8a6437f379cc2c22085afb6f925230cba3f8ce2b!examples/messages.patch"
  "utilities!2ad1101f6197c77e2e14e62d8a6437f379cc2c22085afb6f925230cba3f8ce2b!examples/utilities.patch"
  "player_loop!b37163ea311823dadf70033cf7c910543bf5b3017d41d2055536f75f6061c064!examples/player_loop.patch"
  "player_mc8!8b7f62bc01ddaaa3d8cba88967b0381bf21a98902025bf019631fdad6ce9a676!examples/player_mc8.patch"
  "player_scrub!55f4fcb7270ef7d7ffe0129641a2727e89ad0774e5ddf3d3263de2c04717f7f8!examples/player_scrub.patch"
  "wendra_shift!3fd505ce6713e8f14793a8b9dcd1f6375a90d7411680ab252a8945aa308df0e4!examples/wendra/shift.patch|-r|48000|-i|${in}|-d|1500"
  "copy_v64!984a0e5185061455c27888b3ea56bd53a797ed084869781123558bf90b5440ab!${fix}/copy.patch|-i|${in}|-d|1000"
  "copy_v37!e5d87ff932561f7dd77fe733e1e1cd10f714586384c4608ac7721093b4013fc4!${fix}/copy.patch|-i|${in}|-v|37|-d|1234"
  "copy_v4096!44ba54e21c57032d8a17650edb1e9bfe3ba392e528ff0f8007115893f2a9d346!${fix}/copy.patch|-i|${in}|-v|4096|-d|900"
  "fanin!ef7f79a1b8397df40fb49f8f7fc83256aa0079afe5f77569ee2ed96a1a1312da!${fix}/fanin.patch|-i|${in}|-d|1000"
  "voices!690be10fd1c36283199dd37d41bc05611c8be8ac668f6cf0b0ed952caa27ec71!${fix}/voices.patch|-d|1500"
  "wrapper!2c6bc250991d0284f1d18f264dd7aab944c1f9921c26a6b7294d9d4961a5e25e!${fix}/wrapper.patch|${inner}|-i|${in}|-d|1000")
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

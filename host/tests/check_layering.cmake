# Checks that no plug-in object includes a runtime control header: those are for tools (the runner,
# tests), and objects reach the runtime only through the object API. Every C++ source and header
# under each folder of ROOTS is read, except test code (folders "tests" and "fuzz", files named
# "*_test.*"), which drives the runtime as a tool does.
# Usage: cmake -DROOTS=<dir>;<dir>... -DCONTROL_HEADERS=runtime.h;... -P check_layering.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT ROOTS OR NOT CONTROL_HEADERS)
  message(FATAL_ERROR "usage: cmake -DROOTS=<dirs> -DCONTROL_HEADERS=<headers> -P check_layering.cmake")
endif()
string(REPLACE "." "\\." alternatives "${CONTROL_HEADERS}")
string(REPLACE ";" "|" alternatives "${alternatives}")
set(pattern "#[ \t]*include[ \t]*[<\"]host/(${alternatives})[>\"]")

set(failed FALSE)
set(count 0)
foreach(root ${ROOTS})
  if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "${root} is not a folder")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       "${root}/*.cpp" "${root}/*.cc" "${root}/*.h" "${root}/*.hpp")
  foreach(file ${files})
    file(RELATIVE_PATH rel ${root} ${file})
    if(rel MATCHES "(^|/)(tests|fuzz)/" OR rel MATCHES "_test\\.[a-z]+$")
      continue()
    endif()
    math(EXPR count "${count} + 1")
    file(STRINGS ${file} lines REGEX "${pattern}")
    foreach(line ${lines})
      string(STRIP "${line}" line)
      message(NOTICE "${file}: ${line}: objects never include a runtime control header")
      set(failed TRUE)
    endforeach()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "layering check failed")
endif()
message(STATUS "${count} object sources include no runtime control header")

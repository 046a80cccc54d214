# host_add_module(<class name> SOURCES ... [ALIASES name ...] [LIBS ...] [EXPORTS_MAP file] [TEST])
# Builds a loadable module named "<class name>.so" in the module folder (TEST: in the test module
# folder, which only tests load from), linked to the host
# runtime only. Each alias becomes a link "<alias>.so" to the module. EXPORTS_MAP replaces the
# version script (cmake/module_exports.map, ext_main only) for a module that exports more, such as a
# library compiled into it.
set(HOST_MODULE_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

function(host_add_module class_name)
  cmake_parse_arguments(M "TEST" "TARGET;EXPORTS_MAP" "SOURCES;ALIASES;LIBS" ${ARGN})
  set(dir ${HOST_MODULE_DIR})
  if(M_TEST)
    set(dir ${HOST_TEST_MODULE_DIR})
  endif()
  if(NOT M_EXPORTS_MAP)
    set(M_EXPORTS_MAP ${HOST_MODULE_EXPORTS_MAP})
  endif()
  if(NOT M_TARGET)
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" M_TARGET "module_${class_name}")
  endif()
  add_library(${M_TARGET} MODULE ${M_SOURCES})
  target_link_libraries(${M_TARGET} PRIVATE hostrt ${M_LIBS})
  set_target_properties(${M_TARGET} PROPERTIES
    PREFIX "" OUTPUT_NAME "${class_name}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${dir})
  # The version script keeps vague-linkage symbols of default visibility (typeinfo of handler
  # signatures, std:: template instantiations) from being exported next to ext_main.
  target_link_options(${M_TARGET} PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${M_EXPORTS_MAP})
  set_property(TARGET ${M_TARGET} APPEND PROPERTY LINK_DEPENDS ${M_EXPORTS_MAP})
  foreach(alias ${M_ALIASES})
    add_custom_command(TARGET ${M_TARGET} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink "${class_name}.so" "${dir}/${alias}.so"
      VERBATIM)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY HOST_MODULE_TARGETS ${M_TARGET})
endfunction()

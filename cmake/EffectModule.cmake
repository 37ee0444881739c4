# add_effect_module(<target> LIBRARIES <libs...> [DEF_FILE <file>] [VERSION_SCRIPT <file>])
#
# Builds an effect module the way the host expects one: no "lib" prefix, the ".zqx" suffix, hidden
# visibility, exactly the exports the export list names, and no unresolved symbol left for load
# time (-z defs), so a missing symbol fails the link rather than the host.
function(add_effect_module target)
  cmake_parse_arguments(ARG "" "DEF_FILE;VERSION_SCRIPT" "LIBRARIES;SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".zqx"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  if(WIN32)
    target_sources(${target} PRIVATE ${ARG_DEF_FILE})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  else()
    target_link_options(${target} PRIVATE -Wl,-z,defs -Wl,--version-script=${ARG_VERSION_SCRIPT})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_VERSION_SCRIPT})
  endif()
endfunction()

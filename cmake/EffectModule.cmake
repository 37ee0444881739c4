# zq_carry_property_list(<target>)
#
# Gives a module the effect's property list, by which the host finds it and learns its entry point:
# on Windows the resource script of resources/ (the "PIPL" resource, the version resource and the
# manifest), on Linux the section ".zqpipl". Every module a host is to load carries it, fakes too.
function(zq_carry_property_list target)
  if(WIN32)
    set(script ${PROJECT_BINARY_DIR}/resources/effect.rc)
    target_sources(${target} PRIVATE ${script})
    set_source_files_properties(${script} TARGET_DIRECTORY ${target} PROPERTIES
      OBJECT_DEPENDS "${PROJECT_BINARY_DIR}/resources/pipl.bin;${PROJECT_SOURCE_DIR}/resources/effect.manifest")
    add_dependencies(${target} zq_property_list)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/resources/property_list_section.cpp)
    target_link_libraries(${target} PRIVATE zqfx_resources)
  endif()
endfunction()

# add_effect_module(<target> LIBRARIES <libs...> [DEF_FILE <file>] [VERSION_SCRIPT <file>])
#
# Builds an effect module the way the host expects one: no "lib" prefix, the ".zqx" suffix, hidden
# visibility, exactly the exports the export list names, no unresolved symbol left for load time
# (-z defs), so a missing symbol fails the link rather than the host, and the property list.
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
  zq_carry_property_list(${target})
endfunction()

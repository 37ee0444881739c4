# Writes the zip of what a user copies into the host's plug-in folder. Run by the package-zip
# target (and by the packaging tests) in script mode:
#   cmake -DBUILD_DIR=... -DCONFIG=... -DSTAGE_DIR=... -DPLUGIN_FOLDER=... -DZIP_FILE=... -P package_zip.cmake
# The plugin component is installed into STAGE_DIR, emptied first, and PLUGIN_FOLDER inside it is
# zipped. The zip is written beside its final name and renamed when complete, so a failed run
# never leaves a partial zip under that name.
foreach(var IN ITEMS BUILD_DIR STAGE_DIR PLUGIN_FOLDER ZIP_FILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "package_zip.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE_DIR})
set(config_args)
if(DEFINED CONFIG AND NOT CONFIG STREQUAL "")
  set(config_args --config ${CONFIG})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} ${config_args} --prefix ${STAGE_DIR} --component plugin
  RESULT_VARIABLE install_result)
if(NOT install_result EQUAL 0)
  message(FATAL_ERROR "package_zip.cmake: installing the plugin component failed (${install_result})")
endif()
if(NOT IS_DIRECTORY ${STAGE_DIR}/${PLUGIN_FOLDER})
  message(FATAL_ERROR "package_zip.cmake: the install left no folder ${PLUGIN_FOLDER}")
endif()

get_filename_component(zip_dir ${ZIP_FILE} DIRECTORY)
file(MAKE_DIRECTORY ${zip_dir})
set(partial ${ZIP_FILE}.partial)
file(REMOVE ${partial})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${partial} --format=zip -- ${PLUGIN_FOLDER}
  WORKING_DIRECTORY ${STAGE_DIR}
  RESULT_VARIABLE zip_result)
if(NOT zip_result EQUAL 0)
  file(REMOVE ${partial})
  message(FATAL_ERROR "package_zip.cmake: writing the zip failed (${zip_result})")
endif()
file(RENAME ${partial} ${ZIP_FILE})
message(STATUS "Wrote ${ZIP_FILE}")

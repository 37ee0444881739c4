# What a user copies into the host's plug-in folder: the effect module and a short read-me, in a
# folder of their own. The stand-in imaging libraries are not part of it: the host has its own.
#
#   cmake --install BUILD --prefix "<the host's plug-in folder>" --component plugin
#       puts ZadirOzereZod/ZQFilterZadirOzereZod.zqx and ZadirOzereZod/README.txt there (only when
#       asked for by name: a plain install lays out the Linux tree of cmake/Install.cmake);
#   cmake --build BUILD --target package-zip
#       writes the same folder as a zip into ZQ_DIST_DIR (by default dist/ in the source tree).
set(ZQ_PLUGIN_FOLDER ZadirOzereZod)
set(ZQ_DIST_DIR ${PROJECT_SOURCE_DIR}/dist CACHE PATH "Folder that package-zip writes the zip into")

if(WIN32)
  set(ZQ_PACKAGE_PLATFORM windows-x64)
else()
  set(ZQ_PACKAGE_PLATFORM linux-x86_64)
endif()
set(ZQ_PACKAGE_ZIP ${ZQ_DIST_DIR}/ZadirOzereZod-${PROJECT_VERSION}-${ZQ_PACKAGE_PLATFORM}.zip)

configure_file(${PROJECT_SOURCE_DIR}/resources/package-readme.txt.in
               ${PROJECT_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)

# The shipped module carries no debug information: a copy without its debug sections is what the
# package holds, and the debug information stays in the build beside it
# (package/ZQFilterZadirOzereZod.zqx.debug), named in the copy's debug link so that a debugger
# given both finds it.
set(ZQ_SHIPPED_MODULE ${PROJECT_BINARY_DIR}/package/ZQFilterZadirOzereZod.zqx)
add_custom_command(OUTPUT ${ZQ_SHIPPED_MODULE} ${ZQ_SHIPPED_MODULE}.debug
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:ZQFilterZadirOzereZod> ${ZQ_SHIPPED_MODULE}.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${ZQ_SHIPPED_MODULE}.debug
          $<TARGET_FILE:ZQFilterZadirOzereZod> ${ZQ_SHIPPED_MODULE}
  DEPENDS ZQFilterZadirOzereZod
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/package
  COMMENT "Stripping the shipped module's debug sections into ${ZQ_SHIPPED_MODULE}.debug"
  VERBATIM)
add_custom_target(shipped_module ALL DEPENDS ${ZQ_SHIPPED_MODULE})

install(FILES ${ZQ_SHIPPED_MODULE} ${PROJECT_BINARY_DIR}/package/README.txt
        DESTINATION ${ZQ_PLUGIN_FOLDER}
        COMPONENT plugin
        EXCLUDE_FROM_ALL)

# Installs the plugin component into a staging folder of its own, then zips it.
add_custom_target(package-zip
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DCONFIG=$<CONFIG>
          -DSTAGE_DIR=${PROJECT_BINARY_DIR}/package/stage
          -DPLUGIN_FOLDER=${ZQ_PLUGIN_FOLDER}
          -DZIP_FILE=${ZQ_PACKAGE_ZIP}
          -P ${PROJECT_SOURCE_DIR}/resources/package_zip.cmake
  COMMENT "Packaging the plug-in into ${ZQ_PACKAGE_ZIP}"
  VERBATIM)
add_dependencies(package-zip shipped_module)

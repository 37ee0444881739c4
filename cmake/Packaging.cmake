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

install(FILES $<TARGET_FILE:ZQFilterZadirOzereZod> ${PROJECT_BINARY_DIR}/package/README.txt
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
add_dependencies(package-zip ZQFilterZadirOzereZod)

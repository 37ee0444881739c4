# The Debian package, written by CPack's DEB generator: `make deb`, or
#   cpack --config BUILD/CPackConfig.cmake
# writes dist/zadir-ozere-zod_<version>-<release>_amd64.deb (ZQ_DIST_DIR), which installs the tree
# of cmake/InstallLayout.cmake under /usr, the Debian changelog with it. Its dependencies come
# from the libraries its programs and plug-in link (dpkg-shlibdeps, from dpkg-dev), the imaging
# libraries of the private folder being its own.
if(WIN32)
  return()
endif()

set(ZQ_DEB_MAINTAINER "Zadir Ozere Zod maintainers <maintainers@users.noreply.c-seed-80bdd839.example>"
    CACHE STRING "The Debian package's Maintainer field")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zadir-ozere-zod)
set(CPACK_PACKAGE_VENDOR "Zadir Ozere Zod Project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZQ_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "matte keying effect: zqhost, zqhost-farm and a frei0r plug-in")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${ZQ_DIST_DIR})
# CPack's staging tree, in the build tree whatever folder cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

# One package of the default component and the Debian changelog; the Windows plug-in folder
# (cmake/Packaging.cmake) is not part of it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

set(CPACK_DEBIAN_PACKAGE_NAME zadir-ozere-zod)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZQ_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${ZQ_INSTALL_PRIVATE_DIR})
# zqhost-farm is a Python program; the hosts of the plug-in are suggested, not needed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "melt, kdenlive, gstreamer1.0-plugins-bad, gstreamer1.0-libav, ffmpeg, slurm-client")
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; these are the lines under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Zadir Ozere Zod keys a clip by a matte: every pixel keeps its colour and takes
its alpha times the matte's alpha or luma, or one minus that.
.
zqhost keys stills, image sequences and movies through the effect module,
driving it as the Ostrel host application does; zqhost-farm keys them on a
Slurm cluster. The frei0r plug-in runs the same module as the MLT transition
frei0r.zadir_ozere_zod (melt, Kdenlive) and the GStreamer element
frei0r-mixer-zadir-ozere-zod.")

include(CPack)

# The install rules of the Linux build, in the layout cmake/InstallLayout.cmake describes.
if(WIN32)
  return()
endif()

# Every installed program and library carries, already in the build tree, the RUNPATH it is
# installed with, so the install copies it unchanged. A RUNPATH that the install rewrites is
# linked with room to spare, an empty entry that makes the loader search the working folder.
set(zq_private_targets zqhost ZQFilterZadirOzereZod Rastra Solvane Kinetra)
foreach(module zqhost_openimageio zqhost_movies)
  if(TARGET ${module})
    list(APPEND zq_private_targets ${module})
  endif()
endforeach()
set_target_properties(${zq_private_targets} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS ${zq_private_targets}
  RUNTIME DESTINATION ${ZQ_INSTALL_PRIVATE_DIR}
  LIBRARY DESTINATION ${ZQ_INSTALL_PRIVATE_DIR})

# P/bin/zqhost, a relative link so that the tree may be moved whole (DESTDIR staging included).
file(RELATIVE_PATH zq_bin_to_private /bin /${ZQ_INSTALL_PRIVATE_DIR})
install(CODE "
  set(zq_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  message(STATUS \"Installing: \${zq_bin}/zqhost -> ${zq_bin_to_private}/zqhost\")
  file(MAKE_DIRECTORY \"\${zq_bin}\")
  file(CREATE_LINK \"${zq_bin_to_private}/zqhost\" \"\${zq_bin}/zqhost\" SYMBOLIC)")

# zqhost-farm, which submits chunks of a render to a Slurm cluster: P/bin/zqhost-farm, and its
# package in the private folder, where the program looks for it.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/zqhost-farm DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/scripts/zqhost_farm DESTINATION ${ZQ_INSTALL_PRIVATE_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/zqhost_farm/task.sh ${PROJECT_SOURCE_DIR}/scripts/zqhost_farm/verdict.sh
  DESTINATION ${ZQ_INSTALL_PRIVATE_DIR}/zqhost_farm)

if(TARGET zadir_ozere_zod)
  install(TARGETS zadir_ozere_zod LIBRARY DESTINATION ${ZQ_INSTALL_FREI0R_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/frei0r/kdenlive/frei0r_zadir_ozere_zod.xml
          DESTINATION ${ZQ_INSTALL_KDENLIVE_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/frei0r/mlt/transition_frei0r.zadir_ozere_zod.yml
          DESTINATION ${ZQ_INSTALL_MLT_DIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/zqhost.md ${PROJECT_SOURCE_DIR}/docs/editors.md
              ${PROJECT_SOURCE_DIR}/docs/farm.md
        DESTINATION ${ZQ_INSTALL_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/frei0r/README.md DESTINATION ${ZQ_INSTALL_DOC_DIR} RENAME frei0r.md)

# The install rules of the Linux build, in the layout cmake/InstallLayout.cmake describes.
if(WIN32)
  return()
endif()

# Every installed program and library carries, already in the build tree, the RUNPATH it is
# installed with, so the install copies it unchanged. A RUNPATH that the install rewrites is
# linked with room to spare, an empty entry that makes the loader search the working folder.
set(zq_private_targets zqhost ZQFilterZadirOzereZod Rastra Solvane Kinetra)
foreach(module zqhost_openimageio zqhost_movies zadir_ozere_zod_keyer)
  if(TARGET ${module})
    list(APPEND zq_private_targets ${module})
  endif()
endforeach()
set_target_properties(${zq_private_targets} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
# Every installed library names the C library as a dependency, as Debian wants of a shared
# library, even one that calls nothing of it but the loader's __cxa_finalize (the compiler links
# with --as-needed, which would leave it out).
foreach(library Rastra Solvane Kinetra)
  target_link_options(${library} PRIVATE "LINKER:--push-state,--no-as-needed,-lc,--pop-state")
endforeach()
install(TARGETS ${zq_private_targets}
  RUNTIME DESTINATION ${ZQ_INSTALL_PRIVATE_DIR}
  LIBRARY DESTINATION ${ZQ_INSTALL_PRIVATE_DIR})

# P/bin/zqhost, a relative link so that the tree may be moved whole (DESTDIR staging included).
# The link is made here, in the build tree, and installed as a file is, so that the install
# manifest lists it and removing what the manifest lists removes it too.
file(RELATIVE_PATH zq_bin_to_private /bin /${ZQ_INSTALL_PRIVATE_DIR})
set(zq_bin_link ${PROJECT_BINARY_DIR}/install-links/zqhost)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install-links)
file(CREATE_LINK ${zq_bin_to_private}/zqhost ${zq_bin_link} SYMBOLIC)
install(FILES ${zq_bin_link} DESTINATION bin)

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
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${ZQ_INSTALL_DOC_DIR})

# The manual pages and the Debian changelog, compressed as Debian wants them (cmake/Gzip.cmake).
# The changelog is the Debian package's alone (cmake/Debian.cmake): a plain install leaves it out.
function(zq_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
    VERBATIM)
endfunction()
set(zq_compressed)
foreach(page zqhost.1 zqhost-farm.1)
  zq_gzip(${PROJECT_SOURCE_DIR}/docs/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  list(APPEND zq_compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${ZQ_INSTALL_MAN_DIR})
endforeach()
zq_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
list(APPEND zq_compressed ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_target(compressed_docs ALL DEPENDS ${zq_compressed})
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${ZQ_INSTALL_DOC_DIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# Where `cmake --install BUILD --prefix P` puts things (the rules are in cmake/Install.cmake):
#
#   P/bin/zqhost                       a link to the program in the private folder
#   P/lib/zadir-ozere-zod/             zqhost, zqhost-openimageio.so, zqhost-movies.so,
#                                      ZQFilterZadirOzereZod.zqx, the plug-in's keyer
#                                      zadir-ozere-zod-keyer.so and the stand-in libraries
#                                      libRastra.so, libSolvane.so, libKinetra.so
#   P/lib/frei0r-1/zadir_ozere_zod.so  the frei0r plug-in, alone: MLT and GStreamer load every .so
#                                      in a frei0r folder, so nothing else goes there
#   P/share/kdenlive/transitions/      the composition's description for Kdenlive
#   P/share/mlt-7/frei0r/              the transition's description for MLT
#   P/share/man/man1/                  the manual pages zqhost(1) and zqhost-farm(1)
#   P/share/doc/zadir-ozere-zod/       the manuals and the copyright file
#
# zqhost finds its modules in the folder of the program itself (/proc/self/exe, which names the
# real file behind P/bin/zqhost), so the private folder is laid out as the build's bin/ is. The
# plug-in finds its keyer beside itself (the build tree) or in the private folder, and the keyer
# the module beside itself. Plain "lib", never a multiarch folder: frei0r hosts look in
# PREFIX/lib/frei0r-1 only.
set(ZQ_INSTALL_PRIVATE_DIR lib/zadir-ozere-zod)
set(ZQ_INSTALL_FREI0R_DIR lib/frei0r-1)
set(ZQ_INSTALL_KDENLIVE_DIR share/kdenlive/transitions)
set(ZQ_INSTALL_MLT_DIR share/mlt-7/frei0r)
set(ZQ_INSTALL_DOC_DIR share/doc/zadir-ozere-zod)
set(ZQ_INSTALL_MAN_DIR share/man/man1)
# The private folder as the plug-in reaches it from its own folder: its RUNPATH and its search for
# the module both use it.
file(RELATIVE_PATH ZQ_FREI0R_TO_PRIVATE_DIR /${ZQ_INSTALL_FREI0R_DIR} /${ZQ_INSTALL_PRIVATE_DIR})

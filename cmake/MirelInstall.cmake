# The installed tree and its Debian package:
#   <prefix>/bin/mirel                      RUNPATH $ORIGIN/../lib/mirel
#   <prefix>/lib/mirel/                     the MLX and sherpa-onnx libraries from the wheels
#   <prefix>/share/mirel/                   licence documents and software notices
#   <prefix>/share/applications/com.velkor.mirel.desktop
#   <prefix>/share/icons/hicolor/scalable/apps/com.velkor.mirel.svg
#   <prefix>/share/metainfo/com.velkor.mirel.metainfo.xml
# The QML modules are compiled into the binary; Qt's own come from the system.
#
#   cmake --install build/default --prefix <dir>
#   cd build/default && cpack -G DEB

set(MIREL_PRIVATE_LIBDIR lib/mirel)
set_target_properties(mirel PROPERTIES INSTALL_RPATH "$ORIGIN/../${MIREL_PRIVATE_LIBDIR}")
# RUNPATH, not RPATH: the wheels' libraries find each other through their own $ORIGIN.
target_link_options(mirel PRIVATE "LINKER:--enable-new-dtags")

file(GLOB _mlx_cpu_libs "${MLX_ROOT}/../mlx_cpu.libs/*.so*")
install(FILES $<TARGET_FILE:mlx> ${_mlx_cpu_libs}
              $<TARGET_FILE:mirel_sherpa> $<TARGET_FILE:mirel_onnxruntime>
        DESTINATION ${MIREL_PRIVATE_LIBDIR})
# libmlx looks for its BLAS and LAPACK in the wheel's side folder; here they
# sit beside it.
install(CODE "
  file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MIREL_PRIVATE_LIBDIR}/libmlx.so\"
       OLD_RPATH \"\\\$ORIGIN/../../mlx_cpu.libs\" NEW_RPATH \"\\\$ORIGIN\")
")

set(_desktop "${CMAKE_SOURCE_DIR}/resources/desktop")
install(FILES "${_desktop}/com.velkor.mirel.desktop" DESTINATION share/applications)
install(FILES "${_desktop}/com.velkor.mirel.svg" DESTINATION share/icons/hicolor/scalable/apps)
install(FILES "${_desktop}/com.velkor.mirel.metainfo.xml" DESTINATION share/metainfo)

# --- Debian package ----------------------------------------------------------
set(CPACK_PACKAGE_NAME mirel)
set(CPACK_PACKAGE_VENDOR "Velkor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting and dictation transcripts made on this computer")
set(CPACK_PACKAGE_DESCRIPTION "Mirel records meetings and dictation and turns them into searchable,
summarised transcripts without sending audio off the machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Mirel developers <mirel@velkor.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build carries debug information; the package does not.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The wheels' libraries are the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${MIREL_PRIVATE_LIBDIR}")
# Loaded by Qt at run time, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, qml6-module-qtcore, qml6-module-qt-labs-platform, qml6-module-qt-labs-folderlistmodel, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_GENERATOR DEB)
include(CPack)

# The Debian package, made by `cpack` in the build folder once the build has run (packaging does
# not build: see CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), as ulvo-desk_VERSION_ARCH.deb. It holds:
#
#   /opt/ulvo-desk/ULVO Desk.app                              the bundle, entry for entry as the
#                                                             build assembled it (bundle.cmake)
#   /usr/share/applications/ID.desktop                        the desktop entry, Exec naming the
#                                                             bundle's executable
#   /usr/share/icons/hicolor/SIZE/apps/ID.png, scalable/apps/ID.svg    the icon
#   /usr/share/metainfo/ID.metainfo.xml                       the AppStream description
#
# Its Depends are what dpkg-shlibdeps finds for the two ELF files, and the programs the host starts
# (xdg-utils, unzip, ps from procps) and the decoders a viewer page needs for H.264 video
# (gstreamer1.0-libav). The bundle under /opt belongs to root, so a user's update offer ends in the
# permission message naming /opt/ulvo-desk.
set(ULVO_DEB_BUNDLE "/opt/ulvo-desk/ULVO Desk.app")

set(ULVO_DESKTOP_EXEC "\"${ULVO_DEB_BUNDLE}/Contents/MacOS/ulvo-desk\"")
configure_file("${ulvo_packaging}/desktop.in" "${CMAKE_BINARY_DIR}/packaging/deb/${ULVO_BUNDLE_ID}.desktop" @ONLY)
configure_file("${ulvo_packaging}/metainfo.xml.in" "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.metainfo.xml" @ONLY)

# Modes of their own, whatever the umask of the build was: the tree is read by every user.
install(DIRECTORY "${ULVO_BUNDLE}" DESTINATION opt/ulvo-desk
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "ulvo-desk-swap" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "ulvo-desk" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "*.so" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES "${CMAKE_BINARY_DIR}/packaging/deb/${ULVO_BUNDLE_ID}.desktop" DESTINATION usr/share/applications)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.metainfo.xml" DESTINATION usr/share/metainfo)
foreach(file ${ulvo_icon_files})
  file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}/packaging/icons" "${file}")
  get_filename_component(dir "${rel}" DIRECTORY)
  install(FILES "${file}" DESTINATION "usr/share/icons/${dir}")
endforeach()

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvo-desk)
set(CPACK_PACKAGE_VERSION "${ULVO_VERSION}")
set(CPACK_PACKAGE_VENDOR "Grupo Tarsi")
set(CPACK_PACKAGE_CONTACT "Grupo Tarsi <soporte@tarsi.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Consola del técnico de Tarsi Remote Support")
set(CPACK_PACKAGE_DESCRIPTION [[
ULVO Desk muestra la consola del técnico de Tarsi Remote Support en una
ventana propia, con un visor para cada sesión de soporte remoto. Guarda los
archivos y las grabaciones que llegan del equipo remoto y abre túneles
locales para conectarse a él por RDP o SSH.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, unzip, procps, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, x-terminal-emulator")
include(CPack)

# The Debian package, made by `cpack` in the build folder once the build has run (packaging does
# not build: see CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), as ulvo-desk_VERSION+debN_ARCH.deb (N: the
# Debian release it is built on, below). It holds:
#
#   /opt/ulvo-desk/ULVO Desk.app                              the bundle, entry for entry as the
#                                                             build assembled it (bundle.cmake)
#   /usr/bin/ulvo-desk                                        the command: a link to the bundle's
#                                                             executable
#   /usr/share/applications/ID.desktop                        the bundle's desktop entry (Exec
#                                                             runs the command)
#   /usr/share/icons/hicolor/SIZE/apps/ID.png, scalable/apps/ID.svg    the icon
#   /usr/share/metainfo/ID.metainfo.xml                       the AppStream description
#   /usr/share/man/man1/ulvo-desk.1.gz                        the manual page
#   /usr/share/doc/ulvo-desk/copyright, changelog.gz          licence and changelog
#   /usr/share/lintian/overrides/ulvo-desk                    why the bundle lies in /opt (and, with
#                                                             the apt source, why it is there)
#   /opt/ulvo-desk/ULVO Desk.app/Contents/Resources/installed-by-package
#                                                             the mark by which the host knows
#                                                             the package manager updates it: it
#                                                             names the bundle's path
#
# and, when ULVO_APT_KEY names the repository's key:
#
#   /etc/apt/sources.list.d/ulvo-desk.sources                 the apt source (deb822) of the
#                                                             repository at ULVO_APT_URL, suite
#                                                             the codename of the Debian release
#                                                             it is built for, component main; a
#                                                             conffile, so a source the
#                                                             administrator deleted stays deleted
#                                                             on upgrades
#   /usr/share/keyrings/ulvo-desk-archive-keyring.pgp         the repository's public key, which
#                                                             only that source names (Signed-By)
#
# Its Depends are what dpkg-shlibdeps finds for the two ELF files, and the programs the host starts
# (xdg-utils) and the decoders a viewer page needs for H.264 video
# (gstreamer1.0-libav); it recommends the clients the tunnels start, real packages before the
# virtual one. The host never updates the bundle under /opt itself: it points the user to the
# package manager, and offers a restart once that has put a new version in place.
set(ULVO_DEB_BUNDLE "/opt/ulvo-desk/ULVO Desk.app")
set(ULVO_HOMEPAGE "https://www.tarsi.example/ulvo-desk")
set(ULVO_MAINTAINER "Grupo Tarsi <soporte@tarsi.example>")
# The Debian release the package is built for is the building system's (its /etc/os-release):
# the apt source names its codename as the suite, and the package's version carries its number,
# VERSION+debN, so that a system upgraded to the next release moves to the package built for it
# (0.12.0+deb12 < 0.12.0+deb13), and either is above an earlier plain VERSION.
file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
foreach(line ${os_release})
  string(REGEX MATCH "^([A-Z_]+)=\"?([^\"]*)\"?$" _ "${line}")
  set("os_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()
set(ULVO_DEB_CODENAME "${os_VERSION_CODENAME}")
set(ULVO_DEB_DISTRIBUTION "${os_VERSION_CODENAME}")
if(ULVO_DEB_DISTRIBUTION STREQUAL "")
  set(ULVO_DEB_DISTRIBUTION UNRELEASED)
endif()
set(ULVO_DEB_VERSION "${ULVO_VERSION}")
if(os_ID STREQUAL "debian" AND os_VERSION_ID MATCHES "^[0-9]+$")
  string(APPEND ULVO_DEB_VERSION "+deb${os_VERSION_ID}")
endif()
# AppStream 1.0 (Debian 13) names the developer in <developer>, which 0.16 (Debian 12) does not
# know yet.
if(os_ID STREQUAL "debian" AND os_VERSION_ID MATCHES "^[0-9]+$" AND os_VERSION_ID LESS 13)
  set(ULVO_METAINFO_DEVELOPER "<developer_name>Grupo Tarsi</developer_name>")
else()
  set(ULVO_METAINFO_DEVELOPER "<developer id=\"example.tarsi\">\n    <name>Grupo Tarsi</name>\n  </developer>")
endif()

# The date of this build's release, for the changelog and the AppStream release (SOURCE_DATE_EPOCH
# when set, for a build made again byte for byte).
string(TIMESTAMP ULVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP ULVO_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file("${ulvo_packaging}/metainfo.xml.in" "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.metainfo.xml" @ONLY)

# The changelog and the manual page, compressed as Debian compresses them: best, with no name or
# time in the header.
find_program(ULVO_GZIP gzip REQUIRED)
set(docs "${CMAKE_BINARY_DIR}/packaging/deb")
configure_file("${ulvo_packaging}/changelog.in" "${docs}/changelog" @ONLY)
configure_file("${ulvo_packaging}/ulvo-desk.1" "${docs}/ulvo-desk.1" @ONLY)
foreach(doc changelog ulvo-desk.1)
  execute_process(COMMAND ${ULVO_GZIP} -9nc "${docs}/${doc}" OUTPUT_FILE "${docs}/${doc}.gz" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The command: a link that stays absolute, since it leads from /usr into /opt.
file(CREATE_LINK "${ULVO_DEB_BUNDLE}/Contents/MacOS/ulvo-desk" "${docs}/ulvo-desk" SYMBOLIC)

# Modes of their own, whatever the umask of the build was: the tree is read by every user.
install(DIRECTORY "${ULVO_BUNDLE}" DESTINATION opt/ulvo-desk
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "ulvo-desk-swap" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "ulvo-desk" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "*.so" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES "${docs}/ulvo-desk" DESTINATION usr/bin)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.desktop" DESTINATION usr/share/applications)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.metainfo.xml" DESTINATION usr/share/metainfo)
install(FILES "${docs}/ulvo-desk.1.gz" DESTINATION usr/share/man/man1)
install(FILES "${ulvo_packaging}/copyright" "${docs}/changelog.gz" DESTINATION usr/share/doc/ulvo-desk)
install(FILES "${docs}/lintian-overrides" DESTINATION usr/share/lintian/overrides RENAME ulvo-desk)
foreach(file ${ulvo_icon_files})
  file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}/packaging/icons" "${file}")
  get_filename_component(dir "${rel}" DIRECTORY)
  install(FILES "${file}" DESTINATION "usr/share/icons/${dir}")
endforeach()

# The mark goes into the package's bundle only: the build's bundle, a release made from it and a
# bundle installed for a user never carry it.
file(WRITE "${docs}/mark" "${ULVO_DEB_BUNDLE}\n")
get_filename_component(mark_dir "${ULVO_PACKAGE_MARK}" DIRECTORY)
get_filename_component(mark_name "${ULVO_PACKAGE_MARK}" NAME)
string(SUBSTRING "${ULVO_DEB_BUNDLE}" 1 -1 deb_bundle_dir)
install(FILES "${docs}/mark" DESTINATION "${deb_bundle_dir}/${mark_dir}" RENAME "${mark_name}")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
file(READ "${ulvo_packaging}/lintian-overrides" lintian_overrides)
if(NOT ULVO_APT_KEY STREQUAL "")
  # The key as apt reads a Signed-By file: the binary OpenPGP key, whose first packet is a public
  # key (tag 6, in the old or the new packet format).
  find_program(ULVO_BASE64 base64 REQUIRED)
  set(keyring "${docs}/ulvo-desk-archive-keyring.pgp")
  file(WRITE "${docs}/apt-key.b64" "${ULVO_APT_KEY}\n")
  execute_process(COMMAND "${ULVO_BASE64}" -d INPUT_FILE "${docs}/apt-key.b64" OUTPUT_FILE "${keyring}"
                  RESULT_VARIABLE status ERROR_QUIET)
  file(REMOVE "${docs}/apt-key.b64")
  file(READ "${keyring}" first LIMIT 1 HEX)
  if(NOT status EQUAL 0 OR NOT first MATCHES "^(99|98|c6)$")
    message(FATAL_ERROR "ULVO_APT_KEY is not the base64 text of an OpenPGP public key")
  endif()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(ULVO_APT_ARCH "${deb_arch}")
  if(NOT ULVO_DEB_CODENAME MATCHES "^[a-z]+$")
    message(FATAL_ERROR "the apt source names the system's codename as its suite, and /etc/os-release has no VERSION_CODENAME")
  endif()
  configure_file("${ulvo_packaging}/ulvo-desk.sources.in" "${docs}/ulvo-desk.sources" @ONLY)
  file(WRITE "${docs}/conffiles" "/etc/apt/sources.list.d/ulvo-desk.sources\n")
  # Lintian's rule is for the packages of Debian's own archive, whose sources the administrator
  # writes; a maker's package carrying the source of its own repository, with a keyring only that
  # source trusts, is the way the Debian wiki gives for third-party repositories.
  string(APPEND lintian_overrides
         "# The source of the maker's own repository, Signed-By its own keyring, as a conffile.\n"
         "ulvo-desk: package-installs-apt-sources [etc/apt/sources.list.d/ulvo-desk.sources]\n")
  install(FILES "${docs}/ulvo-desk.sources" DESTINATION etc/apt/sources.list.d)
  install(FILES "${keyring}" DESTINATION usr/share/keyrings)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${docs}/conffiles")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()
file(WRITE "${docs}/lintian-overrides" "${lintian_overrides}")

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvo-desk)
set(CPACK_PACKAGE_VERSION "${ULVO_DEB_VERSION}")
set(CPACK_PACKAGE_VENDOR "Grupo Tarsi")
set(CPACK_PACKAGE_CONTACT "${ULVO_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${ULVO_HOMEPAGE}")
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, xterm | x-terminal-emulator, remmina | krdc")
include(CPack)

# The application bundle, DIR/ULVO Desk.app (DIR is the build folder), as the host expects to run
# from it when installed. It holds exactly these entries, and nothing else:
#
#   ULVO Desk.app/Contents/Info.plist                         identifier, name, executable, version
#   ULVO Desk.app/Contents/MacOS/ulvo-desk                    the application (stripped)
#   ULVO Desk.app/Contents/MacOS/ulvo-desk-swap               the program that swaps in an update
#                                                             once the application has quit
#   ULVO Desk.app/Contents/MacOS/webext/ulvo-desk-webext.so   the web process extension, in the
#                                                             folder the executable looks in
#   ULVO Desk.app/Contents/Resources/ID.desktop               the desktop entry (ID: ULVO_BUNDLE_ID);
#                                                             installers put the installed
#                                                             executable's quoted path in Exec
#   ULVO Desk.app/Contents/Resources/icons/hicolor/scalable/apps/ID.svg    the icon
#   ULVO Desk.app/Contents/Resources/icons/hicolor/NxN/apps/ID.png         the icon at each size
#                                                             of ULVO_ICON_SIZES, made from the SVG
#
# Nothing in it names the folder it lies in, so the bundle runs wherever it is copied. The target
# assembles it anew whenever an input changes, so no entry of an earlier layout stays behind.
find_program(ULVO_RSVG_CONVERT rsvg-convert REQUIRED)
set(ULVO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(ULVO_BUNDLE "${CMAKE_BINARY_DIR}/ULVO Desk.app")
set(ulvo_packaging "${CMAKE_SOURCE_DIR}/packaging")

# Info.plist: the values are XML text.
set(ULVO_PLIST_BUNDLE_ID "${ULVO_BUNDLE_ID}")
set(ULVO_PLIST_VERSION "${ULVO_VERSION}")
foreach(var ULVO_PLIST_BUNDLE_ID ULVO_PLIST_VERSION)
  string(REPLACE "&" "&amp;" ${var} "${${var}}")
  string(REPLACE "<" "&lt;" ${var} "${${var}}")
  string(REPLACE ">" "&gt;" ${var} "${${var}}")
endforeach()
configure_file("${ulvo_packaging}/Info.plist.in" "${CMAKE_BINARY_DIR}/packaging/Info.plist" @ONLY)

# The desktop entry as the bundle carries it: Exec names the program only.
set(ULVO_DESKTOP_EXEC "ulvo-desk")
configure_file("${ulvo_packaging}/desktop.in" "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.desktop" @ONLY)

# The icon tree, as it is installed under share/icons.
set(icons "${CMAKE_BINARY_DIR}/packaging/icons/hicolor")
set(ulvo_icon_files "${icons}/scalable/apps/${ULVO_BUNDLE_ID}.svg")
configure_file("${ulvo_packaging}/icon.svg" "${icons}/scalable/apps/${ULVO_BUNDLE_ID}.svg" COPYONLY)
foreach(size ${ULVO_ICON_SIZES})
  set(png "${icons}/${size}x${size}/apps/${ULVO_BUNDLE_ID}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${icons}/${size}x${size}/apps"
    COMMAND ${ULVO_RSVG_CONVERT} -w ${size} -h ${size} -o "${png}" "${ulvo_packaging}/icon.svg"
    DEPENDS "${ulvo_packaging}/icon.svg" VERBATIM)
  list(APPEND ulvo_icon_files "${png}")
endforeach()

set(contents "${ULVO_BUNDLE}/Contents")
# Stripped as Debian strips its programs: no symbol table, no debug information, no compiler
# notes; the build folder keeps the unstripped ones for debugging.
set(strip_sections --remove-section=.comment --remove-section=.note)
# Each icon by name, so that icons of an earlier identifier never come along.
set(copy_icons)
foreach(file ${ulvo_icon_files})
  file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}/packaging" "${file}")
  get_filename_component(dir "${contents}/Resources/${rel}" DIRECTORY)
  list(APPEND copy_icons COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
                         COMMAND ${CMAKE_COMMAND} -E copy "${file}" "${contents}/Resources/${rel}")
endforeach()
add_custom_command(OUTPUT "${contents}/MacOS/ulvo-desk"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${ULVO_BUNDLE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/MacOS/webext" "${contents}/Resources"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/packaging/Info.plist" "${contents}/Info.plist"
  COMMAND ${CMAKE_STRIP} ${strip_sections} -o "${contents}/MacOS/ulvo-desk" $<TARGET_FILE:ulvo-desk>
  COMMAND ${CMAKE_STRIP} ${strip_sections} -o "${contents}/MacOS/ulvo-desk-swap" $<TARGET_FILE:ulvo-desk-swap>
  COMMAND ${CMAKE_STRIP} ${strip_sections} --strip-unneeded -o "${contents}/MacOS/webext/ulvo-desk-webext.so"
          $<TARGET_FILE:ulvo-desk-webext>
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.desktop"
          "${contents}/Resources/${ULVO_BUNDLE_ID}.desktop"
  ${copy_icons}
  DEPENDS ulvo-desk ulvo-desk-swap ulvo-desk-webext "${CMAKE_BINARY_DIR}/packaging/Info.plist"
          "${CMAKE_BINARY_DIR}/packaging/${ULVO_BUNDLE_ID}.desktop" ${ulvo_icon_files}
  COMMENT "Assembling ${ULVO_BUNDLE}" VERBATIM)
add_custom_target(bundle ALL DEPENDS "${contents}/MacOS/ulvo-desk")

# The build settings of ULVO Desk. Nothing at run time changes them.
set(ULVO_VERSION "0.11.6" CACHE STRING "Version of this build")
set(ULVO_CONSOLE_URL "https://soporte.tarsi.example/tecnico" CACHE STRING
    "The technician console: https, or http on 127.0.0.1/localhost for development")
set(ULVO_BUNDLE_ID "com.tarsi.ulvodesk" CACHE STRING "Expected bundle identifier of an update")
set(ULVO_TEAM_ID "" CACHE STRING
    "Expected signing team of an update: the identifier of ULVO_TEAM_KEY (both empty: the build cannot update itself)")
set(ULVO_TEAM_KEY "" CACHE STRING "The signing team's Ed25519 public key, base64 of its 32 raw bytes")
set(ULVO_APT_KEY "" CACHE STRING
    "The apt repository's OpenPGP public key, base64 of the binary key (empty: the package names no repository)")
set(ULVO_APT_URL "" CACHE STRING "The apt repository the package names (empty: the console origin + /descargas/apt)")
set(ULVO_ROOT_KEY "" CACHE STRING
    "The maker's root Ed25519 public key, base64 of its 32 raw bytes: updates are signed by team keys it certifies")

# The organization's policies. Only a file root owns and alone may write is read, wherever it lies;
# the e2e tests' builds point it at a folder of their own, so that they never touch the machine's.
set(ULVO_POLICIES_FILE "/etc/ulvo-desk/policies.json" CACHE FILEPATH "The administrator's policy file")

# Programs the host runs, by absolute path (tests point them at stand-ins).
set(ULVO_XDG_OPEN "/usr/bin/xdg-open" CACHE FILEPATH "Opens rdp:// addresses")
set(ULVO_XDG_MIME "/usr/bin/xdg-mime" CACHE FILEPATH "Tells whether the desktop has a handler for rdp:// addresses")
set(ULVO_TERMINAL "/usr/bin/x-terminal-emulator" CACHE FILEPATH "Terminal that runs the SSH scripts")

# The mark the Debian package adds to the bundle it installs (package.cmake), and by which the
# host knows its updates come through the package manager. Not a setting: the two agree on it.
set(ULVO_PACKAGE_MARK "Contents/Resources/installed-by-package")

# The console URL: https anywhere, plain http only on a loopback host.
if(NOT ULVO_CONSOLE_URL MATCHES "^(https|http)://([^/:?#]+)(:[0-9]+)?(/.*)?$")
  message(FATAL_ERROR "ULVO_CONSOLE_URL is not an http(s) URL: ${ULVO_CONSOLE_URL}")
endif()
set(_ulvo_scheme "${CMAKE_MATCH_1}")
set(_ulvo_host "${CMAKE_MATCH_2}")
set(ULVO_CONSOLE_ORIGIN "${CMAKE_MATCH_1}://${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
if(_ulvo_scheme STREQUAL "http" AND NOT _ulvo_host MATCHES "^(127\\.0\\.0\\.1|localhost)$")
  message(FATAL_ERROR "ULVO_CONSOLE_URL may use http only on 127.0.0.1 or localhost: ${ULVO_CONSOLE_URL}")
endif()

# The apt repository: where the console's server serves it unless a URL of its own is given, held
# to the console's rule (apt checks the signatures either way, but only https hides what a
# machine installs).
if(ULVO_APT_URL STREQUAL "")
  set(ULVO_APT_SOURCE_URL "${ULVO_CONSOLE_ORIGIN}/descargas/apt")
else()
  set(ULVO_APT_SOURCE_URL "${ULVO_APT_URL}")
endif()
if(ULVO_APT_SOURCE_URL MATCHES "[ \t\r\n]"
   OR NOT ULVO_APT_SOURCE_URL MATCHES "^(https|http)://([^/:?#]+)(:[0-9]+)?(/[^?#]*)?$")
  message(FATAL_ERROR "ULVO_APT_URL is not an http(s) URL without query or spaces: ${ULVO_APT_SOURCE_URL}")
endif()
set(_ulvo_apt_scheme "${CMAKE_MATCH_1}")
set(_ulvo_apt_host "${CMAKE_MATCH_2}")
if(_ulvo_apt_scheme STREQUAL "http" AND NOT _ulvo_apt_host MATCHES "^(127\\.0\\.0\\.1|localhost)$")
  message(FATAL_ERROR "ULVO_APT_URL may use http only on 127.0.0.1 or localhost: ${ULVO_APT_SOURCE_URL}")
endif()

# The team: its identifier is derived from its key, and a build names both or neither.
include(${CMAKE_CURRENT_LIST_DIR}/team_key.cmake)
if(NOT ULVO_TEAM_KEY STREQUAL "")
  ulvo_team_id("${ULVO_TEAM_KEY}" _ulvo_key_team)
  if(ULVO_TEAM_ID STREQUAL "")
    # For this configuration only: a later key derives its own.
    set(ULVO_TEAM_ID "${_ulvo_key_team}")
  elseif(NOT ULVO_TEAM_ID STREQUAL _ulvo_key_team)
    message(FATAL_ERROR "ULVO_TEAM_ID is ${ULVO_TEAM_ID}, but the identifier of ULVO_TEAM_KEY is ${_ulvo_key_team}")
  endif()
elseif(NOT ULVO_TEAM_ID STREQUAL "")
  message(FATAL_ERROR "ULVO_TEAM_ID is ${ULVO_TEAM_ID}, but ULVO_TEAM_KEY is empty: a build checks its team by the key")
endif()
# Under a root key the team is the one each manifest's certificate names, never one of the build.
if(NOT ULVO_ROOT_KEY STREQUAL "")
  ulvo_team_id("${ULVO_ROOT_KEY}" _ulvo_root_id ULVO_ROOT_KEY)
  if(NOT ULVO_TEAM_KEY STREQUAL "")
    message(FATAL_ERROR "ULVO_ROOT_KEY and ULVO_TEAM_KEY are both set: a build trusts its root's certificates or one team")
  endif()
endif()

set(ULVO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in"
               "${ULVO_GENERATED_DIR}/build_settings.h" @ONLY)

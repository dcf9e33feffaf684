# ulvo_team_id(KEY VAR [NAME]): sets VAR to the team identifier of KEY, an Ed25519 public key
# written as base64 of its 32 raw bytes: the first 10 characters of the RFC 4648 base32 (upper
# case) of the key's SHA-256. Stops the configuration when KEY is not such a key, naming the
# setting NAME (ULVO_TEAM_KEY when not given). deskupdate::TeamID is the
# same definition in C++; a test holds the two together.
#
# Usable from a project and in script mode: cmake -DULVO_TEAM_KEY=... -P cmake/team_key.cmake
# prints the identifier.
function(ulvo_team_id key var)
  set(name ULVO_TEAM_KEY)
  if(ARGC GREATER 2)
    set(name "${ARGV2}")
  endif()
  string(LENGTH "${key}" length)
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=$" OR NOT length EQUAL 44)
    message(FATAL_ERROR "${name} is not the base64 text of 32 bytes: ${key}")
  endif()
  find_program(ULVO_BASE64 base64 REQUIRED)
  if(CMAKE_SCRIPT_MODE_FILE)
    string(RANDOM LENGTH 12 tag)
    set(scratch "/tmp/ulvo-team-key-${tag}")
  else()
    set(scratch "${CMAKE_BINARY_DIR}/team-key")
  endif()
  file(WRITE "${scratch}.b64" "${key}\n")
  execute_process(COMMAND "${ULVO_BASE64}" -d INPUT_FILE "${scratch}.b64" OUTPUT_FILE "${scratch}.raw"
                  RESULT_VARIABLE status ERROR_QUIET)
  file(SIZE "${scratch}.raw" size)
  file(SHA256 "${scratch}.raw" digest)
  file(REMOVE "${scratch}.b64" "${scratch}.raw")
  if(NOT status EQUAL 0 OR NOT size EQUAL 32)
    message(FATAL_ERROR "${name} is not the base64 text of 32 bytes: ${key}")
  endif()
  # Ten characters of five bits each: the first 50 bits of the digest, from its first 52.
  string(SUBSTRING "${digest}" 0 13 head)
  math(EXPR bits "0x${head}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")
  set(id "")
  foreach(i RANGE 0 9)
    math(EXPR shift "47 - 5 * ${i}")
    math(EXPR index "(${bits} >> ${shift}) & 31")
    string(SUBSTRING "${alphabet}" ${index} 1 c)
    string(APPEND id "${c}")
  endforeach()
  set(${var} "${id}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ulvo_team_id("${ULVO_TEAM_KEY}" id)
  message("${id}")
endif()

# Compiles the built-in public keys into vxq_krtlib: reads every <id>.pub of the key
# directory at configure time (KRTA.pub and KRTB.pub must be there), checks that each is
# a key the program takes (krtlib/key_set.h), and writes them into a generated header,
# "KRTA" and "KRTB" first. Included from krtlib/CMakeLists.txt.

set(VXQKRT_KEYS_DIR "${CMAKE_SOURCE_DIR}/keys" CACHE PATH
    "Directory holding KRTA.pub, KRTB.pub and any other <id>.pub, the public keys compiled into the program")

# Fails the configuration unless `date` is YYYY-MM-DD and names a day that exists.
function(vxq_check_date file date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "${file}: expires=${date} is not a date YYYY-MM-DD")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  unset(last)
  set(days 31 28 31 30 31 30 31 31 30 31 30 31)
  math(EXPR leap "(${year} % 4 == 0 && ${year} % 100 != 0) || ${year} % 400 == 0")
  if(month GREATER 0 AND month LESS 13)
    math(EXPR index "${month} - 1")
    list(GET days ${index} last)
    if(month EQUAL 2 AND leap)
      set(last 29)
    endif()
  endif()
  if(year LESS 1 OR NOT DEFINED last OR day LESS 1 OR day GREATER last)
    message(FATAL_ERROR "${file}: expires=${date} is not a day of the calendar")
  endif()
endfunction()

# Appends to `out` (in the caller) the C++ initializer of the key in ${VXQKRT_KEYS_DIR}/<id>.pub.
function(vxq_read_public_key id out)
  set(file "${VXQKRT_KEYS_DIR}/${id}.pub")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Public key file ${file} is missing (see VXQKRT_KEYS_DIR)")
  endif()
  if(NOT id MATCHES "^[^: \t\r\n]+$")
    message(FATAL_ERROR "${file}: '${id}' cannot be a key id (no ':' or white space)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(STRINGS "${file}" lines)
  string(TOUPPER "${id}" wanted)
  set(section "")
  set(names type p q g y key expires revoked)
  foreach(name IN LISTS names)
    set(${name} "")
  endforeach()
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[(.*)\\]$")
      string(TOUPPER "${CMAKE_MATCH_1}" section)
    elseif(section STREQUAL wanted AND line MATCHES "^([A-Za-z0-9]+)[ \t]*=[ \t]*(.*)$")
      string(TOLOWER "${CMAKE_MATCH_1}" name)
      if(name IN_LIST names)
        set(${name} "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  string(TOLOWER "${type}" type)
  if(type STREQUAL "" OR type STREQUAL "dsa")
    set(needed p q g y)
  elseif(type STREQUAL "ed25519")
    set(needed key)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 64)
      message(FATAL_ERROR "${file}: key= must be the 64 hex digits of a 32-byte Ed25519 key")
    endif()
  else()
    message(FATAL_ERROR "${file}: unknown key type '${type}' (dsa or ed25519)")
  endif()
  foreach(name IN LISTS needed)
    if(NOT "${${name}}" MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${file}: section [${id}] has no hexadecimal value ${name}")
    endif()
    string(TOLOWER "${${name}}" ${name})
  endforeach()
  if(NOT expires STREQUAL "")
    vxq_check_date("${file}" "${expires}")
  endif()
  string(TOLOWER "${revoked}" revoked)
  if(NOT revoked MATCHES "^(|yes|no)$")
    message(FATAL_ERROR "${file}: revoked= must be yes or no")
  endif()
  set(${out} "${${out}}    {\"${id}\", \"${type}\", \"${p}\", \"${q}\", \"${g}\", \"${y}\", \"${key}\", \"${expires}\", \"${revoked}\"},\n" PARENT_SCOPE)
endfunction()

# KRTA and KRTB first, then the other key files in the order of their names.
file(GLOB VXQKRT_KEY_FILES CONFIGURE_DEPENDS RELATIVE "${VXQKRT_KEYS_DIR}" "${VXQKRT_KEYS_DIR}/*.pub")
list(SORT VXQKRT_KEY_FILES)
set(VXQKRT_KEY_IDS KRTA KRTB)
foreach(name IN LISTS VXQKRT_KEY_FILES)
  string(REGEX REPLACE "\\.pub$" "" id "${name}")
  if(NOT id IN_LIST VXQKRT_KEY_IDS)
    list(APPEND VXQKRT_KEY_IDS "${id}")
  endif()
endforeach()
set(VXQKRT_KEY_TABLE "")
foreach(id IN LISTS VXQKRT_KEY_IDS)
  vxq_read_public_key("${id}" VXQKRT_KEY_TABLE)
endforeach()

set(VXQKRT_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${VXQKRT_GENERATED_DIR}/krtlib/built_in_keys.h" CONTENT [=[
// Generated from the key files of @VXQKRT_KEYS_DIR@; do not edit.
#pragma once

namespace built_in_keys {

// The values of one key file's section, as a key file gives them (krtlib/key_set.h).
struct KeyText {
    const char* id;
    const char* type;
    const char* p;
    const char* q;
    const char* g;
    const char* y;
    const char* key;
    const char* expires;
    const char* revoked;
};

inline constexpr KeyText kKeys[] = {
@VXQKRT_KEY_TABLE@};

}  // namespace built_in_keys
]=] @ONLY)
target_include_directories(vxq_krtlib PRIVATE "${VXQKRT_GENERATED_DIR}")

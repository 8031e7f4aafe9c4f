# Compiles the built-in public keys into vxq_krtlib: reads KRTA.pub and KRTB.pub (INI
# sections [KRTA] and [KRTB] with p, q, g and y in hexadecimal) at configure time and
# writes them into a generated header. Included from krtlib/CMakeLists.txt.

set(VXQKRT_KEYS_DIR "${CMAKE_SOURCE_DIR}/keys" CACHE PATH
    "Directory holding KRTA.pub and KRTB.pub, the public keys compiled into the program")

# Sets <id>_p, <id>_q, <id>_g and <id>_y in the caller from ${VXQKRT_KEYS_DIR}/<id>.pub.
function(vxq_read_public_key id)
  set(file "${VXQKRT_KEYS_DIR}/${id}.pub")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Public key file ${file} is missing (see VXQKRT_KEYS_DIR)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(STRINGS "${file}" lines)
  set(section "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[(.*)\\]$")
      string(TOUPPER "${CMAKE_MATCH_1}" section)
    elseif(section STREQUAL id AND line MATCHES "^([pqgyPQGY])[ \t]*=[ \t]*([0-9a-fA-F]+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" name)
      string(TOLOWER "${CMAKE_MATCH_2}" value)
      set(${id}_${name} "${value}")
    endif()
  endforeach()
  foreach(name p q g y)
    if(NOT DEFINED ${id}_${name})
      message(FATAL_ERROR "${file}: section [${id}] has no hexadecimal value ${name}")
    endif()
    set(${id}_${name} "${${id}_${name}}" PARENT_SCOPE)
  endforeach()
endfunction()

vxq_read_public_key(KRTA)
vxq_read_public_key(KRTB)

set(VXQKRT_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${VXQKRT_GENERATED_DIR}/krtlib/built_in_keys.h" CONTENT [=[
// Generated from @VXQKRT_KEYS_DIR@/KRTA.pub and KRTB.pub; do not edit.
#pragma once

namespace built_in_keys {

struct KeyText {
    const char* p;
    const char* q;
    const char* g;
    const char* y;
};

inline constexpr KeyText kKRTA = {"@KRTA_p@", "@KRTA_q@", "@KRTA_g@", "@KRTA_y@"};
inline constexpr KeyText kKRTB = {"@KRTB_p@", "@KRTB_q@", "@KRTB_g@", "@KRTB_y@"};

}  // namespace built_in_keys
]=] @ONLY)
target_include_directories(vxq_krtlib PRIVATE "${VXQKRT_GENERATED_DIR}")

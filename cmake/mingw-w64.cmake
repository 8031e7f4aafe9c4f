# Cross-building for 64-bit Windows with Debian's mingw-w64. The -posix compilers,
# because only they have std::thread; everything links statically, so the programs
# need no DLL beside them. VXQKRT_WIN_PREFIX names the cross-built expat and libcrypto.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_MC_COMPILER ${triple}-windmc)

if(NOT VXQKRT_WIN_PREFIX)
  set(VXQKRT_WIN_PREFIX "$ENV{VXQKRT_WIN_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${VXQKRT_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# libcrypto is linked in; its own needs of the system follow it.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Static archives only, so that no import library pulls in a DLL (zlib has both).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Debian's mingw zlib ships its import library beside the archive; take the archive.
set(ZLIB_LIBRARY_RELEASE /usr/${triple}/lib/libz.a CACHE FILEPATH "zlib archive")

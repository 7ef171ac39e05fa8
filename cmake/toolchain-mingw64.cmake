# Windows x64 with mingw-w64's posix-threads GCC. The libraries come from the cache that
# scripts/windows-deps.sh fills; the programs it builds run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW_HOST}-windres)
set(CMAKE_AR ${CORVANE_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_MINGW_HOST}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${CORVANE_MINGW_HOST}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${CORVANE_MINGW_HOST}-objdump CACHE FILEPATH "")

# Asio and Beast make more sections than a PE object holds by default.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# One .exe that needs no DLL beyond Windows' own: libstdc++, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(DEFINED ENV{CORVANE_CACHE_DIR})
  set(CORVANE_MINGW_CACHE "$ENV{CORVANE_CACHE_DIR}/mingw-w64")
else()
  set(CORVANE_MINGW_CACHE "$ENV{HOME}/.cache/corvane-cypressbridge/mingw-w64")
endif()
set(CORVANE_MINGW_PREFIXES "")
set(CORVANE_WINEPREFIX "${CORVANE_MINGW_CACHE}/wine")
if(NOT DEFINED ENV{CORVANE_MINGW_NO_PREFIXES})
  if(NOT EXISTS "${CORVANE_MINGW_CACHE}/prefixes.cmake")
    message(FATAL_ERROR "No Windows libraries in ${CORVANE_MINGW_CACHE}: run scripts/windows-deps.sh first")
  endif()
  include("${CORVANE_MINGW_CACHE}/prefixes.cmake")
endif()

# Libraries, headers and CMake packages only from the cross prefixes; programs (go, node) from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_HOST} ${CORVANE_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and gtest_discover_tests) run under wine, in the prefix the deps script made.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CORVANE_WINEPREFIX}
                                  ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

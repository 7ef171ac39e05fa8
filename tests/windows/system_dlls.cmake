# cmake -DEXE=<program.exe> -DOBJDUMP=<objdump> -P system_dlls.cmake
# The Windows program must run from its .exe alone: every DLL it imports is one that Windows
# itself carries. A DLL of the toolchain (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) or of a library (libcrypto-3-x64.dll, ...) would be missing on a user's machine.
cmake_minimum_required(VERSION 3.25)
set(windows_dlls
    advapi32 bcrypt crypt32 dbghelp gdi32 iphlpapi kernel32 msvcrt mswsock ntdll ole32 oleaut32 rpcrt4
    secur32 shell32 shlwapi ucrtbase user32 userenv version ws2_32)
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (${status})")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${EXE} imports no DLL at all: not a Windows program?")
endif()
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  message(STATUS "imports ${dll}")
  if(NOT name IN_LIST windows_dlls AND NOT name MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} needs DLLs that Windows does not carry: ${foreign}")
endif()

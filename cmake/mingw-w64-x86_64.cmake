# Cross build for 64-bit Windows with Debian's mingw-w64. The POSIX thread
# model of the compiler is the one whose libstdc++ has std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARUSS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARUSS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARUSS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARUSS_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw tree only, never from the build
# machine's own /usr (header-only libraries are added by path, see windows_deps.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${TARUSS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs under wine on the build machine.
find_program(TARUSS_WINE wine)
if(TARUSS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARUSS_WINE})
endif()

# Cross-compiles for 64-bit Windows with Debian's mingw-w64, posix thread model
# (std::thread and std::mutex through winpthread).
#
# Every executable is linked statically: it runs with no DLLs beside it, on
# Windows and under Wine alike.
#
# Windows builds of our dependencies (see scripts/windows-deps) are found
# through MORVEK_WINDOWS_DEPS, a list of install prefixes; searches never look
# at the build machine's own headers and libraries.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MORVEK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVEK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVEK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVEK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MORVEK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MORVEK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Passed on to try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVEK_WINDOWS_DEPS)
if(NOT DEFINED MORVEK_WINDOWS_DEPS AND DEFINED ENV{MORVEK_WINDOWS_DEPS})
  set(MORVEK_WINDOWS_DEPS "$ENV{MORVEK_WINDOWS_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${MORVEK_MINGW_TRIPLE} ${MORVEK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test executables registered with CMake run under Wine when it is installed.
find_program(MORVEK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(MORVEK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEK_WINE64})
endif()

# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with mingw-w64 (posix threads, static runtime).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained .exe: the C and C++ runtimes and winpthreads linked in,
# so that it imports only system DLLs (KERNEL32, msvcrt, SETUPAPI).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Built programs run under wine where it is installed (tests, test discovery).
# The Windows tests set their own runner, which also chooses the wine prefix.
find_program(MLINK_WINE_PROGRAM NAMES wine wine64)
if(MLINK_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MLINK_WINE_PROGRAM})
endif()

# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, which
# std::thread and GoogleTest need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALLYO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALLYO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALLYO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TALLYO_MINGW_TRIPLET}-windres)

# Libraries and headers come from the cross sysroot only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TALLYO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs what this build makes (try_run, CTest of the cross build itself).
find_program(TALLYO_WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
if(TALLYO_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLYO_WINE_PROGRAM})
endif()

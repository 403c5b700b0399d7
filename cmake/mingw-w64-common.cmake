# What the mingw-w64 cross toolchain files share; each sets
# ZEM_MINGW_PROCESSOR (x86_64 or i686) and includes this.  The posix thread
# variant of the compilers is used: GoogleTest needs its std::thread and
# std::mutex.  Tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZEM_MINGW_PROCESSOR})
set(ZEM_MINGW_TRIPLE ${ZEM_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEM_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZEM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The wine loader that runs the tests; -DZEM_WINE=... picks another.  For
# 64-bit programs: the `wine` wrapper when installed, else the wine64 loader,
# which Debian keeps off the PATH.  For 32-bit programs: the wine32 loader
# itself (the wrapper picks it too, when wine32 is installed).
if(NOT ZEM_WINE)
  if(ZEM_MINGW_PROCESSOR STREQUAL "i686")
    find_program(ZEM_WINE NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  else()
    find_program(ZEM_WINE NAMES wine wine64 PATHS /usr/lib/wine)
  endif()
endif()
if(ZEM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEM_WINE})
endif()

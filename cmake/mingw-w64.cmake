# Cross-builds for 64-bit Windows with mingw-w64; tests run under wine.
set(ZEM_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

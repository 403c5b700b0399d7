# Cross-builds for 32-bit Windows (x86) with mingw-w64; tests run under the
# 32-bit wine loader (Debian's wine32, from the i386 architecture).
set(ZEM_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Cross-compiling for 32-bit Windows (x86) with Debian's mingw-w64 (the POSIX
# threading flavour: g++-mingw-w64-i686-posix). Programs built here run on
# this machine under 32-bit Wine (wine32, in a prefix of its own).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KINETRA_MINGW_TRIPLET i686-w64-mingw32)
set(KINETRA_MINGW_WINE wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (the POSIX
# threading flavour: g++-mingw-w64-x86-64-posix). Programs built here run on
# this machine under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KINETRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(KINETRA_MINGW_WINE wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

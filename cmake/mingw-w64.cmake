# Cross build for 64-bit Windows with Debian's mingw-w64, tests run under Wine.
#   cmake --preset windows    (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TGA_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: the win32 one of GCC 12 has no std::mutex, which the
# kernel double and GoogleTest use.
find_program(CMAKE_C_COMPILER NAMES ${TGA_MINGW_TRIPLE}-gcc-posix ${TGA_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TGA_MINGW_TRIPLE}-g++-posix ${TGA_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TGA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TGA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every binary carries its own C++ runtime, libgcc and winpthread, so that a
# host needs nothing beside tgafilter.dll and tessoral.dll, and Wine needs no
# path to the cross compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# ctest and test discovery run the Windows programs through Wine (by way of
# wine-test.sh, which tells a crash of Wine's loader after a reported pass
# from a failure). Debian's wine64 package installs the loader outside PATH.
find_program(TGA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TGA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test.sh ${TGA_WINE})
endif()

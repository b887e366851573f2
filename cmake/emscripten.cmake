# The emscripten toolchain, wherever it is installed (Debian's emscripten
# package, or an SDK whose em-config is on PATH): the web preset names this
# file, which includes emscripten's own.
find_program(TGA_EM_CONFIG em-config REQUIRED)
execute_process(COMMAND ${TGA_EM_CONFIG} EMSCRIPTEN_ROOT
  OUTPUT_VARIABLE tga_emscripten_root OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE tga_em_config_failed)
if(tga_em_config_failed OR NOT EXISTS "${tga_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake")
  message(FATAL_ERROR "em-config names no emscripten toolchain (install emscripten)")
endif()
include("${tga_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake")

# Debian's emscripten runs its JavaScript optimizer with modules of Debian's
# own node packages, which node finds only through NODE_PATH.
if(NOT DEFINED ENV{NODE_PATH} AND EXISTS /usr/share/nodejs/acorn)
  set(ENV{NODE_PATH} /usr/share/nodejs)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
endif()

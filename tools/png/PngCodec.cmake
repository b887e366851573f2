# The tool's PNG codec over zlib alone, and the codec's own tests, which need
# no other PNG library: both build the same for Linux and for Windows
# (mingw-w64, where the tests run under Wine). tools/CMakeLists.txt includes
# this file; so does the root for a Windows build without the tool.
if(WIN32)
  # Windows has no zlib1.dll: the codec takes zlib's static archive, so that
  # the programs need no DLL beside the filter's.
  find_library(TGA_ZLIB_STATIC NAMES libz.a REQUIRED)
  find_path(TGA_ZLIB_INCLUDE zlib.h REQUIRED)
  add_library(tga_zlib STATIC IMPORTED GLOBAL)
  set_target_properties(tga_zlib PROPERTIES IMPORTED_LOCATION ${TGA_ZLIB_STATIC}
    INTERFACE_INCLUDE_DIRECTORIES ${TGA_ZLIB_INCLUDE})
  set(tga_zlib_target tga_zlib)
else()
  find_package(ZLIB REQUIRED)
  set(tga_zlib_target ZLIB::ZLIB)
endif()
find_package(Threads REQUIRED)
set(TGA_PNG_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${PROJECT_SOURCE_DIR}/platform/Platform.cmake)

add_library(tgatool_png STATIC
  ${TGA_PNG_DIR}/PngFormat.cpp
  ${TGA_PNG_DIR}/PngReader.cpp
  ${TGA_PNG_DIR}/PngWriter.cpp)
target_include_directories(tgatool_png PUBLIC ${TGA_PNG_DIR})
target_link_libraries(tgatool_png PUBLIC tga_platform ${tga_zlib_target} Threads::Threads)
tga_warnings(tgatool_png)
# Filtering and unfiltering are loops over bytes that vectorize at -O3.
set_source_files_properties(${TGA_PNG_DIR}/PngReader.cpp ${TGA_PNG_DIR}/PngWriter.cpp
  PROPERTIES COMPILE_OPTIONS -O3)

if(TGA_BUILD_TESTS)
  if(NOT WIN32)
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  # Each case a test of its own (tool.png_codec.<Suite>.<Case>), so that
  # ctest -R picks one; on Windows the cases are listed under Wine when ctest
  # runs (the root's discovery mode), through the toolchain's emulator. A
  # parameter's name without its bytes, which hold addresses that differ from
  # build to build.
  add_executable(test_pngcodec ${TGA_PNG_DIR}/tests/test_pngcodec.cpp)
  target_link_libraries(test_pngcodec PRIVATE tgatool_png GTest::gtest GTest::gtest_main)
  target_include_directories(test_pngcodec PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(test_pngcodec PRIVATE PNG_FIXTURES="${TGA_PNG_DIR}/tests/png-fixtures")
  tga_warnings(test_pngcodec)
  gtest_discover_tests(test_pngcodec TEST_PREFIX tool.png_codec. NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS tool)
  if(NOT WIN32)
    # libpng reads what the writer writes and writes what the reader reads.
    find_package(PNG REQUIRED)
    add_executable(test_pngstream ${TGA_PNG_DIR}/tests/test_pngstream.cpp)
    target_link_libraries(test_pngstream PRIVATE tgatool_png PNG::PNG GTest::gtest GTest::gtest_main)
    # The tool runs as every tool test runs it (tools/tests/ToolProcess.h).
    target_include_directories(test_pngstream PRIVATE ${PROJECT_SOURCE_DIR}/tools/tests
      ${PROJECT_SOURCE_DIR}/tests/support)
    # The tool's encode, which sets the reader's limits, runs in one test;
    # on Linux this file is included only with the tool.
    target_compile_definitions(test_pngstream PRIVATE
      PNG_ORACLE_SCRIPT="${TGA_PNG_DIR}/tests/png_oracle.py"
      PNG_FIXTURES="${TGA_PNG_DIR}/tests/png-fixtures"
      TGATOOL_PATH="$<TARGET_FILE:tgatool>")
    add_dependencies(test_pngstream tgatool)
    tga_warnings(test_pngstream)
    gtest_discover_tests(test_pngstream TEST_PREFIX tool.png_stream. NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60 PROPERTIES LABELS tool)
  endif()
endif()

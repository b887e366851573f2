# What differs between POSIX and Windows, for the tool and its PNG codec
# (Platform.h). PngCodec.cmake includes this file.
include_guard(GLOBAL)
if(WIN32)
  add_library(tgatool_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/PlatformWindows.cpp)
  target_link_libraries(tgatool_platform PUBLIC shell32)  # CommandLineToArgvW
else()
  add_library(tgatool_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/PlatformPosix.cpp)
endif()
target_include_directories(tgatool_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tgatool_platform PUBLIC ${CMAKE_DL_LIBS})
tga_warnings(tgatool_platform)

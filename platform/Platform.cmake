# What differs between POSIX and Windows (Platform.h), for the image library,
# the tool and its PNG codec. The root includes this file.
include_guard(GLOBAL)
if(WIN32)
  add_library(tga_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/PlatformWindows.cpp)
  target_link_libraries(tga_platform PUBLIC shell32)  # CommandLineToArgvW
else()
  add_library(tga_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/PlatformPosix.cpp)
endif()
target_include_directories(tga_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tga_platform PUBLIC ${CMAKE_DL_LIBS})
tga_warnings(tga_platform)

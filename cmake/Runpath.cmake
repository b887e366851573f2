# Runtime search paths with no empty entry. For a target it rewrites at
# install time, CMake pads the build tree's RUNPATH with empty entries, and
# the loader takes an empty entry as the current folder: a library of a
# needed name there (libz.so.1 in a folder of downloaded files) would be
# loaded. So each installed target is linked once, with paths relative to
# its own place that serve the build tree and the installed tree alike.
#   tga_runpath(TARGET [INSTALL path...] [BUILD path...])
function(tga_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INSTALL;BUILD")
  set(paths ${arg_INSTALL})
  foreach(path IN LISTS arg_BUILD)
    if(NOT path IN_LIST paths)
      list(APPEND paths ${path})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${paths}")
endfunction()

# The path from a folder of the build tree to the project's build folder,
# where the shared libraries are, as a RUNPATH entry.
function(tga_path_to_libraries variable from)
  file(RELATIVE_PATH up "${from}" "${PROJECT_BINARY_DIR}")
  if(up STREQUAL "")
    set(${variable} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${variable} "$ORIGIN/${up}" PARENT_SCOPE)
  endif()
endfunction()

# The RUNPATH entry by which a module installed in `destination` (a folder
# under the install prefix, or an absolute one) finds the install's shared
# libraries: relative to its own place where both folders are under the
# prefix, so that the installed tree can move; the library folder's full path
# otherwise.
function(tga_path_to_installed_libraries variable destination)
  if(IS_ABSOLUTE "${destination}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(${variable} "${CMAKE_INSTALL_FULL_LIBDIR}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH up /p/${destination} /p/${CMAKE_INSTALL_LIBDIR})
    set(${variable} "$ORIGIN/${up}" PARENT_SCOPE)
  endif()
endfunction()

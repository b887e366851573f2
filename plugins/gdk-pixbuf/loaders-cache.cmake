# Writes a loaders.cache of the modules in SYSTEM_DIR and MODULE (when given),
# listed by file name as gdk-pixbuf-query-loaders lists a folder, so that the
# module sits where an install into SYSTEM_DIR would put it.
#   cmake -DQUERY=gdk-pixbuf-query-loaders -DSYSTEM_DIR=DIR [-DMODULE=SO] -DOUTPUT=FILE -P loaders-cache.cmake
file(GLOB modules "${SYSTEM_DIR}/*.so")
set(keyed "")
foreach(path IN LISTS modules MODULE)
  if(path)
    get_filename_component(name "${path}" NAME)
    # A module of the same name in SYSTEM_DIR is an older install of ours.
    list(FILTER keyed EXCLUDE REGEX "^${name}\\|")
    list(APPEND keyed "${name}|${path}")
  endif()
endforeach()
list(SORT keyed)
set(paths "")
foreach(entry IN LISTS keyed)
  string(REGEX REPLACE "^[^|]*\\|" "" path "${entry}")
  list(APPEND paths "${path}")
endforeach()
execute_process(COMMAND "${QUERY}" ${paths} OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc
  ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${QUERY} failed (${rc}): ${errors}")
endif()
# A module that cannot be loaded is left out with a warning only.
if(MODULE)
  file(READ "${OUTPUT}" cache)
  string(FIND "${cache}" "\"${MODULE}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${MODULE} cannot be loaded by gdk-pixbuf, so ${OUTPUT} leaves it out: ${errors}")
  endif()
endif()

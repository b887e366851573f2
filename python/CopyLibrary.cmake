# Copies a shared library into the package folder under its SONAME with its
# RUNPATH set to $ORIGIN alone, as the wheel has it: the build tree's
# libraries also look in the build folder, which a copy must not.
#   cmake -DSOURCE=lib.so.0.10.0 -DTARGET=pkg/lib.so.0 -P CopyLibrary.cmake
file(COPY_FILE "${SOURCE}" "${TARGET}")
file(READ_ELF "${TARGET}" RUNPATH runpath)
if(runpath)
  file(RPATH_SET FILE "${TARGET}" NEW_RPATH "$ORIGIN")
endif()

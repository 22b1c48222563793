# The release tree's flags (VORRIN_RELEASE, configured by scripts/release.sh).
# The same sources build the same bytes wherever they are checked out and
# whenever they are built:
#  - the source and build directories are named /vorrin-<version> and
#    /vorrin-<version>/build in the DWARF (-ffile-prefix-map also covers
#    __FILE__), so a report's file names are paths in the release's source
#    tree;
#  - the PE timestamp of the programs and of their stripped copies and debug
#    files is VORRIN_SOURCE_DATE_EPOCH (the time of the commit), which both
#    the linker and objcopy read from SOURCE_DATE_EPOCH;
#  - nothing else differs from the tested tree: the same compiler options,
#    the same code.
if(NOT VORRIN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VORRIN_RELEASE needs VORRIN_SOURCE_DATE_EPOCH, the release's time in "
                      "seconds since 1970 (scripts/release.sh takes it from the last commit)")
endif()
set(VORRIN_RELEASE_ROOT /vorrin-${PROJECT_VERSION})
# GCC tries the prefix maps from the last one given backwards, so the build
# directory, which may lie inside the source tree, comes last.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=${VORRIN_RELEASE_ROOT}
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=${VORRIN_RELEASE_ROOT}/build)
set(VORRIN_RELEASE_ENV ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VORRIN_SOURCE_DATE_EPOCH})
set(CMAKE_C_LINKER_LAUNCHER ${VORRIN_RELEASE_ENV})
set(CMAKE_CXX_LINKER_LAUNCHER ${VORRIN_RELEASE_ENV})

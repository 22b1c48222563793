# libdeflate (Debian's 1.14), the ZIP container's deflate engine, as the
# target vorrin_libdeflate.
#  - Windows tree: no package ships it for mingw-w64, so scripts/libdeflate.sh
#    fetches Debian's source package, checks it as apt does and cross-compiles
#    its static library into VORRIN_DEPS_DIR, here at configure time (once:
#    a folder that holds the library is taken as it is).  The programs link
#    it statically, as they link zlib.
#  - native trees: the libdeflate-dev package.
if(VORRIN_WINDOWS)
  set(VORRIN_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH
      "Where scripts/libdeflate.sh keeps Debian's libdeflate source package and its mingw-w64 build")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/libdeflate.sh ${VORRIN_DEPS_DIR}
                  RESULT_VARIABLE _libdeflate_result)
  if(NOT _libdeflate_result EQUAL 0)
    message(FATAL_ERROR "scripts/libdeflate.sh ${VORRIN_DEPS_DIR} failed (${_libdeflate_result}): "
                        "libdeflate for the Windows tree could not be fetched or built")
  endif()
  set(_libdeflate ${VORRIN_DEPS_DIR}/libdeflate-mingw)
  add_library(vorrin_libdeflate STATIC IMPORTED GLOBAL)
  set_target_properties(vorrin_libdeflate PROPERTIES
    IMPORTED_LOCATION ${_libdeflate}/lib/libdeflate.a
    INTERFACE_INCLUDE_DIRECTORIES ${_libdeflate}/include)
else()
  find_path(VORRIN_LIBDEFLATE_INCLUDE libdeflate.h)
  find_library(VORRIN_LIBDEFLATE_LIBRARY NAMES deflate)
  if(NOT VORRIN_LIBDEFLATE_INCLUDE OR NOT VORRIN_LIBDEFLATE_LIBRARY)
    message(FATAL_ERROR "libdeflate is missing: the package libdeflate-dev (scripts/setup.sh installs it)")
  endif()
  add_library(vorrin_libdeflate UNKNOWN IMPORTED GLOBAL)
  set_target_properties(vorrin_libdeflate PROPERTIES
    IMPORTED_LOCATION ${VORRIN_LIBDEFLATE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${VORRIN_LIBDEFLATE_INCLUDE})
endif()

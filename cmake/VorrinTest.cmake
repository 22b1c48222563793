# GoogleTest for both trees and the helper that declares a unit-test binary.
include(GoogleTest)

if(VORRIN_WINDOWS)
  # Debian ships GoogleTest as sources; build them with the cross compiler.
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(VORRIN_GTEST_LIBS gtest gtest_main)

  set(VORRIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
  find_package(GTest REQUIRED)
  set(VORRIN_GTEST_LIBS GTest::gtest GTest::gtest_main)
endif()

# vorrin_test_programs(TARGET PROGRAM...)
# The test binary TARGET starts these programs of the tree: each one's path
# reaches its code as NAME_EXE (vorrin as VORRIN_EXE, slotsim as
# SLOTSIM_EXE, the fixture vorrin_fixture as FIXTURE_EXE, crashapp as
# CRASHAPP_EXE, ...), and they are built before it.
function(vorrin_test_programs target)
  foreach(_p ${ARGN})
    if(_p STREQUAL "vorrin_fixture")
      set(_macro FIXTURE_EXE)
    else()
      string(TOUPPER "${_p}_EXE" _macro)
    endif()
    target_compile_definitions(${target} PRIVATE ${_macro}="$<TARGET_FILE:${_p}>")
  endforeach()
  add_dependencies(${target} ${ARGN})
endfunction()

# vorrin_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [TIMEOUT s]
#              [PROGRAMS vorrin slotsim ...])
# Builds one test binary; each TEST becomes its own ctest entry (discovered
# when ctest runs, so the build never has to start Wine).  PROGRAMS: the
# programs it starts (vorrin_test_programs).
function(vorrin_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROGRAMS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${VORRIN_GTEST_LIBS})
  if(T_PROGRAMS)
    vorrin_test_programs(${name} ${T_PROGRAMS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

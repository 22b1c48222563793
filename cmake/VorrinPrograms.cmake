# What the Windows programs carry, and the release tree's stripped programs.
#
#   vorrin_program_info(TARGET DESCRIPTION)
#       a shipped program: its version resource (file and product version
#       from the project's version, the description, names) and the
#       application manifest;
#   vorrin_manifest_all_programs()
#       every other executable of the tree gets the manifest alone (called
#       once, after every folder has declared its targets);
#   vorrin_release_programs(TARGET...)
#       release tree only: release/TARGET.exe, stripped of everything but
#       what runs, with a .gnu_debuglink to release/TARGET.debug, which holds
#       the DWARF (objcopy --only-keep-debug).
#
# The manifest (cmake/vorrin.manifest) is the same for every program: the
# system's version queries then give the tests, the fixtures and the shipped
# programs the same answer, and they take the same branches of the code.

set(VORRIN_MANIFEST ${CMAKE_SOURCE_DIR}/cmake/vorrin.manifest)
set(VORRIN_PRODUCT "vorrin")
set(VORRIN_COMPANY "vorrin project")

function(vorrin_program_info target description)
  set(VORRIN_RC_NAME ${target})
  set(VORRIN_RC_FILE ${target}.exe)
  set(VORRIN_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres reads the manifest itself; a change to it rebuilds the object.
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target}
                              PROPERTIES OBJECT_DEPENDS ${VORRIN_MANIFEST})
  set_target_properties(${target} PROPERTIES VORRIN_PROGRAM_INFO ON)
endfunction()

function(vorrin_manifest_all_programs)
  set(rc ${CMAKE_BINARY_DIR}/resources/manifest.rc)
  file(CONFIGURE OUTPUT ${rc} CONTENT
       "// The application manifest alone (cmake/VorrinPrograms.cmake).\n1 24 \"${VORRIN_MANIFEST}\"\n")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(has_info ${t} VORRIN_PROGRAM_INFO)
      if(type STREQUAL "EXECUTABLE" AND NOT has_info)
        target_sources(${t} PRIVATE ${rc})
        set_source_files_properties(${rc} TARGET_DIRECTORY ${t}
                                    PROPERTIES OBJECT_DEPENDS ${VORRIN_MANIFEST})
      endif()
    endforeach()
  endwhile()
endfunction()

function(vorrin_release_programs)
  set(out ${CMAKE_BINARY_DIR}/release)
  file(MAKE_DIRECTORY ${out})
  foreach(t ${ARGN})
    # The test programs exist only with VORRIN_TESTS.
    if(NOT TARGET ${t})
      continue()
    endif()
    # objcopy stamps its output with SOURCE_DATE_EPOCH (else with the
    # current time); the debug link names the file without its folder, with
    # its CRC, so the link is made in the folder of both.
    add_custom_command(OUTPUT ${out}/${t}.exe ${out}/${t}.debug
      COMMAND ${VORRIN_RELEASE_ENV} ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${t}> ${t}.debug
      COMMAND ${VORRIN_RELEASE_ENV} ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${t}.debug
              $<TARGET_FILE:${t}> ${t}.exe
      DEPENDS ${t}
      WORKING_DIRECTORY ${out}
      COMMENT "Release: release/${t}.exe (stripped) and release/${t}.debug"
      VERBATIM)
    add_custom_target(${t}_release DEPENDS ${out}/${t}.exe ${out}/${t}.debug)
  endforeach()
endfunction()

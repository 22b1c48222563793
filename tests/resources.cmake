# The programs' version resource and application manifest, read back from
# the built executables under Wine (Windows tree only).
if(VORRIN_WINDOWS)
  vorrin_gtest(resources_test SOURCES resources_test.cpp LIBS vorrin_support
    PROGRAMS vorrin slotsim vorrin_fixture crashapp)
  target_compile_definitions(resources_test PRIVATE
    VORRIN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    VORRIN_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    VORRIN_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  target_link_libraries(resources_test PRIVATE version)
endif()

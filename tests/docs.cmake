# The shell commands of the documentation (README.md, docs/*.md and the
# examples' READMEs) run as written from the top of a fresh copy of the
# repository, with the Windows tree under test as build/windows: one test per
# page (doc_commands_README_md, ...), so that the pages run in parallel.
# The pages a release ships (all but README.md) run again from the top of
# the unpacked release that release_reproducible made and checked
# (release_docs_docs_slotsim_md, ...), as someone who holds only the
# release runs them.
if(VORRIN_WINDOWS)
  file(GLOB _vorrin_doc_pages CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/examples/*/README.md)
  foreach(_page ${_vorrin_doc_pages})
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" _name "${_page}")
    add_test(NAME doc_commands_${_name}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/doc_commands.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${_page})
    set_tests_properties(doc_commands_${_name} PROPERTIES TIMEOUT 400 LABELS docs)
    if(NOT _page STREQUAL "README.md")
      add_test(NAME release_docs_${_name}
               COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/doc_commands.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${_page}
                       ${CMAKE_CURRENT_BINARY_DIR}/release/release.zip)
      set_tests_properties(release_docs_${_name} PROPERTIES TIMEOUT 400 LABELS docs
                           FIXTURES_REQUIRED vorrin_release_zip)
    endif()
  endforeach()
endif()

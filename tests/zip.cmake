# ZIP container: unit tests in both trees; the Info-ZIP interoperability
# cases run in the native tree (inside zip_test), and the Windows tree checks
# ziptool.exe under Wine against the native zip and unzip.
vorrin_gtest(zip_test SOURCES zip_test.cpp LIBS vorrin_archive_zip TIMEOUT 300)
if(VORRIN_WINDOWS)
  add_test(NAME zip_wine_interop
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zip_wine_interop.sh
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ziptool>)
  set_tests_properties(zip_wine_interop PROPERTIES TIMEOUT 300)
endif()

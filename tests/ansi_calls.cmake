# scripts/ansi_calls.py, the check that the product calls the system with
# UTF-16 text only, on this repository and on copies with a call planted
# (native tree: plain Python, no Wine).  scripts/test.sh runs the check
# itself on the repository too, as a check of its own in the summary.
if(NOT VORRIN_WINDOWS)
  add_test(NAME ansi_calls
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ansi_calls_test.py
                   ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/ansi_calls)
endif()

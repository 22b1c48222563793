# Regular-expression engine (portable: both trees, fuzz targets).
add_library(vorrin_regexp STATIC ${CMAKE_CURRENT_LIST_DIR}/regexp.cpp)
target_include_directories(vorrin_regexp PUBLIC ${CMAKE_SOURCE_DIR})

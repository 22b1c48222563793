# ZIP container (portable: both trees) over zlib, with libdeflate's deflate.
find_package(Threads REQUIRED)
# The C runtime's differences in one file per platform, as support/ keeps them.
if(VORRIN_WINDOWS)
  set(_zip_platform zip_files_win.cpp)
else()
  set(_zip_platform zip_files_posix.cpp)
endif()
add_library(vorrin_archive_zip STATIC zip_front.cpp zip_write.cpp zip_deflate.cpp zip_read.cpp zip_files.cpp zip_names.cpp
                                      ${_zip_platform})
target_include_directories(vorrin_archive_zip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vorrin_archive_zip PUBLIC vorrin_support ZLIB::ZLIB vorrin_libdeflate Threads::Threads)

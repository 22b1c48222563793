# ZIP container (portable: both trees) over zlib, with libdeflate's deflate.
find_package(Threads REQUIRED)
add_library(vorrin_archive_zip STATIC zip_front.cpp zip_write.cpp zip_deflate.cpp zip_read.cpp zip_files.cpp zip_names.cpp)
target_include_directories(vorrin_archive_zip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vorrin_archive_zip PUBLIC vorrin_support ZLIB::ZLIB vorrin_libdeflate Threads::Threads)

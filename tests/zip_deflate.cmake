# The join of separately deflated chunks (archive/zip_deflate.h): both trees.
vorrin_gtest(zip_deflate_test SOURCES zip_deflate_test.cpp LIBS vorrin_archive_zip TIMEOUT 300)

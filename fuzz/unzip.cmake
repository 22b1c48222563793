vorrin_fuzz(fuzz_unzip SOURCES fuzz_unzip.cpp LIBS vorrin_archive_zip)

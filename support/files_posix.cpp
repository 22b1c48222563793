// The file helpers of the native tree that have a Win32 twin in files_win.cpp.
#include <stdio.h>
#include <unistd.h>

#include "support/files.h"

int flush_to_disk(FILE* f) { return fsync(fileno(f)) == 0 ? 0 : -1; }

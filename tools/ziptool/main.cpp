// ziptool: the ZIP container from the command line, exactly as the runner
// drives it.
//   ziptool zip ARCHIVE FILE...     quorl_zip(ZIP_IT, ARCHIVE, FILE...)
//   ziptool unzip ARCHIVE [DIR]     quorl_zip(UNZIP_IT, ARCHIVE, [DIR])
// The exit code is quorl_zip's result (the Info-ZIP commands' codes); a
// wrong command line gives 10 after a usage line on standard error.
#include "archive/zip.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "zip") == 0) {
        std::vector<std::string> files(argv + 3, argv + argc);
        return quorl_zip(ZIP_IT, argv[2], &files);
    }
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "unzip") == 0) {
        std::vector<std::string> dir(argv + 3, argv + argc);
        return quorl_zip(UNZIP_IT, argv[2], &dir);
    }
    fprintf(stderr, "usage: ziptool zip ARCHIVE FILE...\n       ziptool unzip ARCHIVE [DIR]\n");
    return 10;
}

// ziptool: the ZIP container from the command line, exactly as the runner
// drives it.
//   ziptool zip ARCHIVE FILE...     quorl_zip(ZIP_IT, ARCHIVE, FILE...)
//   ziptool unzip ARCHIVE [DIR]     quorl_zip(UNZIP_IT, ARCHIVE, [DIR])
//   ziptool --help | -h             the usage on standard output, status 0
// The exit code is quorl_zip's result (the Info-ZIP commands' codes); a
// wrong command line gives 10 after the usage on standard error.  Names
// are UTF-8 (the system's UTF-16 command line on Windows); a name the
// container refuses is described on standard error.
#include "archive/zip.h"

#include <stdio.h>
#include <string.h>

#include "support/utf8.h"

static const char USAGE[] =
    "usage: ziptool zip ARCHIVE FILE...\n"
    "       ziptool unzip ARCHIVE [DIR]\n"
    "Makes or unpacks a ZIP archive with the container vorrin uses; the exit\n"
    "status is the Info-ZIP command's code (10 for a wrong command line).\n";

int main(int argc, char** argv) {
    utf8_arguments(argc, argv);
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    char refusal[1024] = "";
    ZIP_OPTIONS options = {};
    options.refusal = refusal;
    options.refusal_size = sizeof refusal;
    int r = -1;
    if (argc >= 3 && strcmp(argv[1], "zip") == 0) {
        std::vector<std::string> files(argv + 3, argv + argc);
        r = quorl_zip(ZIP_IT, argv[2], &files, options);
    } else if ((argc == 3 || argc == 4) && strcmp(argv[1], "unzip") == 0) {
        std::vector<std::string> dir(argv + 3, argv + argc);
        r = quorl_zip(UNZIP_IT, argv[2], &dir, options);
    }
    if (r >= 0) {
        if (refusal[0]) fprintf(stderr, "ziptool: %s\n", refusal);
        return r;
    }
    fputs(USAGE, stderr);
    return 10;
}

// Stand-in for the archive steps until ZIP support is linked in: a job
// without archives passes through untouched; a job that names one is
// refused at once rather than run without its input or output.
#include "runner/archives.h"

#include <stdio.h>

#include "runner/job.h"
#include "runner/task.h"

void unzip_inputs() {
    if (job_desc.unzip_input.zipfilenames.empty()) return;
    fprintf(stderr, "input archive %s: archives are not supported by this build of vorrin\n",
            job_desc.unzip_input.zipfilenames[0].c_str());
    runner_exit(1);
}

void write_initial_file_list() {
    if (job_desc.zip_output.zipfilename.empty()) return;
    fprintf(stderr, "output archive %s: archives are not supported by this build of vorrin\n",
            job_desc.zip_output.zipfilename.c_str());
    runner_exit(1);
}

void zip_outputs() {
    if (job_desc.zip_output.zipfilename.empty()) return;
    fprintf(stderr, "output archive %s: archives are not supported by this build of vorrin\n",
            job_desc.zip_output.zipfilename.c_str());
    kill_daemons();
    runner_exit(1);
}

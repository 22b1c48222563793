// Contents of the runner's checkpoint file and of a task's fraction-done
// file, and the job's weighted fraction.  Portable: standard C++ and stdio.
#include "runner/checkpoint.h"

#include "runner/run.h"
#include "support/errors.h"
#include "support/files.h"

int write_checkpoint_file(const char* path, int ntasks, double cpu_time) {
    FILE* f = open_path(path, "w");
    if (!f) return ERR_WRITE_FAILED;
    int retval = 0;
    if (fprintf(f, "%d %f\n", ntasks, cpu_time) < 0 || fflush(f) != 0) retval = ERR_WRITE_FAILED;
    if (retval == 0 && flush_to_disk(f) != 0) retval = ERR_WRITE_FAILED;
    if (fclose(f) != 0) retval = ERR_WRITE_FAILED;
    return retval;
}

int read_checkpoint_from(FILE* f, int& ntasks, double& cpu_time) {
    ntasks = 0;
    cpu_time = 0;
    int n = 0;
    double cpu = 0;
    if (fscanf(f, "%d %lf", &n, &cpu) == 2) {
        ntasks = n;
        cpu_time = cpu;
    }
    return 0;
}

int read_checkpoint(int& ntasks, double& cpu_time) {
    ntasks = 0;
    cpu_time = 0;
    FILE* f = open_path(CHECKPOINT_FILE, "r");
    if (!f) return ERR_OPEN_FAILED;
    read_checkpoint_from(f, ntasks, cpu_time);
    fclose(f);
    return 0;
}

double read_fraction_done_from(FILE* f) {
    // Only the tail matters: the task appends its progress line by line.  On
    // a file shorter than 32 bytes the seek fails and reading starts at 0.
    fseek(f, -32, SEEK_END);
    double value = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        double v;
        // A "nan" piece is a number to sscanf but no progress: passed over.
        if (sscanf(line, "%lf", &v) == 1 && v == v) value = v;
    }
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    return value;
}

double read_fraction_done(const char* name) {
    FILE* f = open_path(name, "r");
    if (!f) return 0;
    double value = read_fraction_done_from(f);
    fclose(f);
    return value;
}

double job_fraction_done(const RUN& run, double task_fraction, double weight) {
    // A job whose tasks all weigh nothing has no measurable progress; 0 is
    // reported until quorl_finish reports 1, never a value that is no number.
    if (run.total_weight <= 0) return 0;
    return task_fraction * weight / run.total_weight + run.weight_completed / run.total_weight;
}

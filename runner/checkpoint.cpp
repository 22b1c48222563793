// Contents of the runner's checkpoint file and of a task's fraction-done
// file, and the job's weighted fraction.  Portable: standard C++ and stdio.
#include "runner/checkpoint.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "runner/run.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/strings.h"

int write_checkpoint_file(const char* path, int ntasks, double cpu_time) {
    FILE* f = open_path(path, "w");
    if (!f) return ERR_WRITE_FAILED;
    int retval = 0;
    if (fprintf(f, "%d %f\n", ntasks, cpu_time) < 0 || fflush(f) != 0) retval = ERR_WRITE_FAILED;
    if (retval == 0 && flush_to_disk(f) != 0) retval = ERR_WRITE_FAILED;
    if (fclose(f) != 0) retval = ERR_WRITE_FAILED;
    return retval;
}

int read_checkpoint_from(FILE* f, int& ntasks, double& cpu_time, const char** why) {
    ntasks = 0;
    cpu_time = 0;
    const char* damage = nullptr;
    // The line the runner writes is "%d %f\n", well under 64 bytes; a file
    // larger than the buffer is not one of its lines.
    char text[CHECKPOINT_TEXT_MAX + 1];
    size_t n = fread(text, 1, sizeof text, f);
    text[n < sizeof text ? n : sizeof text - 1] = 0;
    char* p = text;
    char* end = nullptr;
    long long count = 0;
    double cpu = 0;
    while (is_ascii_space((unsigned char)*p)) p++;
    if (n >= sizeof text) {
        damage = "longer than a checkpoint line";
        goto done;
    }
    if (n == 0 || *p == 0) {
        damage = "empty";
        goto done;
    }
    if (strlen(text) != n) {
        damage = "holds a zero byte";
        goto done;
    }
    // Digits only: strtoll alone would take a sign, blanks and a count
    // beyond int, which msvcrt's %d used to turn into INT_MAX.
    if (*p < '0' || *p > '9') {
        damage = "no task count";
        goto done;
    }
    errno = 0;
    count = strtoll(p, &end, 10);
    if (errno == ERANGE || count > INT_MAX) {
        damage = "task count out of range";
        goto done;
    }
    p = end;
    if (!is_ascii_space((unsigned char)*p)) {
        damage = "no CPU time after the task count";
        goto done;
    }
    while (is_ascii_space((unsigned char)*p)) p++;
    // strtod takes "nan", "inf" and hexadecimal too; whatever it takes must
    // still be a finite number of seconds >= 0.
    cpu = strtod(p, &end);
    if (end == p) {
        damage = "no CPU time after the task count";
        goto done;
    }
    if (!isfinite(cpu) || cpu < 0) {
        damage = "CPU time not a finite number of seconds >= 0";
        goto done;
    }
    p = end;
    while (is_ascii_space((unsigned char)*p)) p++;
    if (*p != 0) {
        damage = "text after the CPU time";
        goto done;
    }
    ntasks = (int)count;
    cpu_time = cpu + 0.0;  // -0 reads as 0
done:
    if (why) *why = damage;
    return damage ? CHECKPOINT_DAMAGED : 0;
}

int read_checkpoint(int& ntasks, double& cpu_time, const char** why) {
    ntasks = 0;
    cpu_time = 0;
    if (why) *why = nullptr;
    FILE* f = open_path(CHECKPOINT_FILE, "r");
    if (!f) return ERR_OPEN_FAILED;
    int r = read_checkpoint_from(f, ntasks, cpu_time, why);
    fclose(f);
    return r;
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

// A fraction for the client: a finite number in [0, 1], whatever the
// weights and a task's file made of it (0 for one that is no number).
static double sound_fraction(double f) {
    if (!(f >= 0)) return 0;  // NaN too
    return f > 1 ? 1 : f;
}

double job_fraction_done(const RUN& run, double task_fraction, double weight) {
    // A job whose tasks all weigh nothing has no measurable progress; 0 is
    // reported until quorl_finish reports 1, never a value that is no number.
    if (!(run.total_weight > 0) || !isfinite(run.total_weight)) return 0;
    return sound_fraction(sound_fraction(task_fraction) * weight / run.total_weight +
                          run.weight_completed / run.total_weight);
}

double finished_fraction(const RUN& run, int ntasks) {
    double done = 0, total = 0;
    for (size_t i = 0; i < run.job.tasks.size(); i++) {
        total += run.job.tasks[i].weight;
        if ((long long)i < (long long)ntasks) done += run.job.tasks[i].weight;
    }
    if (!(total > 0) || !isfinite(total)) return 0;
    return sound_fraction(done / total);
}

bool cpu_figure_possible(double cpu, double wall, int cores) {
    if (!isfinite(cpu) || cpu < 0 || !isfinite(wall)) return false;
    if (cores < 1) cores = 1;
    // Times come in steps of 10 ms (16 ms on older Windows) at each end of
    // the process's life, on each processor.
    const double STEP = 0.02;
    double life = wall > 0 ? wall : 0;
    return cpu <= (life + STEP) * cores;
}

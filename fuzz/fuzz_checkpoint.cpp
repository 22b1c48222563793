// Reads arbitrary bytes as the runner's checkpoint file and as a task's
// fraction-done file, through in-memory streams.  Checks what the polling
// loop relies on: a fraction that is a number in [0, 1], and a checkpoint
// read that is either sound (a task count >= 0 and a finite CPU time >= 0)
// or damaged with both values 0, never anything the client could be told
// as a CPU time that is no number.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "runner/checkpoint.h"
#include "fuzz/fuzz_util.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    discard_target_stderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; an empty file reads as nothing
    // anyway, which the unit tests cover.
    if (size == 0 || size > 65536) return 0;
    char* copy = (char*)malloc(size);
    if (!copy) return 0;
    for (size_t i = 0; i < size; i++) copy[i] = (char)data[i];

    FILE* f = fmemopen(copy, size, "r");
    if (f) {
        double fraction = read_fraction_done_from(f);
        check(fraction == fraction && fraction >= 0 && fraction <= 1);
        fclose(f);
    }
    f = fmemopen(copy, size, "r");
    if (f) {
        int ntasks = -1;
        double cpu = -1;
        const char* why = nullptr;
        int r = read_checkpoint_from(f, ntasks, cpu, &why);
        check(r == 0 || r == CHECKPOINT_DAMAGED);
        check(ntasks >= 0 && cpu == cpu && cpu >= 0 && cpu < HUGE_VAL);
        check((r == 0) == (why == nullptr));
        if (r != 0) check(ntasks == 0 && cpu == 0);
        fclose(f);
    }
    free(copy);
    return 0;
}

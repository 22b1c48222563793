// Drives the init-data reader over arbitrary bytes: the whole document with
// its nested preference, host, proxy and coprocessor readers, followed by the
// copy that the runner takes, so that the owned project_preferences string
// is duplicated and freed on every path.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "records/init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    APP_INIT_DATA& slot = slot_init_data();
    free_init_data(slot);
    clear_init_data(slot);
    parse_init_data_file(f, slot);
    fclose(f);

    // Whatever was read, every text must still be terminated in its array.
    if (memchr(slot.user_name, 0, sizeof slot.user_name) == nullptr) __builtin_trap();
    if (memchr(slot.host_info.p_features, 0, sizeof slot.host_info.p_features) == nullptr)
        __builtin_trap();
    if (slot.host_info.coprocs.count > COPROC_MAX_ENTRIES) __builtin_trap();
    if (slot.host_info.opencl_cpu_prop_count > HOST_MAX_OPENCL_CPU_PROPS) __builtin_trap();

    static APP_INIT_DATA copy;
    clear_init_data(copy);
    quorl_get_init_data(copy);
    if (copy.project_preferences && slot.project_preferences &&
        strcmp(copy.project_preferences, slot.project_preferences) != 0)
        __builtin_trap();
    free_init_data(copy);
    free_init_data(slot);
    return 0;
}

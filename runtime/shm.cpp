// The channel protocol and the segment's name (portable: both trees; the
// attach is shm_attach_win.cpp).  See shm.h for the layout.
#include "runtime/shm.h"

#include <stdio.h>
#include <string.h>

#include "support/errors.h"
#include "support/strings.h"

bool SHM_CHANNEL::has_message() const {
    return __atomic_load_n(&full, __ATOMIC_ACQUIRE) != 0;
}

bool SHM_CHANNEL::send(const char* text) {
    if (has_message()) return false;
    if (!text) text = "";
    // The other process reads these bytes only after it sees the flag, so
    // writing them before the release store below is race-free.
    strlcpy(message, text, SHM_MESSAGE_MAX + 1);
    __atomic_store_n(&full, (unsigned char)1, __ATOMIC_RELEASE);
    return true;
}

bool SHM_CHANNEL::receive(char* dest) {
    if (!has_message()) return false;
    // The writer is another process: never trust its terminator.  Copy at
    // most 1022 characters and always terminate.
    size_t n = 0;
    while (n < SHM_MESSAGE_MAX && message[n] != '\0') {
        dest[n] = message[n];
        n++;
    }
    dest[n] = '\0';
    __atomic_store_n(&full, (unsigned char)0, __ATOMIC_RELEASE);
    return true;
}

int make_shm_name(const char* base_name, char* out, size_t size) {
    if (!out || size == 0) return ERR_BAD_PARAMETER;
    out[0] = '\0';
    if (!base_name) return ERR_NULL_ARGUMENT;
    size_t len = strlen(base_name);
    if (len > SHM_BASE_NAME_MAX || 4 + len + 1 > size) return ERR_BAD_PARAMETER;
    snprintf(out, size, "shm_%s", base_name);
    return 0;
}

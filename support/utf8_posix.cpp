// The system's texts outside Windows are UTF-8 already: see utf8.h.
#include <string.h>

#include "support/utf8.h"

std::string system_text_to_utf8(const char* s, size_t n) {
    if (!s) return std::string();
    return std::string(s, strnlen(s, n));
}

void utf8_arguments(int& argc, char**& argv) {
    (void)argc;
    (void)argv;
}

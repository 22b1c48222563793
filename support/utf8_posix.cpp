// The system's texts outside Windows are UTF-8 already: see utf8.h.
#include <string.h>

#include "support/utf8.h"

std::string system_text_to_utf8(const char* s, size_t n) {
    if (!s) return std::string();
    return std::string(s, strnlen(s, n));
}

// Outside Windows there are no code page tables: a document that declares
// anything but UTF-8, ISO-8859-1 or UTF-16 cannot be read there.
bool code_page_open(unsigned id, CODE_PAGE& out) {
    (void)id;
    out = CODE_PAGE();
    return false;
}

bool code_page_pair(const CODE_PAGE& page, unsigned char lead, unsigned char trail, unsigned long* cp) {
    (void)page;
    (void)lead;
    (void)trail;
    (void)cp;
    return false;
}

unsigned system_code_page() { return 28591; }

void utf8_arguments(int& argc, char**& argv) {
    (void)argc;
    (void)argv;
}

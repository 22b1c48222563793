// What the system's debugging library names at given addresses of a program
// file, for the symboliser's test: under Wine that is Wine's dbghelp, the
// library that writes the crash reports' names there.
//
//   symbols_probe PROGRAM ADDRESSES OUT
//
// loads PROGRAM into dbghelp at its own image base, with the options the
// crash report uses, and writes for each address of the file ADDRESSES (hex,
// one a line) a line ADDRESS<tab>FUNCTION<tab>OFFSET<tab>FILE<tab>LINE into
// OUT (ADDRESS and OFFSET in hex, LINE in decimal; the last four empty where
// the library names nothing, the last two where it has no line), the form of "tools/symbolize --lookup".  Exit status 0, or 1
// with a line on standard error naming what failed.
#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The report's options (stack_walker_win.cpp) without SYMOPT_DEBUG.
const DWORD PROBE_OPTIONS = 0x000B0231;

char symbol_storage[sizeof(SYMBOL_INFO) + 2048];

// The image base the file asks for; 0 when it is no PE file.
DWORD64 image_base(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    unsigned char head[4096];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (n < 0x40 || head[0] != 'M' || head[1] != 'Z') return 0;
    DWORD pe = 0;
    memcpy(&pe, head + 0x3C, sizeof pe);
    if (pe > n - 24 - 32 || memcmp(head + pe, "PE\0\0", 4) != 0) return 0;
    WORD magic = 0;
    memcpy(&magic, head + pe + 24, sizeof magic);
    if (magic != 0x20B) return 0;
    DWORD64 base = 0;
    memcpy(&base, head + pe + 24 + 24, sizeof base);
    return base;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: symbols_probe PROGRAM ADDRESSES OUT\n");
        return 1;
    }
    int result = 1;
    HANDLE process = GetCurrentProcess();
    bool initialized = false;
    FILE* in = nullptr;
    FILE* out = nullptr;
    DWORD64 base = image_base(argv[1]);
    char line[64];
    if (!base) {
        fprintf(stderr, "symbols_probe: %s is no 64-bit PE file\n", argv[1]);
        goto done;
    }
    SymSetOptions(PROBE_OPTIONS);
    if (!SymInitialize(process, nullptr, FALSE)) {
        fprintf(stderr, "symbols_probe: SymInitialize: GetLastError = %lu\n", GetLastError());
        goto done;
    }
    initialized = true;
    if (!SymLoadModuleEx(process, nullptr, argv[1], nullptr, base, 0, nullptr, 0)) {
        fprintf(stderr, "symbols_probe: SymLoadModuleEx(%s): GetLastError = %lu\n", argv[1], GetLastError());
        goto done;
    }
    in = fopen(argv[2], "r");
    if (!in) {
        fprintf(stderr, "symbols_probe: cannot open %s\n", argv[2]);
        goto done;
    }
    out = fopen(argv[3], "w");
    if (!out) {
        fprintf(stderr, "symbols_probe: cannot create %s\n", argv[3]);
        goto done;
    }
    while (fgets(line, sizeof line, in)) {
        DWORD64 address = strtoull(line, nullptr, 16);
        if (!address) continue;
        SYMBOL_INFO* sym = (SYMBOL_INFO*)symbol_storage;
        memset(symbol_storage, 0, sizeof symbol_storage);
        sym->SizeOfStruct = sizeof(SYMBOL_INFO);
        sym->MaxNameLen = (ULONG)(sizeof symbol_storage - sizeof(SYMBOL_INFO));
        DWORD64 displacement = 0;
        IMAGEHLP_LINE64 where;
        memset(&where, 0, sizeof where);
        where.SizeOfStruct = sizeof where;
        DWORD line_displacement = 0;
        if (!SymFromAddr(process, address, &displacement, sym)) {
            fprintf(out, "%llx\t\t\t\t\n", (unsigned long long)address);
            continue;
        }
        fprintf(out, "%llx\t%s\t%llx\t", (unsigned long long)address, sym->Name,
                (unsigned long long)displacement);
        if (SymGetLineFromAddr64(process, address, &line_displacement, &where) && where.FileName)
            fprintf(out, "%s\t%lu\n", where.FileName, (unsigned long)where.LineNumber);
        else
            fprintf(out, "\t\n");
    }
    result = 0;
done:
    if (out && fclose(out) != 0) result = 1;
    if (in) fclose(in);
    if (initialized) SymCleanup(process);
    return result;
}

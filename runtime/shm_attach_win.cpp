// Attaching the client's segment (Windows tree only).  See shm.h.
#include "runtime/shm.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "support/utf8_win.h"

int attach_client_shm(const char* name, void*& mapping_out, CLIENT_SHM*& view_out) {
    mapping_out = nullptr;
    view_out = nullptr;
    if (!name) return -1;
    char global_name[SHM_NAME_MAX];
    if (strlen(name) + 7 + 1 > sizeof global_name) return -1;  // never attach under a cut name
    snprintf(global_name, sizeof global_name, "Global\\%s", name);

    // The client may have created the segment in the global namespace (a
    // service) or in the session's own; try the global one first.  Under Wine
    // the two are separate namespaces, so a plain-name segment fails the first
    // open with error 2 and is found by the second.
    // The name comes from the init data, in UTF-8 like every text there.
    std::wstring wglobal, wname;
    if (!to_wide(global_name, wglobal) || !to_wide(name, wname)) return -1;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wglobal.c_str());
    if (!mapping) mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wname.c_str());
    if (!mapping) return -1;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) {
        CloseHandle(mapping);
        return -1;
    }
    // A segment smaller than the layout would fault on the last channels.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) == 0 || info.RegionSize < SHM_SEGMENT_SIZE) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        return -1;
    }
    mapping_out = mapping;
    view_out = static_cast<CLIENT_SHM*>(view);
    return 0;
}

// The programs' resources read back from the built executables with the
// system's own calls: the version resource as Explorer's properties and
// PowerShell's VersionInfo read it (GetFileVersionInfo, VerQueryValue), and
// the application manifest as the loader reads it (an activation context
// made from the executable's resource, queried with QueryActCtx).  Plus what
// the manifest does: this test program carries it too, and under the test
// prefix (Windows 10) it gets the version a Windows 10 or 11 machine gives.
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

struct PROGRAM {
    const char* build_path;   // as the compiler saw it
    const char* file_name;    // OriginalFilename
    const char* description;  // FileDescription; null: no version resource
};

const PROGRAM PROGRAMS[] = {
    {VORRIN_EXE, "vorrin.exe", "vorrin job runner"},
    {SLOTSIM_EXE, "slotsim.exe", "slotsim client simulator for vorrin"},
    {FIXTURE_EXE, "vorrin_fixture.exe", nullptr},
    {CRASHAPP_EXE, "crashapp.exe", nullptr},
};

// The systems the manifest declares, oldest first: 7, 8, 8.1, 10 and 11.
const GUID SUPPORTED_OS[] = {
    {0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}},
    {0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}},
    {0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}},
    {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}},
};

std::string guid_text(const GUID& g) {
    char s[64];
    snprintf(s, sizeof s, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned long)g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
             g.Data4[6], g.Data4[7]);
    return s;
}

// The version resource's string value `key` in the block its translation
// names; "(missing)" when there is none.
std::string version_string(const std::vector<char>& data, const char* key) {
    struct LANG_CODEPAGE {
        WORD language, codepage;
    }* translation = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", (LPVOID*)&translation, &len) ||
        !translation || len < sizeof *translation)
        return "(no translation)";
    char query[128];
    snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
             translation->codepage, key);
    char* value = nullptr;
    if (!VerQueryValueA(data.data(), query, (LPVOID*)&value, &len) || !value) return "(missing)";
    return value;
}

TEST(resources, version_resource_of_each_shipped_program) {
    for (const PROGRAM& p : PROGRAMS) {
        if (!p.description) continue;
        std::string path = windows_path(p.build_path);
        SCOPED_TRACE(path);
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
        ASSERT_GT(size, 0u) << "no version resource, GetLastError " << GetLastError();
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\", (LPVOID*)&fixed, &len) && fixed);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        DWORD ms = MAKELONG(VORRIN_VERSION_MINOR, VORRIN_VERSION_MAJOR);
        DWORD ls = MAKELONG(0, VORRIN_VERSION_PATCH);
        EXPECT_EQ(fixed->dwFileVersionMS, ms);
        EXPECT_EQ(fixed->dwFileVersionLS, ls);
        EXPECT_EQ(fixed->dwProductVersionMS, ms);
        EXPECT_EQ(fixed->dwProductVersionLS, ls);
        EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_APP);
        EXPECT_EQ(fixed->dwFileOS, (DWORD)VOS_NT_WINDOWS32);
        EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "debug, pre-release or patched flags";

        struct {
            const char* key;
            std::string want;
        } strings[] = {
            {"FileVersion", VORRIN_VERSION},
            {"ProductVersion", VORRIN_VERSION},
            {"ProductName", "vorrin"},
            {"FileDescription", p.description},
            {"OriginalFilename", p.file_name},
            {"CompanyName", "vorrin project"},
        };
        for (auto& s : strings) EXPECT_EQ(version_string(data, s.key), s.want) << s.key;
    }
}

// The activation context of the executable's manifest (resource 1), as the
// loader makes it when the program starts; null when the manifest is
// missing or the system refuses it (a program whose manifest is refused
// does not start at all on Windows).
HANDLE manifest_context(const std::string& path) {
    ACTCTXA ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = path.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEA(1);
    HANDLE h = CreateActCtxA(&ctx);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

TEST(resources, manifest_of_every_program) {
    for (const PROGRAM& p : PROGRAMS) {
        std::string path = windows_path(p.build_path);
        SCOPED_TRACE(path);
        HANDLE ctx = manifest_context(path);
        ASSERT_NE(ctx, nullptr) << "no manifest the system accepts, GetLastError " << GetLastError();

        ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level;
        memset(&level, 0, sizeof level);
        SIZE_T got = 0;
        EXPECT_TRUE(QueryActCtxW(0, ctx, nullptr, RunlevelInformationInActivationContext, &level,
                                 sizeof level, &got))
            << GetLastError();
        EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
        EXPECT_EQ(level.UiAccess, 0u);

        alignas(8) char buf[1024];
        memset(buf, 0, sizeof buf);
        ASSERT_TRUE(QueryActCtxW(0, ctx, nullptr, CompatibilityInformationInActivationContext, buf,
                                 sizeof buf, &got))
            << GetLastError();
        // The element grew a MaxVersionTested field in Windows 10 1903 (and
        // Wine has the longer form, mingw-w64's header the shorter): the
        // size written tells them apart.
        std::vector<std::string> declared, wanted;
        DWORD count = *(const DWORD*)buf;
        ASSERT_LE(count, 16u);
        size_t stride = 0, first = 0;
        if (got == 8 + 32 * (SIZE_T)count) {
            stride = 32;
            first = 8;
        } else if (got == 4 + sizeof(COMPATIBILITY_CONTEXT_ELEMENT) * (SIZE_T)count) {
            stride = sizeof(COMPATIBILITY_CONTEXT_ELEMENT);
            first = 4;
        }
        ASSERT_NE(stride, 0u) << count << " elements in " << got << " bytes";
        for (DWORD i = 0; i < count; i++) {
            COMPATIBILITY_CONTEXT_ELEMENT e;
            memcpy(&e, buf + first + i * stride, sizeof e);
            EXPECT_EQ(e.Type, ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS);
            declared.push_back(guid_text(e.Id));
        }
        for (const GUID& g : SUPPORTED_OS) wanted.push_back(guid_text(g));
        EXPECT_EQ(declared, wanted);

        // Left out on purpose (docs/releasing.md): a windowless program has
        // no DPI to declare, the code relies on the system's ANSI code page,
        // and paths longer than MAX_PATH are not handled throughout.
        const wchar_t* absent[][2] = {
            {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"},
            {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"},
            {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"longPathAware"},
            {L"http://schemas.microsoft.com/SMI/2019/WindowsSettings", L"activeCodePage"},
            {L"http://schemas.microsoft.com/SMI/2020/WindowsSettings", L"heapType"},
        };
        for (auto& a : absent) {
            WCHAR value[64] = L"";
            SIZE_T n = 0;
            BOOL found = QueryActCtxSettingsW(0, ctx, a[0], a[1], value, 64, &n);
            EXPECT_FALSE(found) << "the manifest declares a setting it must not";
        }
        ReleaseActCtx(ctx);
    }
}

// This program carries the same manifest (every program of the tree does),
// and the test prefix is set to Windows 10: the version query then answers
// what Windows 10 and 11 answer a program with this manifest, 10.0, where
// without the manifest they (and Wine) answer 6.2.
TEST(resources, manifest_makes_version_queries_answer_windows_10) {
    OSVERSIONINFOA v;
    memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&v));
#pragma GCC diagnostic pop
    EXPECT_EQ(v.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.dwMajorVersion, 10u) << "version " << v.dwMajorVersion << "." << v.dwMinorVersion;
    EXPECT_EQ(v.dwMinorVersion, 0u);
}

}  // namespace

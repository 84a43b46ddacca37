// Where the platform's DLLs come from when copies of them lie beside the program, as they may in
// the run directory, which receives downloaded files. This suite's folder holds such copies (the
// build plants them). The suite leaves out SetDefaultDllDirectories, as Windows 7 without its
// update must, so a load by bare name takes them. Wine then maps its own DLL but names it by the
// planted copy's path, which is what the suite looks at. The exes' import tables are checked by
// check_imports.py beside this file.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/win_test_util.h"
#include "install/package_check.h"
#include "platform/file_version.h"
#include "platform/proxy.h"
#include "platform/win32/sspi_handles.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// The DLLs that the build plants here, each a copy of planted_dll.cpp. Not version.dll and
// netapi32.dll: Wine's own gdi32 and secur32 import them by name, from here, whatever we do.
constexpr std::array<const wchar_t*, 6> kPlanted = {L"secur32.dll", L"crypt32.dll", L"comctl32.dll",
                                                    L"ole32.dll",   L"shell32.dll", L"winhttp.dll"};
// What the platform loads from System32.
constexpr std::array<const wchar_t*, 6> kSystemDlls = {
    L"secur32.dll", L"crypt32.dll", L"ole32.dll", L"shell32.dll", L"winhttp.dll", L"version.dll"};

std::wstring module_path(HMODULE module) {
    std::wstring path(MAX_PATH + 1, L'\0');
    path.resize(::GetModuleFileNameW(module, path.data(), MAX_PATH + 1));
    return path;
}

fs::path own_folder() {
    return fs::path(module_path(nullptr)).parent_path();
}

fs::path system_folder() {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    return fs::path(std::wstring(folder, n));
}

bool same_path(const fs::path& a, const fs::path& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The paths of the modules this process has loaded, the suite's exe left out.
std::vector<fs::path> loaded_modules() {
    std::vector<fs::path> paths;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return paths;
    }
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Module32FirstW(snapshot, &entry); more;
         more = ::Module32NextW(snapshot, &entry)) {
        if (!same_path(entry.szExePath, module_path(nullptr))) {
            paths.emplace_back(entry.szExePath);
        }
    }
    ::CloseHandle(snapshot);
    return paths;
}

// The marks that a planted copy leaves when it is loaded: none may be there.
std::vector<std::wstring> marks_in(const fs::path& folder) {
    std::vector<std::wstring> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == L".loaded") {
            found.push_back(entry.path().filename().wstring());
        }
    }
    return found;
}

void remove_marks(const fs::path& folder) {
    for (const std::wstring& mark : marks_in(folder)) {
        fs::remove(folder / mark);
    }
}

// Marks of an earlier run would stand for this one's.
const bool marks_cleared = [] {
    remove_marks(own_folder());
    return true;
}();

TEST(DllSearch, TheCopiesArePlantedHere) {
    ASSERT_TRUE(marks_cleared);
    for (const wchar_t* dll : kPlanted) {
        EXPECT_TRUE(fs::is_regular_file(own_folder() / dll)) << win32::narrow(dll);
    }
}

// First, before the TLS DLLs bring in what they need: the package check's libgcrypt loads
// nothing at all (its entropy gatherer would load netapi32.dll by name; a check needs none).
TEST(DllSearch, TheSignatureCheckLoadsNoDll) {
    const std::vector<fs::path> before = loaded_modules();
    std::array<std::uint8_t, 32> key;
    key.fill(0x11);
    const std::array<std::uint8_t, 64> signature{};
    const std::uint8_t message[3] = {1, 2, 3};
    EXPECT_FALSE(install::ed25519_verify(key, message, signature));
    EXPECT_EQ(loaded_modules().size(), before.size());
}

TEST(DllSearch, SystemDllsComeFromTheSystemFolder) {
    for (const wchar_t* dll : kSystemDlls) {
        SCOPED_TRACE(win32::narrow(dll));
        const HMODULE module = win32::system_library(dll);
        ASSERT_NE(module, nullptr) << ::GetLastError();
        EXPECT_TRUE(same_path(module_path(module), system_folder() / dll))
            << win32::narrow(module_path(module));
    }
    EXPECT_EQ(win32::system_library(L"zr-no-such.dll"), nullptr);
}

// This suite carries the product's manifest: common controls 6 come from the system's assembly
// store, as the manifest asks, or from System32; never from here.
TEST(DllSearch, CommonControlsComeFromTheManifestsAssembly) {
    const HMODULE module = win32::side_by_side_library(L"comctl32.dll");
    ASSERT_NE(module, nullptr) << ::GetLastError();
    const fs::path path = module_path(module);
    EXPECT_FALSE(same_path(path.parent_path(), own_folder())) << path.string();
    EXPECT_NE(::GetProcAddress(module, "InitCommonControlsEx"), nullptr);
}

// What the platform loads on first use, through the calls the product makes; afterwards no
// module of this process lives in this folder, and no copy left its mark.
TEST(DllSearch, NoPlantedCopyIsLoadedByTheProductsCalls) {
    const auto version =
        platform::file_version(win32::narrow(wintest::windows_path(L"" ZR_UPDATER_EXE)));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, (platform::FileVersion{2, 0, 0, 0}));
    EXPECT_NE(win32::sspi(), nullptr);
    EXPECT_NE(win32::crypt32(), nullptr);
    platform::UserProxyConfig proxy;
    static_cast<void>(platform::read_user_proxy_config(proxy));
    const std::vector<fs::path> modules = loaded_modules();
    EXPECT_GT(modules.size(), 5u);
    for (const fs::path& path : modules) {
        for (const wchar_t* dll : kPlanted) {
            EXPECT_FALSE(same_path(path, own_folder() / dll)) << path.string();
        }
    }
    EXPECT_TRUE(marks_in(own_folder()).empty());
}

}  // namespace
}  // namespace zr

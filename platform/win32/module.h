// Libraries, module names, resources, version information and dialog templates.
//
// Module names keep their Windows form: "X.dll" means the shared object "X.so"
// (compared case-insensitively on the base name) and backslashes in a path are
// path separators. An HMODULE is the loader's handle of the shared object.
#pragma once

#include <string>

#include "win32/types.h"

// void(*)() rather than the platform's INT_PTR(*)(): the compiler lets it be cast to any
// function type without a -Wcast-function-type warning, and it is never called as is.
typedef void(WINAPI* FARPROC)();

#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)((WORD)(i)))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_VERSION MAKEINTRESOURCEA(16)

#define VS_VERSION_INFO 1
#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS__WINDOWS32 0x00000004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

// One resource of a module: type and name are integer ids (MAKEINTRESOURCEA) or texts.
struct Win32ResourceEntry {
    LPCSTR type;
    LPCSTR name;
    const void* data;
    DWORD size;
};

struct Win32ResourceTable {
    DWORD magic;
    DWORD count;
    const Win32ResourceEntry* entries;
};

namespace win32 {
constexpr DWORD kResourceTableMagic = 0x52534331u;  // "RSC1"
}  // namespace win32

#define WIN32_RESOURCE_TABLE_SYMBOL win32_module_resources
#define WIN32_RESOURCE_TABLE_SYMBOL_NAME "win32_module_resources"
typedef const Win32ResourceTable* (*Win32ResourceTableFunction)();

// Defines the resources of the module it is compiled into, e.g.
//   WIN32_RESOURCE_TABLE({ RT_VERSION, MAKEINTRESOURCEA(1), &version, sizeof version },
//                        { RT_DIALOG, "mcSetup", &setupDialog, sizeof setupDialog });
// Use it once per module (library or program), at namespace scope outside any
// unnamed namespace; a program needs its symbols exported (-rdynamic). Each
// module exports a function of the same name that gives its own table (a
// function, not a data symbol: several modules may define it).
#define WIN32_RESOURCE_TABLE(...)                                                                                     \
    static const Win32ResourceEntry win32ModuleResourceEntries_[] = {__VA_ARGS__};                                    \
    static const Win32ResourceTable win32ModuleResourceTable_ = {                                                     \
        win32::kResourceTableMagic,                                                                                   \
        (DWORD)(sizeof win32ModuleResourceEntries_ / sizeof win32ModuleResourceEntries_[0]),                          \
        win32ModuleResourceEntries_};                                                                                 \
    extern "C" __attribute__((visibility("default"), used)) const Win32ResourceTable* WIN32_RESOURCE_TABLE_SYMBOL() { \
        return &win32ModuleResourceTable_;                                                                            \
    }                                                                                                                 \
    static_assert(true, "")

// Version resource (type RT_VERSION, id VS_VERSION_INFO) as a module defines it.
struct Win32VersionString {
    LPCSTR key;
    LPCSTR value;
};
constexpr int kWin32MaxVersionStrings = 16;
struct Win32VersionInfo {
    WORD fileVersion[4];  // major, minor, build, revision
    WORD productVersion[4];
    WORD language;                                        // e.g. 0x0409
    WORD codePage;                                        // e.g. 0x04E4
    Win32VersionString strings[kWin32MaxVersionStrings];  // unused entries have key NULL
};

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// Dialog template (type RT_DIALOG), in dialog units.
struct DialogItemTemplate {
    LPCSTR className;  // "STATIC", "BUTTON", "EDIT", "COMBOBOX", "msctls_progress32", ...
    LPCSTR text;
    int id;
    int x, y, cx, cy;
    DWORD style;
};
struct DialogTemplate {
    LPCSTR caption;
    int x, y, cx, cy;
    LPCSTR fontName;
    WORD pointSize;
    DWORD style;
    const DialogItemTemplate* items;
    int itemCount;
};

// Loads "dir/X.dll" as "dir/X.so" (no extension: ".so" is added); a bare name is
// looked for beside the program first, then where the loader looks.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Drops one load of the module; unloaded when the last goes.
BOOL FreeLibrary(HMODULE hLibModule);
// An export of that very module (never one of its dependencies), or NULL.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL: the program. "X.dll": the loaded X.so, else NULL (ERROR_MOD_NOT_FOUND).
// Adds no load, as on Windows.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// Full path of the module (NULL: the program). Too small a buffer gets size-1
// characters and a NUL, the result is nSize and the error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
// The loaded module of that name (as GetModuleHandleA), or with FROM_ADDRESS the one whose
// image holds the address. Adds a load for FreeLibrary unless UNCHANGED_REFCOUNT; PIN keeps
// the module until the process ends (not with UNCHANGED_REFCOUNT: ERROR_INVALID_PARAMETER).
// On failure *phModule is NULL.
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);

// Finds a resource in the module's own table; names compare case-insensitively.
HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
// The resource's data in place (module memory: valid while the module is loaded).
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// The address of loaded resource data.
LPVOID LockResource(HGLOBAL hResData);
// The size the module gave its resource.
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Resources are never copied, so there is nothing to free.
BOOL FreeResource(HGLOBAL hResData);

// Size of the self-contained version block of the file (0 when it has none);
// *lpdwHandle is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version block (at most dwLen bytes); it stays valid after the
// library is unloaded.
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// "\\" gives VS_FIXEDFILEINFO, "\\VarFileInfo\\Translation" the language and code
// page WORDs, "\\StringFileInfo\\040904E4\\Key" the text (length counts the NUL).
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

namespace win32 {
// The Windows module name as the shared object's path: backslashes become '/',
// a trailing ".dll" becomes ".so", and a name without extension gets ".so".
std::string posixModulePath(const char* name);
// The loader's message for the calling thread's last failed LoadLibraryA.
const char* lastLoaderError() noexcept;
}  // namespace win32

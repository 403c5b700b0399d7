// A host that loads the shared library at run time, leaves archive objects
// in a chosen state and unloads the library, so that the unload report runs
// as it does in a real host.  The report is the only thing written to
// standard error.
//
//   leak_host <library> <archive> <case>
//
// Cases: unreleased, released, off (report switched on, then off),
// addref-release (one extra reference taken and dropped), two-one-released,
// failed-creates (three creations that fail, nothing else).
//
// On Windows the report is a message box; before unloading, the host points
// the library's import of MessageBoxA at a function that writes caption and
// text to standard error instead, in the form the POSIX build uses.
#include <cstdio>
#include <cstring>
#include <string>

#include "zem.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The host leaves objects unreleased on purpose; a leak checker built into
// a sanitized host must not add its own report to standard error.
#if defined(__GNUC__) && !defined(_WIN32)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}
// Options in the environment override the defaults above; this does not.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return 1; }
#endif

namespace {

using CreateFn = Zem_read* (*)(const char*);
using DumpFn = void (*)(bool);

int fail(const char* what) {
    std::fprintf(stdout, "leak_host: %s\n", what);
    return 2;
}

#ifdef _WIN32
using Library = HMODULE;
Library load(const char* path) { return LoadLibraryA(path); }
void* symbol(Library lib, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(lib, name));
}

int WINAPI messageBoxToStderr(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::fprintf(stderr, "%s\n%s", caption, text);
    std::fflush(stderr);
    return IDOK;
}

// Walks the import descriptors of the loaded module for user32.dll's
// MessageBoxA and redirects its address-table slot.
bool patchMessageBox(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    HMODULE user32 = GetModuleHandleA("user32.dll");
    FARPROC real = user32 ? GetProcAddress(user32, "MessageBoxA") : nullptr;

    auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
    for (; d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "user32.dll") != 0) continue;
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        auto* names = d->OriginalFirstThunk
                          ? reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk)
                          : nullptr;
        for (std::size_t i = 0; slots[i].u1.Function != 0; ++i) {
            bool match;
            if (names && !IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) {
                auto* byName =
                    reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
                match =
                    std::strcmp(reinterpret_cast<const char*>(byName->Name), "MessageBoxA") == 0;
            } else {
                match = real && reinterpret_cast<FARPROC>(slots[i].u1.Function) == real;
            }
            if (!match) continue;
            DWORD old;
            if (!VirtualProtect(&slots[i].u1.Function, sizeof slots[i].u1.Function, PAGE_READWRITE,
                                &old))
                return false;
            slots[i].u1.Function = reinterpret_cast<ULONG_PTR>(&messageBoxToStderr);
            VirtualProtect(&slots[i].u1.Function, sizeof slots[i].u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

bool prepareUnload(Library lib) { return patchMessageBox(lib); }
void unload(Library lib) { FreeLibrary(lib); }
#else
using Library = void*;
Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library lib, const char* name) { return dlsym(lib, name); }
bool prepareUnload(Library) { return true; }
void unload(Library lib) { dlclose(lib); }
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: leak_host <library> <archive> <case>");
    const char* archive = argv[2];
    const std::string which = argv[3];
#ifdef _WIN32
    _setmode(_fileno(stderr), _O_BINARY);  // the report's line feeds as they are
#endif

    Library lib = load(argv[1]);
    if (!lib) return fail("cannot load the library");
    auto create = reinterpret_cast<CreateFn>(symbol(lib, "zemCreate"));
    auto dump = reinterpret_cast<DumpFn>(symbol(lib, "zemDumpMemoryLeaks"));
    if (!create || !dump) return fail("the library lacks zemCreate or zemDumpMemoryLeaks");

    dump(true);
    if (which == "failed-creates") {
        std::string missing = std::string(archive) + ".missing";
        for (int i = 0; i < 3; ++i)
            if (create(missing.c_str())) return fail("a missing archive was created");
    } else {
        Zem_read* object = create(archive);
        if (!object) return fail("zemCreate failed");
        if (which == "unreleased") {
        } else if (which == "released") {
            object->Release();
        } else if (which == "off") {
            dump(false);
        } else if (which == "addref-release") {
            object->AddRef();
            object->Release();
        } else if (which == "two-one-released") {
            Zem_read* second = create(archive);
            if (!second) return fail("the second zemCreate failed");
            second->Release();
        } else {
            return fail("unknown case");
        }
    }
    if (!prepareUnload(lib)) return fail("cannot redirect the library's MessageBoxA");
    unload(lib);
    return 0;
}

/* A host in plain C that uses an archive object the way a compiled C++ host
 * does: through the object's table of virtual functions, by slot number.  It
 * loads the shared library at run time and calls the slots of the platform's
 * C++ ABI (zem.h):
 *
 *   Windows (Microsoft's layout): 0 destructor, 1 AddRef, 2 Release, 3 SetKeys;
 *     on 32-bit Windows as __thiscall (object in ECX, callee pops)
 *   elsewhere (g++/clang layout):  2 AddRef, 3 Release, 4 SetKeys
 *
 *   slot_host <library> <archive> <entry> <expected file> <word0> <word1>
 *
 * The archive must hold <entry> with the bytes of <expected file> under the
 * key words; <entry> must not name a loose file from the working folder.
 * Prints one line per check and "slot_host: ok" at the end; exits 0 only
 * when every check passed.
 *
 * Built with ZEM_MSVC_ABI_CALLS (slot_host_msvc, Windows only), it also calls
 * the operations through C++ code compiled for Microsoft's C++ ABI
 * (hosts/msvc/msvc_calls.cpp).
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zem.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* The slot numbers and the shape of a call through them. */
#ifdef _WIN32
enum { SLOT_DESTRUCTOR = 0, SLOT_ADDREF = 1, SLOT_RELEASE = 2, SLOT_SETKEYS = 3 };
#if defined(__i386__) || defined(_M_IX86)
/* What Microsoft's compiler emits for a member call: __thiscall. */
#define SLOT_CALL __thiscall
#else
#define SLOT_CALL
#endif
typedef void*(SLOT_CALL* DestructorFn)(Zem_read* self, unsigned int flags);
#else
enum { SLOT_ADDREF = 2, SLOT_RELEASE = 3, SLOT_SETKEYS = 4 };
#define SLOT_CALL
#endif
typedef uint32_t(SLOT_CALL* CountFn)(Zem_read* self);
typedef bool(SLOT_CALL* SetKeysFn)(Zem_read* self, uint32_t word0, uint32_t word1);

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
/* The other way a C host on 32-bit Windows reaches a __thiscall function, for
 * compilers that do not take __thiscall on a pointer type (Microsoft's C
 * compiler): __fastcall passes its first argument in ECX and its second in
 * EDX, the rest on the stack, popped by the callee; with a dummy second
 * argument that is the shape of __thiscall. */
#define HAVE_FASTCALL_SHAPE 1
typedef uint32_t(__fastcall* FastCountFn)(Zem_read* self, void* unusedEdx);
#endif

#ifdef ZEM_MSVC_ABI_CALLS
/* hosts/msvc/msvc_calls.cpp: object->AddRef() and the others, compiled for
 * Microsoft's C++ ABI. */
uint32_t msvcAddRef(Zem_read* archive);
uint32_t msvcRelease(Zem_read* archive);
bool msvcSetKeys(Zem_read* archive, uint32_t word0, uint32_t word1);
#endif

typedef Zem_read* (*CreateFn)(const char* path);
typedef int32_t (*OpenFn)(const char* name, bool archiveFirst);
typedef int32_t (*ReadFn)(int32_t handle, void* buffer, uint32_t length);
typedef bool (*CloseFn)(int32_t handle);

static int failures = 0;

static void check(bool ok, const char* what) {
    printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

/* The function in slot `slot` of the object's table. */
static void* slotOf(Zem_read* object, int slot) {
    void* const* table = *(void* const* const*)object;
    return table[slot];
}

#ifdef _WIN32
typedef HMODULE Library;
static Library load(const char* path) { return LoadLibraryA(path); }
static void* symbol(Library lib, const char* name) {
    FARPROC f = GetProcAddress(lib, name);
    void* p;
    memcpy(&p, &f, sizeof p);
    return p;
}
static void unload(Library lib) { FreeLibrary(lib); }
#else
typedef void* Library;
static Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* symbol(Library lib, const char* name) { return dlsym(lib, name); }
static void unload(Library lib) { dlclose(lib); }
#endif

/* The whole of a file, or NULL; its size in *size. */
static unsigned char* readFile(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    unsigned char* bytes = NULL;
    size_t used = 0, room = 0;
    for (;;) {
        if (used == room) {
            room = room ? room * 2 : 65536;
            unsigned char* grown = realloc(bytes, room);
            if (!grown) break;
            bytes = grown;
        }
        size_t got = fread(bytes + used, 1, room - used, f);
        used += got;
        if (got == 0) break;
    }
    fclose(f);
    *size = used;
    return bytes;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        printf("usage: slot_host <library> <archive> <entry> <expected file> <word0> <word1>\n");
        return 2;
    }
    const char* entry = argv[3];
    const uint32_t word0 = (uint32_t)strtoul(argv[5], NULL, 0);
    const uint32_t word1 = (uint32_t)strtoul(argv[6], NULL, 0);
    size_t expectedSize = 0;
    unsigned char* expected = readFile(argv[4], &expectedSize);
    if (!expected) {
        printf("slot_host: cannot read %s\n", argv[4]);
        return 2;
    }

    Library lib = load(argv[1]);
    if (!lib) {
        printf("slot_host: cannot load %s\n", argv[1]);
        return 2;
    }
    CreateFn create = (CreateFn)symbol(lib, "zemCreate");
    OpenFn openName = (OpenFn)symbol(lib, "zemOpen");
    ReadFn readHandle = (ReadFn)symbol(lib, "zemRead");
    CloseFn closeHandle = (CloseFn)symbol(lib, "zemClose");
    if (!create || !openName || !readHandle || !closeHandle) {
        printf("slot_host: the library lacks zemCreate, zemOpen, zemRead or zemClose\n");
        return 2;
    }

    Zem_read* object = create(argv[2]);
    check(object != NULL, "zemCreate gives an object");
    if (!object) return 1;
    CountFn addRef = (CountFn)slotOf(object, SLOT_ADDREF);
    CountFn release = (CountFn)slotOf(object, SLOT_RELEASE);
    SetKeysFn setKeys = (SetKeysFn)slotOf(object, SLOT_SETKEYS);

    check(openName(entry, true) == -1, "the entry is not found before SetKeys");
    check(addRef(object) == 2, "AddRef slot: the count goes from 1 to 2");
    check(release(object) == 1, "Release slot: the count goes back to 1");

#ifdef _WIN32
    /* A host of Microsoft's compiler destroying the object would call slot 0
     * with flags 1; the library leaves the object alone. */
    DestructorFn destructor = (DestructorFn)slotOf(object, SLOT_DESTRUCTOR);
    check(destructor(object, 1) == object, "destructor slot returns the object");
    check(addRef(object) == 2 && release(object) == 1,
          "destructor slot leaves the object and its count as they were");
#endif
#ifdef HAVE_FASTCALL_SHAPE
    {
        FastCountFn fastAddRef = (FastCountFn)slotOf(object, SLOT_ADDREF);
        FastCountFn fastRelease = (FastCountFn)slotOf(object, SLOT_RELEASE);
        check(fastAddRef(object, NULL) == 2 && fastRelease(object, NULL) == 1,
              "AddRef and Release slots through __fastcall pointers with a dummy argument");
    }
#endif

    check(setKeys(object, word0, word1), "SetKeys slot: the table loads");
#ifdef ZEM_MSVC_ABI_CALLS
    check(msvcAddRef(object) == 2, "AddRef as Microsoft's C++ ABI calls it");
    check(msvcRelease(object) == 1, "Release as Microsoft's C++ ABI calls it");
    check(msvcSetKeys(object, word0, word1), "SetKeys as Microsoft's C++ ABI calls it");
#endif
    int32_t handle = openName(entry, true);
    check(handle >= 0, "the entry opens after SetKeys");
    if (handle >= 0) {
        unsigned char* got = malloc(expectedSize + 1);
        size_t used = 0;
        int32_t n = 0;
        while (got && (n = readHandle(handle, got + used, (uint32_t)(expectedSize + 1 - used))) > 0)
            used += (size_t)n;
        check(got && n == 0 && used == expectedSize && memcmp(got, expected, used) == 0,
              "the entry's bytes are those of the expected file");
        printf("      %lu bytes read, %lu expected\n", (unsigned long)used,
               (unsigned long)expectedSize);
        free(got);
        check(closeHandle(handle), "zemClose");
    }

    check(release(object) == 0, "Release slot: the last reference goes");
    check(openName(entry, true) == -1, "the entry is gone with the archive");

    unload(lib);
    free(expected);
    if (failures) {
        printf("slot_host: %d check(s) failed\n", failures);
        return 1;
    }
    printf("slot_host: ok\n");
    return 0;
}

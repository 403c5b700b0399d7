// Calls of Zem_read's operations as a host built by Microsoft's compiler
// makes them.  Windows builds compile this file with clang for the
// *-pc-windows-msvc target, which follows Microsoft's C++ ABI (the object
// layout and the member calling conventions of cl.exe), and link the object
// into slot_host_msvc, a mingw-w64 program: so the DLL is called by code of
// the other compiler's ABI, through zem.h as such a host sees it.
//
// Plain C entry points (cdecl, the same in both ABIs) let the C host reach
// them.  Nothing here needs Microsoft's runtime: no exceptions, no RTTI, no
// library calls.
#include "zem.h"

#if !defined(_MSC_VER) || ZEM_DESTRUCTOR_SLOT
#error "compile for Microsoft's C++ ABI: zem.h must declare the plain virtual destructor"
#endif

extern "C" uint32_t msvcAddRef(Zem_read* archive) { return archive->AddRef(); }
extern "C" uint32_t msvcRelease(Zem_read* archive) { return archive->Release(); }
extern "C" bool msvcSetKeys(Zem_read* archive, uint32_t word0, uint32_t word1) {
    return archive->SetKeys(word0, word1);
}

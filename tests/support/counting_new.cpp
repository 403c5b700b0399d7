// The test program's global operator new and delete.  Every allocation of
// the standard library's containers and strings, in the library and in the
// tests, comes through here; while a FaultInjector exists on the calling
// thread it is counted as Op::New and fails when planned, so the fault sweep
// reaches allocations that the platform seam never sees.  Otherwise it is
// malloc and free.
//
// ThreadSanitizer's runtime brings its own operator new and delete, which
// cannot be replaced; its builds keep them (they run only the threaded
// tests, never the fault sweep).
#include <cstdlib>
#include <new>

#include "support/fault_injection.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEM_KEEP_RUNTIME_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZEM_KEEP_RUNTIME_NEW 1
#endif

#ifndef ZEM_KEEP_RUNTIME_NEW

void* operator new(std::size_t bytes) {
    if (zem::test::operatorNewFails()) throw std::bad_alloc();
    if (void* block = std::malloc(bytes ? bytes : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    return ::operator new(bytes, std::nothrow);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#endif

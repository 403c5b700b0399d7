// A standard allocator over the platform seam's allocate and release, for
// the library's own containers (the handle table, the archive registry and
// its tables), so that tests can fail their allocations like any other.
// A refused allocation throws std::bad_alloc, as the containers expect; the
// code that grows a container catches it and fails its call.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zem {

template <class T>
struct SeamAllocator {
    using value_type = T;

    SeamAllocator() = default;
    template <class U>
    SeamAllocator(const SeamAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* block = platform::io().allocate(n * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { platform::io().release(block); }

    template <class U>
    bool operator==(const SeamAllocator<U>&) const noexcept {
        return true;
    }
};

// A SeamAllocator whose containers leave new elements default-initialised
// (no bytes written for plain records), for buffers that are filled right
// after they are sized: a table read from a file is not zeroed first.
template <class T>
struct FillLaterAllocator : SeamAllocator<T> {
    template <class U>
    struct rebind {
        using other = FillLaterAllocator<U>;
    };

    FillLaterAllocator() = default;
    template <class U>
    FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}

    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using SeamVector = std::vector<T, SeamAllocator<T>>;
using SeamString = std::basic_string<char, std::char_traits<char>, SeamAllocator<char>>;

}  // namespace zem

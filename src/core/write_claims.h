// Write claims: one writer per target at a time.
//
// Every write handle, from the start of its open to the end of its close,
// holds a claim on the name it was opened with and on the files it writes
// or will replace (its temporary file and the target, or the target it
// writes directly), by identity.  A second open of a claimed name, or of
// any name that reaches a claimed file, is refused before it changes
// anything on disk, as Windows refuses a second open of a file held
// unshared.  Names are compared as given ('\' and '/' alike), so that two
// opens of one name racing each other are told apart before either touches
// the disk; identities catch the other spellings of a file.
//
// Every member runs under the global lock, and does memory operations only.
#pragma once

#include <cstdint>

#include "core/seam_allocator.h"
#include "platform/platform.h"

namespace zem {

class WriteClaims {
public:
    // Claims `name` for a write handle being opened.  Returns the claim's
    // token, or 0 when another claim holds the same name or the claim cannot
    // be allocated.
    std::uint64_t claim(const char* name) noexcept;
    // Adds a file that the claim `token` writes or replaces.  False when
    // another claim holds that file.
    bool addFile(std::uint64_t token, const platform::FileId& id) noexcept;
    // Whether a claim other than `token` holds the file.
    bool othersHold(std::uint64_t token, const platform::FileId& id) const noexcept;
    // Ends a claim; 0 and unknown tokens are ignored.
    void drop(std::uint64_t token) noexcept;

    std::size_t count() const noexcept { return claims_.size(); }

private:
    struct Claim {
        std::uint64_t token = 0;
        SeamString name;
        platform::FileId files[2];  // the temporary file and the target at most
        std::uint32_t fileCount = 0;
    };
    SeamVector<Claim> claims_;
    std::uint64_t nextToken_ = 1;
};

}  // namespace zem

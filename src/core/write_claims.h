// Write claims: one writer per file at a time.
//
// Every write handle, from the start of its open to the end of its close,
// holds a claim on the file it writes, by the file's place: the identity of
// its folder (device and inode, volume and file index) and its last
// component as the system compares names there (platform::sameLeafName:
// letter case aside on Windows, and on POSIX while the case folding is on).
// A handle that writes through a temporary file claims "<name>.tmp" in the
// same folder as well.  The place is known before the file exists, so a
// second open of the same file under any spelling ("save.dat",
// "./save.dat", "SAVE.DAT") is refused before either touches the disk.  The
// claim also holds the files it writes or will replace by their own
// identity, which catches the names a place cannot tell apart (a second
// hard link, a short name on Windows).
//
// Every member runs under the global lock, and does memory operations only.
#pragma once

#include <cstdint>

#include "core/seam_allocator.h"
#include "platform/platform.h"

namespace zem {

class WriteClaims {
public:
    // Claims the file named `leaf` (`length` bytes) in the folder `folder`
    // for a write handle being opened, and with `viaTemp` "<leaf>.tmp" beside
    // it.  Returns the claim's token, or 0 when another claim holds either
    // name or the claim cannot be allocated.
    std::uint64_t claim(const platform::FileId& folder, const char* leaf, std::size_t length,
                        bool viaTemp) noexcept;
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
        platform::FileId folder;
        SeamString leaf;
        bool viaTemp = false;
        platform::FileId files[2];  // the temporary file and the target at most
        std::uint32_t fileCount = 0;
    };
    SeamVector<Claim> claims_;
    std::uint64_t nextToken_ = 1;
};

}  // namespace zem

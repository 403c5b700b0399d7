// Write claims: see write_claims.h.
#include "core/write_claims.h"

#include <algorithm>
#include <new>

#include "core/state.h"

namespace zem {
namespace {

constexpr char kTemp[] = ".tmp";
constexpr std::size_t kTempLength = sizeof kTemp - 1;

// Whether `leaf` names the file `claimed` or, with `temp`, its temporary
// file "<claimed>.tmp".
bool names(const char* leaf, std::size_t length, const char* claimed, std::size_t n, bool temp) {
    if (platform::sameLeafName(leaf, length, claimed, n)) return true;
    return temp && length == n + kTempLength && platform::sameLeafName(leaf, n, claimed, n) &&
           platform::sameLeafName(leaf + n, kTempLength, kTemp, kTempLength);
}

}  // namespace

std::uint64_t WriteClaims::claim(const platform::FileId& folder, const char* leaf,
                                 std::size_t length, bool viaTemp) noexcept {
    ZEM_ASSERT_LOCKED();
    for (const Claim& c : claims_) {
        if (c.folder != folder) continue;
        // The new file or its temporary file is one of the claimed ones.
        if (names(leaf, length, c.leaf.data(), c.leaf.size(), c.viaTemp)) return 0;
        if (viaTemp && names(c.leaf.data(), c.leaf.size(), leaf, length, true)) return 0;
    }
    try {
        Claim c;
        c.token = nextToken_++;
        c.folder = folder;
        c.leaf.assign(leaf, length);
        c.viaTemp = viaTemp;
        claims_.push_back(std::move(c));
        return claims_.back().token;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

bool WriteClaims::addFile(std::uint64_t token, const platform::FileId& id) noexcept {
    ZEM_ASSERT_LOCKED();
    if (othersHold(token, id)) return false;
    for (Claim& c : claims_) {
        if (c.token != token) continue;
        if (std::find(c.files, c.files + c.fileCount, id) != c.files + c.fileCount) return true;
        if (c.fileCount == std::size(c.files)) return false;
        c.files[c.fileCount++] = id;
        return true;
    }
    return false;
}

bool WriteClaims::othersHold(std::uint64_t token, const platform::FileId& id) const noexcept {
    ZEM_ASSERT_LOCKED();
    for (const Claim& c : claims_)
        if (c.token != token &&
            std::find(c.files, c.files + c.fileCount, id) != c.files + c.fileCount)
            return true;
    return false;
}

void WriteClaims::drop(std::uint64_t token) noexcept {
    ZEM_ASSERT_LOCKED();
    auto found = std::find_if(claims_.begin(), claims_.end(),
                              [token](const Claim& c) { return c.token == token; });
    if (found == claims_.end()) return;
    // Erasing moves the later claims down: their strings are moved, never
    // copied, so nothing is allocated.  With the last claim goes the
    // storage, so that no block stays allocated while nothing is written.
    claims_.erase(found);
    if (claims_.empty()) SeamVector<Claim>().swap(claims_);
}

}  // namespace zem

// Write claims: see write_claims.h.
#include "core/write_claims.h"

#include <algorithm>
#include <new>

#include "core/state.h"

namespace zem {
namespace {

bool sameName(const SeamString& claimed, const char* name) {
    std::size_t i = 0;
    for (; i < claimed.size() && name[i]; ++i) {
        const char a = claimed[i] == '\\' ? '/' : claimed[i];
        const char b = name[i] == '\\' ? '/' : name[i];
        if (a != b) return false;
    }
    return i == claimed.size() && name[i] == '\0';
}

}  // namespace

std::uint64_t WriteClaims::claim(const char* name) noexcept {
    ZEM_ASSERT_LOCKED();
    for (const Claim& c : claims_)
        if (sameName(c.name, name)) return 0;
    try {
        Claim c;
        c.token = nextToken_++;
        c.name = name;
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

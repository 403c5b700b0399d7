// NameSet: names kept in one byte buffer, their records in the order
// added, and an open-addressed hash table of indices into the records,
// hashed and compared upper-cased.
#include "core/name_set.h"

#include "base/ascii_case.h"

namespace zem {
namespace {

// FNV-1a over the upper-cased bytes, with a final mix so that the high and
// low bits both depend on every byte.
std::uint64_t hashOf(std::string_view name) {
    std::uint64_t h = 0xCBF29CE484222325u;
    for (char c : name) {
        h ^= std::uint8_t(upperAscii(c));
        h *= 0x100000001B3u;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93u;
    return h ^ (h >> 29);
}

bool sameUpper(std::string_view stored, std::string_view upper) {
    if (stored.size() != upper.size()) return false;
    for (std::size_t i = 0; i < upper.size(); ++i)
        if (upperAscii(stored[i]) != upper[i]) return false;
    return true;
}

}  // namespace

void NameSet::grow() {
    const std::size_t count = slots_.empty() ? 16 : slots_.size() * 2;
    SeamVector<std::uint32_t> slots(count, 0);
    const std::size_t mask = count - 1;
    for (std::uint32_t i = 0; i < held_.size(); ++i) {
        std::size_t s = hashOf(nameOf(held_[i])) & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = i + 1;
    }
    slots_ = std::move(slots);
}

bool NameSet::add(std::string_view name, const Held& record) {
    if (name.size() > 0xFFFF) return false;
    if (2 * (held_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hashOf(name) & mask;
    for (; slots_[s] != 0; s = (s + 1) & mask) {
        const Held& other = held_[slots_[s] - 1];
        if (other.nameLength != name.size()) continue;
        const std::string_view otherName = nameOf(other);
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = upperAscii(otherName[i]) == upperAscii(name[i]);
        if (same) return false;
    }
    // Each step either completes or throws with the set unchanged: the
    // slot is taken only once the bytes and the record are in.
    const std::size_t at = bytes_.size();
    held_.reserve(held_.size() + 1);
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    Held added = record;
    added.nameAt = std::uint32_t(at);
    added.nameLength = std::uint16_t(name.size());
    held_.push_back(added);
    slots_[s] = std::uint32_t(held_.size());
    return true;
}

const NameSet::Held* NameSet::find(std::string_view upper) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hashOf(upper) & mask; slots_[s] != 0; s = (s + 1) & mask) {
        const Held& held = held_[slots_[s] - 1];
        if (sameUpper(nameOf(held), upper)) return &held;
    }
    return nullptr;
}

}  // namespace zem

// The digest record (see digest.h and docs/format.md).
//
// XXH3 comes from Debian's xxhash.h, compiled inline here: nothing to link,
// so the Windows cross build needs only the header.
#include "writer/digest.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "codec/format.h"

namespace zem::writer {
namespace {

Digest canonical(XXH128_hash_t hash) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, hash);
    Digest d;
    std::memcpy(d.data(), c.digest, d.size());
    return d;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    storeLe32(b, v);
    out.insert(out.end(), b, b + 4);
}
template <std::size_t N>
void putBytes(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
template <std::size_t N>
void getBytes(const std::uint8_t* from, std::array<std::uint8_t, N>& to) {
    std::memcpy(to.data(), from, N);
}

}  // namespace

Digest digestOf(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    return canonical(XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed));
}

std::uint64_t hash64(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

struct DigestHasher::State {
    XXH3_state_t xxh;
};

DigestHasher::DigestHasher(std::uint64_t seed) : state_(std::make_unique<State>()) {
    XXH3_128bits_reset_withSeed(&state_->xxh, seed);
}
DigestHasher::~DigestHasher() = default;

void DigestHasher::update(const std::uint8_t* bytes, std::size_t n) {
    if (n) XXH3_128bits_update(&state_->xxh, bytes, n);
}

Digest DigestHasher::digest() const { return canonical(XXH3_128bits_digest(&state_->xxh)); }

std::vector<std::uint8_t> signedPart(const DigestRecord& record) {
    std::vector<std::uint8_t> out;
    out.reserve(kDigestFixedSize + record.entries.size() * kDigestEntrySize);
    // Byte by byte: GCC 12 warns of a false overflow on a range insert here.
    for (char c : kDigestMagic) out.push_back(std::uint8_t(c));
    put16(out, record.version);
    put16(out, record.isSigned ? kDigestSigned : 0);
    put32(out, std::uint32_t(record.entries.size()));
    put32(out, record.covered);
    putBytes(out, record.archive);
    putBytes(out, record.header);
    put32(out, record.tableOffset);
    put32(out, record.tableSize);
    putBytes(out, record.table);
    for (const EntryDigest& e : record.entries) {
        put32(out, e.entryOffset);
        put32(out, e.storedSize);
        putBytes(out, e.stored);
        putBytes(out, e.content);
    }
    return out;
}

std::vector<std::uint8_t> encodeDigestRecord(const DigestRecord& record) {
    std::vector<std::uint8_t> out = signedPart(record);
    if (record.isSigned) {
        putBytes(out, record.publicKey);
        putBytes(out, record.signature);
    }
    putBytes(out, digestOf(out));
    put32(out, std::uint32_t(out.size()));
    for (char c : kDigestTrailerMagic) out.push_back(std::uint8_t(c));
    return out;
}

std::optional<DigestLocation> locateDigestRecord(std::span<const std::uint8_t> trailer,
                                                 std::uint64_t fileSize) {
    if (trailer.size() != kDigestTrailerSize ||
        std::memcmp(trailer.data() + 4, kDigestTrailerMagic, 4) != 0)
        return std::nullopt;
    const std::uint32_t size = loadLe32(trailer.data());
    // The smallest record still holds the archive's magic and header before it.
    if (size < kDigestFixedSize + 16 ||
        std::uint64_t(size) + kDigestTrailerSize + kHeaderDigestSize > fileSize)
        return std::nullopt;
    return DigestLocation{std::uint32_t(fileSize - kDigestTrailerSize - size), size};
}

std::optional<DigestRecord> decodeDigestRecord(std::span<const std::uint8_t> bytes,
                                               const DigestLocation& location,
                                               std::string& problem) {
    if (bytes.size() != location.size || bytes.size() < kDigestFixedSize + 16 ||
        std::memcmp(bytes.data(), kDigestMagic, 4) != 0) {
        problem = "the digest record does not start with its magic";
        return std::nullopt;
    }
    const std::size_t body = bytes.size() - 16;
    if (std::memcmp(digestOf(bytes.first(body)).data(), bytes.data() + body, 16) != 0) {
        problem = "the digest record does not match its own digest";
        return std::nullopt;
    }
    DigestRecord r;
    const std::uint8_t* p = bytes.data();
    r.version = std::uint16_t(p[4] | p[5] << 8);
    const std::uint16_t flags = std::uint16_t(p[6] | p[7] << 8);
    if (r.version != kDigestVersion) {
        problem = "digest record version " + std::to_string(r.version) + " is not known here";
        return std::nullopt;
    }
    r.isSigned = (flags & kDigestSigned) != 0;
    const std::uint64_t count = loadLe32(p + 8);
    const std::uint64_t expected = kDigestFixedSize + count * kDigestEntrySize +
                                   (r.isSigned ? kPublicKeySize + kSignatureSize : 0) + 16;
    r.covered = loadLe32(p + 12);
    if (expected != bytes.size() || r.covered != location.offset) {
        problem = "the digest record's size or place does not add up";
        return std::nullopt;
    }
    getBytes(p + 16, r.archive);
    getBytes(p + 32, r.header);
    r.tableOffset = loadLe32(p + 48);
    r.tableSize = loadLe32(p + 52);
    getBytes(p + 56, r.table);
    r.entries.resize(std::size_t(count));
    const std::uint8_t* e = p + kDigestFixedSize;
    for (EntryDigest& d : r.entries) {
        d.entryOffset = loadLe32(e);
        d.storedSize = loadLe32(e + 4);
        getBytes(e + 8, d.stored);
        getBytes(e + 24, d.content);
        e += kDigestEntrySize;
    }
    if (r.isSigned) {
        getBytes(e, r.publicKey);
        getBytes(e + kPublicKeySize, r.signature);
    }
    return r;
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace zem::writer

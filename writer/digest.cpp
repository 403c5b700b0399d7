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

// Turns the library's hash value into its canonical bytes, whose order doesn't depend on the
// machine's endianness. Stored digests can thus be compared with memcmp or array equality on every
// platform.
Digest canonical(XXH128_hash_t hash) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, hash);
    Digest d;
    std::memcpy(d.data(), c.digest, d.size());
    return d;
}

// Low byte first: 0x0102 is appended as 02 01. The readers rebuild the value from two bytes with a
// shift, so both sides must keep this order.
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
// Inverse of putBytes. N comes from the destination's type and no length is stored, so the caller
// must have at least N bytes at `from`.
template <std::size_t N>
void getBytes(const std::uint8_t* from, std::array<std::uint8_t, N>& to) {
    std::memcpy(to.data(), from, N);
}

}  // namespace

// Gives the same value as a DigestHasher with the same seed fed these bytes in pieces of whatever
// lengths. appendDigestRecord and readDigestRecord rely on this equality.
Digest digestOf(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    return canonical(XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed));
}

std::uint64_t hash64(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

// Defined here so that the header needs no xxhash.h.
struct DigestHasher::State {
    XXH3_state_t xxh;
};

DigestHasher::DigestHasher(std::uint64_t seed) : state_(std::make_unique<State>()) {
    XXH3_128bits_reset_withSeed(&state_->xxh, seed);
}
// Must be defined where State is complete, because unique_ptr deletes it here.
DigestHasher::~DigestHasher() = default;

void DigestHasher::reset(std::uint64_t seed) { XXH3_128bits_reset_withSeed(&state_->xxh, seed); }

void DigestHasher::update(const std::uint8_t* bytes, std::size_t n) {
    // An empty span or vector may give a null pointer, so a piece of no bytes doesn't reach the
    // library.
    if (n) XXH3_128bits_update(&state_->xxh, bytes, n);
}

// Reads the state without ending it: more updates may follow, and a later call then covers the
// longer input.
Digest DigestHasher::digest() const { return canonical(XXH3_128bits_digest(&state_->xxh)); }

// With 3 entries, an unsigned record takes 72 + 3 * 40 + 16 = 208 bytes; a signed one of version 2
// adds 32 + 64 + 32 and takes 336. A known version gives at least 88, so 0 can stand for an
// unknown one. A count read from a 32-bit field can't overflow the 64-bit product.
std::uint64_t digestRecordSize(std::uint16_t version, bool isSigned, std::uint64_t count) {
    if (version != kDigestVersion && version != kDigestVersionStrong) return 0;
    std::uint64_t size = kDigestFixedSize + count * kDigestEntrySize + 16;
    if (isSigned) size += kPublicKeySize + kSignatureSize;
    if (isSigned && version >= kDigestVersionStrong) size += kStrongDigestSize;
    return size;
}

// The order of these calls is the stored layout, and the readers use fixed offsets into it:
// version at 4, flags at 6, count at 8, covered at 12, the digests from 16, the entries from 72. A
// field moved here must move in readEntryDigest and readDigestRecord too. When signing, `strong`,
// `version` and `isSigned` must be set before this is called.
std::vector<std::uint8_t> signedPart(const DigestRecord& record) {
    std::vector<std::uint8_t> out;
    out.reserve(kDigestFixedSize + record.entries.size() * kDigestEntrySize);
    // Byte by byte: GCC 12 warns of a false overflow on a range insert here.
    for (char c : kDigestMagic) out.push_back(std::uint8_t(c));
    put16(out, record.version);
    // Bit 0 comes from isSigned alone: it is masked out of `coding`, so a coding value of 7 in an
    // unsigned record is written as 6.
    put16(out,
          std::uint16_t((record.isSigned ? kDigestSigned : 0) | (record.coding & ~kDigestSigned)));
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
    if (record.hasStrong()) putBytes(out, record.strong);
    return out;
}

std::vector<std::uint8_t> encodeDigestRecord(const DigestRecord& record) {
    std::vector<std::uint8_t> out = signedPart(record);
    if (record.isSigned) {
        putBytes(out, record.publicKey);
        putBytes(out, record.signature);
    }
    // The digest is computed before the insert, so it covers everything up to itself, key and
    // signature included.
    putBytes(out, digestOf(out));
    // Taken after the record digest is added and before the trailer: the size counts the former
    // but not the latter. An unsigned record of 3 entries says 208 and appends 216 bytes.
    put32(out, std::uint32_t(out.size()));
    for (char c : kDigestTrailerMagic) out.push_back(std::uint8_t(c));
    return out;
}

std::optional<DigestLocation> locateDigestRecord(std::span<const std::uint8_t> trailer,
                                                 std::uint64_t fileSize) {
    // The length is tested first, so that the magic and the size are read only from a full
    // trailer.
    if (trailer.size() != kDigestTrailerSize ||
        std::memcmp(trailer.data() + 4, kDigestTrailerMagic, 4) != 0)
        return std::nullopt;
    const std::uint32_t size = loadLe32(trailer.data());
    // The smallest record still holds the archive's magic and header before it.
    if (size < kDigestFixedSize + 16 ||
        std::uint64_t(size) + kDigestTrailerSize + kHeaderDigestSize > fileSize)
        return std::nullopt;
    // A 1216-byte file whose trailer says 208 has its record at 1216 - 8 - 208 = 1000.
    return DigestLocation{std::uint32_t(fileSize - kDigestTrailerSize - size), size};
}

namespace {

// Reads the record's fixed part and checks its magic.
bool readFixedPart(const RecordReader& read, const DigestLocation& location,
                   std::uint8_t (&fixed)[kDigestFixedSize], std::string& problem) {
    // The size is tested before the read. Callers depend on this minimum of 88 bytes when they
    // subtract the 16 of the record digest. A failed read gives the same message as a wrong magic.
    if (location.size < kDigestFixedSize + 16 || !read(0, fixed, sizeof fixed) ||
        std::memcmp(fixed, kDigestMagic, 4) != 0) {
        problem = "the digest record does not start with its magic";
        return false;
    }
    return true;
}

// One entry's item of kDigestEntrySize bytes.
EntryDigest entryDigestAt(const std::uint8_t* item) {
    EntryDigest d;
    d.entryOffset = loadLe32(item);
    d.storedSize = loadLe32(item + 4);
    getBytes(item + 8, d.stored);
    getBytes(item + 24, d.content);
    return d;
}

}  // namespace

std::optional<EntryDigest> readEntryDigest(const RecordReader& read, const DigestLocation& location,
                                           std::size_t index, std::string& problem,
                                           bool& unknownVersion) {
    unknownVersion = false;
    std::uint8_t fixed[kDigestFixedSize];
    if (!readFixedPart(read, location, fixed, problem)) return std::nullopt;
    const std::uint16_t version = std::uint16_t(fixed[4] | fixed[5] << 8);
    const bool isSigned = (std::uint16_t(fixed[6] | fixed[7] << 8) & kDigestSigned) != 0;
    const std::uint64_t count = loadLe32(fixed + 8);
    const std::uint64_t expected = digestRecordSize(version, isSigned, count);
    if (expected == 0) {
        unknownVersion = true;
        problem = "the digest record is of a later version";
        return std::nullopt;
    }
    // Ties the count to the record's real size, so that an index below the count names an item
    // inside the record. The second test requires the record to start right where the bytes it
    // covers end.
    if (expected != location.size || loadLe32(fixed + 12) != location.offset) {
        problem = "the digest record's layout does not add up";
        return std::nullopt;
    }
    if (index >= count) return EntryDigest{};
    std::uint8_t item[kDigestEntrySize];
    if (!read(kDigestFixedSize + std::uint64_t(index) * kDigestEntrySize, item, sizeof item)) {
        problem = "the digest record cannot be read";
        return std::nullopt;
    }
    return entryDigestAt(item);
}

std::optional<DigestRecord> readDigestRecord(const RecordReader& read,
                                             const DigestLocation& location, std::string& problem,
                                             bool& unknownVersion) {
    unknownVersion = false;
    std::uint8_t fixed[kDigestFixedSize];
    if (!readFixedPart(read, location, fixed, problem)) return std::nullopt;
    DigestRecord r;
    r.version = std::uint16_t(fixed[4] | fixed[5] << 8);
    const std::uint16_t flags = std::uint16_t(fixed[6] | fixed[7] << 8);
    r.isSigned = (flags & kDigestSigned) != 0;
    r.coding = std::uint16_t(flags & ~kDigestSigned);
    const std::uint64_t count = loadLe32(fixed + 8);
    r.covered = loadLe32(fixed + 12);
    // Needs version and isSigned already parsed. A mismatch isn't reported yet: the record is
    // hashed first, so that a damaged field is reported as damage and not as a later version or a
    // wrong place.
    const std::uint64_t expected = digestRecordSize(r.version, r.isSigned, count);
    // Entries are kept only from a record whose layout adds up, so their
    // number is bounded by the record's size.
    const bool known = expected != 0;
    const bool fits = known && expected == location.size && r.covered == location.offset;
    getBytes(fixed + 16, r.archive);
    getBytes(fixed + 32, r.header);
    r.tableOffset = loadLe32(fixed + 48);
    r.tableSize = loadLe32(fixed + 52);
    getBytes(fixed + 56, r.table);

    // One pass over the record, hashed as it is read, in pieces of whole
    // entry items.
    DigestHasher hasher;
    hasher.update(fixed, sizeof fixed);
    const std::uint64_t body = location.size - 16;
    // A multiple of the item size, 40 * 1024 = 40960 bytes. Reading starts at the first item, so
    // no item is split between two pieces.
    std::vector<std::uint8_t> piece(std::size_t(kDigestEntrySize) * 1024);
    if (fits) r.entries.reserve(std::size_t(count));
    for (std::uint64_t at = kDigestFixedSize; at < body;) {
        const auto n = std::size_t(std::min<std::uint64_t>(piece.size(), body - at));
        if (!read(at, piece.data(), n)) {
            problem = "the digest record cannot be read";
            return std::nullopt;
        }
        hasher.update(piece.data(), n);
        // When the layout doesn't fit, the bytes are only hashed and nothing is parsed from them.
        for (std::size_t k = 0; fits && k < n; k += kDigestEntrySize) {
            const std::uint64_t item = at + k;
            const std::uint64_t itemsEnd = kDigestFixedSize + count * kDigestEntrySize;
            if (item < itemsEnd) {
                r.entries.push_back(entryDigestAt(piece.data() + k));
            } else if (r.isSigned && item == itemsEnd) {
                // The strong digest (version 2), the key and the signature:
                // in this piece or the next.
                std::uint8_t tail[kStrongDigestSize + kPublicKeySize + kSignatureSize];
                const std::size_t strong = r.hasStrong() ? kStrongDigestSize : 0;
                // Read by position, since the tail can cross a piece's end. With 1023 entries it
                // starts at byte 40920 of the first piece, which leaves 40 of the 128 bytes a
                // version 2 tail needs. The hash still takes these bytes from the pieces.
                if (!read(item, tail, strong + kPublicKeySize + kSignatureSize)) {
                    problem = "the digest record cannot be read";
                    return std::nullopt;
                }
                // For version 1 `strong` is 0: nothing is copied, the field stays zero, and the
                // key starts at the tail's first byte.
                std::memcpy(r.strong.data(), tail, strong);
                std::memcpy(r.publicKey.data(), tail + strong, kPublicKeySize);
                std::memcpy(r.signature.data(), tail + strong + kPublicKeySize, kSignatureSize);
            }
        }
        at += n;
    }
    std::uint8_t stored[16];
    if (!read(body, stored, sizeof stored)) {
        problem = "the digest record cannot be read";
        return std::nullopt;
    }
    // The trailing 16 bytes are taken as the record's digest whatever its version, so even an
    // unknown version must pass this test.
    if (std::memcmp(hasher.digest().data(), stored, sizeof stored) != 0) {
        problem = "the digest record does not match its own digest";
        return std::nullopt;
    }
    if (!known) {
        unknownVersion = true;
        problem = "digest record version " + std::to_string(r.version) + " is not known here";
        return std::nullopt;
    }
    // The record is intact here but doesn't match its location, for example because bytes were
    // inserted before it and its offset no longer equals `covered`.
    if (!fits) {
        problem = "the digest record's size or place does not add up";
        return std::nullopt;
    }
    return r;
}

std::optional<DigestRecord> decodeDigestRecord(std::span<const std::uint8_t> bytes,
                                               const DigestLocation& location,
                                               std::string& problem) {
    if (bytes.size() != location.size) {
        problem = "the digest record cannot be read";
        return std::nullopt;
    }
    // Not passed on: the caller learns of an unknown version only from `problem`.
    bool unknownVersion = false;
    return readDigestRecord(
        [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
            // Compared by subtraction, because offset + n could wrap around. The first test keeps
            // the subtraction from going below zero.
            if (offset > bytes.size() || n > bytes.size() - offset) return false;
            std::memcpy(out, bytes.data() + offset, n);
            return true;
        },
        location, problem, unknownVersion);
}

// Two lower-case digits per byte, high half first: 0xA3 gives "a3", and no bytes give an empty
// string.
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

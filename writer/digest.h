// The digest record: XXH3-128 digests of an archive's parts, placed after
// every byte a reader of the format reaches, so that readers that know
// nothing of it never see it (layout in docs/format.md).
//
//   record   "KVRD" | version | flags | entry count | covered | archive digest
//            | header digest | table offset, size, digest
//            | per entry: entry offset, stored size, stored digest, content digest
//            | [BLAKE2b-256 of the archive | public key | signature] | record digest
//   trailer  record size | "KVRT"            the file's last 8 bytes
//
// All digests but the content digests are of the bytes as stored, so they
// can be checked without the key words.  A content digest is of an entry's
// decoded bytes, seeded with the cipher's key words, so that it does not
// confirm a guess at an entry's content to someone without them.
//
// The XXH3 digests find damage; they do not resist a collision built on
// purpose.  A signed record (version 2) therefore also holds a BLAKE2b-256
// of the archive's bytes, and the signature covers it: that is what proves
// the content is the signer's.  Signed records of version 1 lack it.
//
// Shared by the writer (which appends the record) and the tool (which
// checks it).  Pure functions over memory, apart from DigestHasher's state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zem::writer {

// An XXH3-128 digest in its canonical byte order (high half first, each
// half big-endian), as it is stored.
using Digest = std::array<std::uint8_t, 16>;

Digest digestOf(std::span<const std::uint8_t> bytes, std::uint64_t seed = 0);
// Seed of the content digests: the cipher's key words.
inline std::uint64_t contentSeed(std::uint32_t key0, std::uint32_t key1) {
    return std::uint64_t(key1) << 32 | key0;
}
// XXH3-64 of `bytes` with `seed`; the writer's source of reserved words.
std::uint64_t hash64(std::span<const std::uint8_t> bytes, std::uint64_t seed);

// A digest computed piece by piece.
class DigestHasher {
public:
    explicit DigestHasher(std::uint64_t seed = 0);
    ~DigestHasher();
    DigestHasher(const DigestHasher&) = delete;
    DigestHasher& operator=(const DigestHasher&) = delete;
    void update(const std::uint8_t* bytes, std::size_t n);
    Digest digest() const;
    // Starts again, as if made afresh with `seed`.
    void reset(std::uint64_t seed = 0);

private:
    struct State;
    std::unique_ptr<State> state_;
};

inline constexpr char kDigestMagic[4] = {'K', 'V', 'R', 'D'};
inline constexpr char kDigestTrailerMagic[4] = {'K', 'V', 'R', 'T'};
// Records without a signature are written as version 1; signed ones as
// version 2, which adds the BLAKE2b-256 before the public key.
inline constexpr std::uint16_t kDigestVersion = 1;
inline constexpr std::uint16_t kDigestVersionStrong = 2;
inline constexpr std::uint16_t kDigestSigned = 1;  // flags bit 0
inline constexpr std::uint32_t kDigestFixedSize = 72;
inline constexpr std::uint32_t kDigestEntrySize = 40;
inline constexpr std::uint32_t kDigestTrailerSize = 8;
inline constexpr std::uint32_t kPublicKeySize = 32;
inline constexpr std::uint32_t kSignatureSize = 64;
inline constexpr std::uint32_t kStrongDigestSize = 32;

// A BLAKE2b-256 of the archive's bytes [0, covered).
using StrongDigest = std::array<std::uint8_t, kStrongDigestSize>;
// The archive header's digest covers the magic and the header.
inline constexpr std::uint32_t kHeaderDigestSize = 20;

struct EntryDigest {
    std::uint32_t entryOffset = 0;
    std::uint32_t storedSize = 0;  // EntryHeader, name and block chain
    Digest stored{};               // of those bytes as stored
    Digest content{};              // of the decoded bytes, seeded with the key words
};

struct DigestRecord {
    std::uint16_t version = kDigestVersion;
    std::uint32_t covered = 0;  // the archive digest covers bytes [0, covered)
    Digest archive{};
    Digest header{};
    std::uint32_t tableOffset = 0, tableSize = 0;
    Digest table{};
    std::vector<EntryDigest> entries;  // in file-table order
    bool isSigned = false;
    StrongDigest strong{};  // signed records of version 2 only
    // Flags bits 1-15: how the writer coded the entries (codingFlags() in
    // archive_writer.h); 0 in records that do not say.
    std::uint16_t coding = 0;
    std::array<std::uint8_t, kPublicKeySize> publicKey{};
    std::array<std::uint8_t, kSignatureSize> signature{};
    bool hasStrong() const { return isSigned && version >= kDigestVersionStrong; }
};

// The record's size, trailer excluded, for `count` entries; 0 for a
// version this code does not know.
std::uint64_t digestRecordSize(std::uint16_t version, bool isSigned, std::uint64_t count);

// The bytes a signature covers: the record up to its public key (the
// strong digest included).
std::vector<std::uint8_t> signedPart(const DigestRecord& record);
// The record and its trailer, as appended to the archive.
std::vector<std::uint8_t> encodeDigestRecord(const DigestRecord& record);

// Where a record lies, found from the trailer at the end of a file.
struct DigestLocation {
    std::uint32_t offset = 0, size = 0;  // the record, trailer excluded
};
// From the file's last kDigestTrailerSize bytes and its size; nothing when
// the trailer is absent or names a record that cannot lie in the file.
std::optional<DigestLocation> locateDigestRecord(std::span<const std::uint8_t> trailer,
                                                 std::uint64_t fileSize);

// Reads `n` bytes at `offset` within the record; false when it cannot.
using RecordReader = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t n)>;

// Parses the record at `location` through `read`, piece by piece, in one
// pass: it is never held whole.  Checks, in this order: the magic, the
// record's own digest, the version (a later one sets `unknownVersion`: the
// record is to be ignored), and that its size and place add up.  Returns
// nothing with `problem` set when one fails.
std::optional<DigestRecord> readDigestRecord(const RecordReader& read,
                                             const DigestLocation& location, std::string& problem,
                                             bool& unknownVersion);
// One entry's item of the record at `location`, read through `read` with
// two positioned reads (the fixed part and the item) for a command that
// checks one entry of a large archive.  The record's own digest is not
// checked, since that means reading all of it: a damaged item shows as an
// entry whose content differs.  An item of zeros, which describes no
// entry, when the record holds fewer items; nothing, with `problem` set,
// when the record cannot be read or its layout does not add up;
// `unknownVersion` as above.
std::optional<EntryDigest> readEntryDigest(const RecordReader& read, const DigestLocation& location,
                                           std::size_t index, std::string& problem,
                                           bool& unknownVersion);
// The same over a record held in memory (`bytes` of location.size).
std::optional<DigestRecord> decodeDigestRecord(std::span<const std::uint8_t> bytes,
                                               const DigestLocation& location,
                                               std::string& problem);

std::string hexOf(std::span<const std::uint8_t> bytes);

// A cryptographic hash taken piece by piece (BLAKE2b-256).
class StrongHasher {
public:
    virtual ~StrongHasher() = default;
    virtual void update(const std::uint8_t* bytes, std::size_t n) = 0;
    virtual StrongDigest digest() = 0;
};

// Signs the bytes of signedPart() with an Ed25519 secret key, and makes the
// hasher for the record's strong digest.  The writer takes both from its
// caller, so that it needs no cryptographic library itself.
struct Signer {
    std::array<std::uint8_t, kPublicKeySize> publicKey{};
    std::function<std::array<std::uint8_t, kSignatureSize>(std::span<const std::uint8_t>)> sign;
    std::function<std::unique_ptr<StrongHasher>()> strongHasher;
};

class OutputFile;

// Completes `record` from the archive being written to `file` (everything but the
// entries' content digests, which the caller fills in, and their offsets
// and sizes, which it gives) and appends it with its trailer.  Returns an
// error line, or empty.
std::string appendDigestRecord(OutputFile& file, DigestRecord record, const Signer* signer);

}  // namespace zem::writer

// Appending the digest record to a finished archive (see digest.h).
//
// The record is computed from the file as it lies on disk, read back once
// the archive's own bytes are complete, so that it digests exactly what a
// reader will meet, whatever the order the writer wrote it in.
#include <fstream>

#include "codec/format.h"
#include "writer/digest.h"

namespace zem::writer {
namespace {

// Digests bytes [from, from + size) of `in`; false when they cannot be read.
bool digestRange(std::ifstream& in, std::uint64_t from, std::uint64_t size, Digest& out,
                 std::vector<std::uint8_t>& buffer) {
    in.clear();
    in.seekg(std::streamoff(from));
    DigestHasher hasher;
    while (size > 0) {
        const auto n = std::size_t(std::min<std::uint64_t>(size, buffer.size()));
        if (!in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(n))) return false;
        hasher.update(buffer.data(), n);
        size -= n;
    }
    out = hasher.digest();
    return true;
}

}  // namespace

std::string appendDigestRecord(const std::string& path, DigestRecord record, const Signer* signer) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "cannot read back " + path;
    const std::uint64_t size = std::uint64_t(in.tellg());
    if (size > UINT32_MAX) return path + " is too large for a digest record";
    std::vector<std::uint8_t> buffer(1u << 20);
    record.covered = std::uint32_t(size);
    bool read = digestRange(in, 0, size, record.archive, buffer) &&
                digestRange(in, 0, kHeaderDigestSize, record.header, buffer) &&
                digestRange(in, record.tableOffset, record.tableSize, record.table, buffer);
    for (EntryDigest& e : record.entries)
        read = read && digestRange(in, e.entryOffset, e.storedSize, e.stored, buffer);
    if (!read) return "cannot read back " + path;
    in.close();

    record.isSigned = signer != nullptr;
    if (signer) {
        record.publicKey = signer->publicKey;
        record.signature = signer->sign(signedPart(record));
    }
    const std::vector<std::uint8_t> bytes = encodeDigestRecord(record);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) return "cannot write " + path;
    if (size + bytes.size() > std::uint64_t(INT32_MAX))
        return "the archive would exceed 2 GiB (2,147,483,647 bytes)";
    return {};
}

}  // namespace zem::writer

/*
 * Deciphers an archive's header and table, picks out one record, and appends a new enciphered
 * table made of copies of it, with the header pointing there. The old table stays in the file, no
 * longer referred to. The same cipherBuffer call with the same keys serves for both directions.
 */
#include "support/repeated_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "codec/cipher.h"
#include "codec/format.h"
#include "support/archive_fixture.h"
#include "support/temp_dir.h"
#include "zem_config.h"

namespace zem::test {

void repeatRecord(const std::string& path, const std::string& name, std::uint32_t copies) {
    const std::uint32_t key0 = kWord0 ^ std::uint32_t(ZEM_KEY_MASK0);
    const std::uint32_t key1 = kWord1 ^ std::uint32_t(ZEM_KEY_MASK1);
    std::vector<std::uint8_t> bytes = readFile(path);
    std::uint8_t header[kArchiveHeaderSize];
    // The header follows the file's first 4 bytes, which stay as they are.
    std::memcpy(header, &bytes[4], sizeof header);
    cipherBuffer(header, sizeof header, key0, key1);
    const std::uint32_t at = loadLe32(header + 4), size = loadLe32(header + 8);

    // The table is one cipher run.
    std::vector<std::uint8_t> table(bytes.begin() + at, bytes.begin() + at + size);
    cipherBuffer(table.data(), size, key0, key1);
    std::string tail = upperAscii(name);
    if (tail.size() > kNameTailSize) tail = tail.substr(tail.size() - kNameTailSize);
    std::vector<std::uint8_t> record;
    // Reads whole records only, and the last match wins. The comparison stops at a terminating
    // zero, so shorter names must match completely.
    for (std::uint32_t r = 0; r + kTableEntrySize <= size; r += kTableEntrySize) {
        if (std::strncmp(reinterpret_cast<const char*>(&table[r + 12]), tail.c_str(),
                         kNameTailSize) == 0)
            record.assign(table.begin() + r, table.begin() + r + kTableEntrySize);
    }
    // Returns from this function on failure, before anything is written, but the caller carries
    // on.
    ASSERT_FALSE(record.empty()) << name;

    std::vector<std::uint8_t> repeated;
    repeated.reserve(std::size_t(copies) * kTableEntrySize);
    for (std::uint32_t c = 0; c < copies; ++c)
        repeated.insert(repeated.end(), record.begin(), record.end());
    cipherBuffer(repeated.data(), std::uint32_t(repeated.size()), key0, key1);
    // The old file size is the new table's offset, so it must be taken before the insert below.
    storeLe32(header + 4, std::uint32_t(bytes.size()));
    storeLe32(header + 8, std::uint32_t(repeated.size()));
    cipherBuffer(header, sizeof header, key0, key1);
    std::memcpy(&bytes[4], header, sizeof header);
    bytes.insert(bytes.end(), repeated.begin(), repeated.end());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace zem::test

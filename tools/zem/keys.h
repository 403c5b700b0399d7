// The key words and masks a command reads an archive with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zem_config.h"

namespace zem::cli {

// A key word or mask: hexadecimal, with or without 0x, at most 8 digits.
// The one rule for --keys, --key-file, ZEM_KEYS and the masks.
std::optional<std::uint32_t> parseKeyWord(std::string_view text);

// The key words and masks, as the archive's builder gave them.  The words
// come from --keys, else from --key-file, else from the ZEM_KEYS
// environment variable, else both are 0: the last two keep them out of the
// process list.
struct KeyOptions {
    std::string keys;     // "WORD0,WORD1" in hexadecimal; empty: the next source
    std::string keyFile;  // a file holding the two words
    std::string mask0, mask1;
    std::uint32_t word0 = 0, word1 = 0;
    std::uint32_t m0 = ZEM_KEY_MASK0, m1 = ZEM_KEY_MASK1;
    // Parses the strings; throws Failure(kExitUsage) on a malformed one.
    void resolve();
    std::uint32_t key0() const { return word0 ^ m0; }
    std::uint32_t key1() const { return word1 ^ m1; }
};

}  // namespace zem::cli

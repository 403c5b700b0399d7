// Numbers and entry forms as the commands print them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inspect/inspect.h"

namespace zem::cli {

std::string humanBytes(std::uint64_t bytes);
// A count of bytes as given on the command line: digits, then K, M or G
// (any case) for KiB, MiB or GiB; nothing when it is not one or overflows.
std::optional<std::uint64_t> parseByteCount(std::string_view text);
// A signal-to-noise ratio in dB with the decimals that tell it apart from
// `floor` ("44.96", not "45.0", when the floor is 45), and the message for
// one below the floor: "44.96 dB, below 45 dB".
std::string snrText(double snr, double floor);
std::string snrBelowText(double snr, double floor);
// `stored` as a share of `decoded`: "41.5%", or "-" when nothing is decoded.
std::string ratioText(std::uint64_t stored, std::uint64_t decoded);
std::string formsOf(const inspect::EntryInfo& entry);  // "LZ", "stored+LZ", "audio"

}  // namespace zem::cli

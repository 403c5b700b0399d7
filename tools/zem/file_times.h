// File times: FILETIME counts (100 ns since 1601-01-01 UTC), as entries
// hold them, and the file system's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zem::cli {

std::uint64_t fileTimeOf(std::filesystem::file_time_type time);
std::filesystem::file_time_type fileTimeFrom(std::uint64_t fileTime);
// A file's modification time, and setting it, to the full 100 ns (the
// standard library keeps only seconds on Windows).
bool readFileTime(const std::filesystem::path& path, std::uint64_t& fileTime);
// A file's size and modification time, with one call to the system where it
// gives both (a tree of many files is walked with it).
bool readFileSizeAndTime(const std::filesystem::path& path, std::uint64_t& size,
                         std::uint64_t& fileTime);
bool writeFileTime(const std::filesystem::path& path, std::uint64_t fileTime);
std::string isoTime(std::uint64_t fileTime);  // "2024-05-01T12:00:00Z"

}  // namespace zem::cli

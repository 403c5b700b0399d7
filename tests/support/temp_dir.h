// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zem::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The full name of `leaf` inside the directory, as a narrow string.
    std::string file(const std::string& leaf) const;
    // Writes `bytes` to `leaf` and returns its full name.
    std::string write(const std::string& leaf, const std::vector<std::uint8_t>& bytes) const;
    // The names directly inside the directory, sorted: what a write left.
    std::vector<std::string> names() const;

private:
    std::filesystem::path path_;
};

// Makes `link` a symbolic link to `target` (a folder with `folder`).  On
// Windows through CreateSymbolicLinkW itself, which the C++ library there
// does not call; throws std::filesystem::filesystem_error when the system
// refuses, or reports the link made but cannot find it.
void makeLink(bool folder, const std::filesystem::path& target, const std::filesystem::path& link);

// Reads a whole file; empty when it cannot be read.
std::vector<std::uint8_t> readFile(const std::string& name);
// Writes `bytes` as the whole file at `path`, creating its folders.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// `n` bytes of a deterministic pattern that differs at every offset of
// interest (no two windows or blocks alike).
std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace zem::test

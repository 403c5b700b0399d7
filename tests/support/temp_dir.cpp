/*
 * Creates and removes a test's own directory and provides the small file helpers used around it.
 * TempDir builds each path from path_, which is fixed once the constructor has succeeded in
 * creating the directory. Removal ignores errors, while creation and listing throw.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zem::test {

void makeLink(bool folder, const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
    // A link keeps its target as text, and Windows does not follow forward slashes in it, so they
    // are turned into backslashes.
    const std::wstring to = target.lexically_normal().make_preferred().wstring();
    const DWORD flags =
        (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Some emulations of the system report the link made and then cannot
    // find it (its attributes, which the system reads from the link itself):
    // no link to test with either.
    if (!CreateSymbolicLinkW(link.wstring().c_str(), to.c_str(), flags) ||
        GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
        throw std::filesystem::filesystem_error(
            "CreateSymbolicLinkW", link, target,
            std::error_code(int(GetLastError()), std::system_category()));
#else
    if (folder)
        std::filesystem::create_directory_symlink(target, link);
    else
        std::filesystem::create_symlink(target, link);
#endif
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        // The counter separates directories within this process, the random number those of
        // different processes. create_directory returns false for a name that exists already, and
        // the loop then tries another; other errors throw.
        path_ = base / ("zem-test-" + std::to_string(entropy()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    // With an error code these calls report failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    // Read-only files left by a test must not keep the directory alive.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& leaf) const { return (path_ / leaf).string(); }

std::string TempDir::write(const std::string& leaf, const std::vector<std::uint8_t>& bytes) const {
    std::string name = file(leaf);
    // The stream is closed on return, so the bytes are written out before the caller uses the
    // name.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return name;
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::uint8_t> readFile(const std::string& name) {
    // A stream that failed to open equals the end iterator at once, so a missing file and an empty
    // one look the same.
    std::ifstream in(name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(n);
    // The steps below can never leave a state of 0, so the 1 is added: seed 0 starts at 1, and its
    // first state is 270369.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x >> 24);
    }
    return bytes;
}

}  // namespace zem::test

// File operations for the parts of an archive (see part_files.h).
#include "writer/part_files.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "codec/format.h"
#include "writer/output_file_system.h"

namespace zem::writer {
namespace fs = std::filesystem;
namespace {

fs::path pathOf(const std::string& utf8) {
    // Going through char8_t makes the path constructor decode the bytes as UTF-8; a plain
    // std::string would be read in the platform's native narrow encoding.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

std::string syncFolderOf(const std::string& path) { return system::syncFolderOf(path); }

std::string renameDurably(const std::string& from, const std::string& to) {
    if (!system::replace(from, to)) return "cannot replace " + to + ": " + system::lastError();
    // An error from here comes after the rename, so `to` already names the new file.
    return syncFolderOf(to);
}

FileAt fileAt(const std::string& path) {
    FileAt at;
    std::error_code ec;
    const fs::path p = pathOf(path);
    if (!fs::is_regular_file(p, ec)) return at;
    at.exists = true;
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes fails the read and is reported as existing but no archive,
    // which ends PartSet's search for stale parts.
    at.archive = in.read(magic, 4) && std::memcmp(magic, kArchiveMagic, 4) == 0;
    return at;
}

std::string removeFile(const std::string& path) {
    std::error_code ec;
    // A missing file leaves `ec` clear and counts as removed.
    fs::remove(pathOf(path), ec);
    if (ec) return "cannot remove " + path + ": " + ec.message();
    return {};
}

}  // namespace zem::writer

// File operations for the parts of an archive (see part_files.h).
#include "writer/part_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "codec/format.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace zem::writer {
namespace fs = std::filesystem;
namespace {

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

std::string syncFolderOf(const std::string& path) {
#ifdef _WIN32
    (void)path;  // MoveFileEx with MOVEFILE_WRITE_THROUGH is durable by itself
    return {};
#else
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot open the folder of " + path + ": " + std::strerror(errno);
    // Some file systems cannot sync a folder (EINVAL): their changes are
    // durable as they are.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    const std::string why = synced ? std::string() : std::strerror(errno);
    ::close(fd);
    if (!synced) return "cannot sync the folder of " + path + ": " + why;
    return {};
#endif
}

std::string renameDurably(const std::string& from, const std::string& to) {
#ifdef _WIN32
    const std::wstring a = pathOf(from).wstring(), b = pathOf(to).wstring();
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return "cannot replace " + to + ": error " + std::to_string(GetLastError());
    return {};
#else
    if (::rename(from.c_str(), to.c_str()) != 0)
        return "cannot replace " + to + ": " + std::strerror(errno);
    return syncFolderOf(to);
#endif
}

FileAt fileAt(const std::string& path) {
    FileAt at;
    std::error_code ec;
    const fs::path p = pathOf(path);
    if (!fs::is_regular_file(p, ec)) return at;
    at.exists = true;
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    at.archive = in.read(magic, 4) && std::memcmp(magic, kArchiveMagic, 4) == 0;
    return at;
}

std::string removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(pathOf(path), ec);
    if (ec) return "cannot remove " + path + ": " + ec.message();
    return {};
}

}  // namespace zem::writer

// The private temporary of a new archive and its durable rename (see
// output_file.h).  Writes go through a buffer of 1 MiB: an archive of many
// small entries is written in small pieces.
#include "writer/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "writer/part_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#endif

namespace zem::writer {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBufferSize = std::size_t(1) << 20;
constexpr int kNameAttempts = 16;

// "<path>.<12 hexadecimal digits>.tmp", the digits drawn afresh each call.
std::string temporaryNameFor(const std::string& path) {
    std::random_device random;
    const std::uint64_t value = (std::uint64_t(random()) << 32 | random()) & 0xFFFFFFFFFFFF;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(value));
    return path + suffix;
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string lastError() {
    const DWORD code = GetLastError();
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(code) : reason;
}

HANDLE asHandle(void* h) { return static_cast<HANDLE>(h); }

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}
#else
std::string lastError() { return std::strerror(errno); }

// The permissions a new file gets: 0666 less the process's umask.  Linux
// shows the umask without changing it; elsewhere it is read by setting it
// and putting it back.
mode_t newFileMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) return 0666 & ~mode_t(std::stoul(line.substr(6), 0, 8));
    }
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}
#endif

}  // namespace

OutputFile::OutputFile(std::string finalPath) : final_(std::move(finalPath)) {
    buffer_.reserve(kBufferSize);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary_ = temporaryNameFor(final_);
#ifdef _WIN32
        HANDLE h = CreateFileW(wide(temporary_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = h;
            return;
        }
        const bool taken = GetLastError() == ERROR_FILE_EXISTS;
#else
        fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) return;
        const bool taken = errno == EEXIST;
#endif
        if (!taken) break;
    }
    error_ = "cannot create " + temporary_ + ": " + lastError();
    temporary_.clear();
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const std::string& what) {
    if (error_.empty()) error_ = "cannot " + what + " " + temporary_ + ": " + lastError();
    return false;
}

std::string OutputFile::failed(const std::string& what) {
    fail(what);
    return error_;
}

void OutputFile::discard() {
#ifdef _WIN32
    if (handle_) CloseHandle(asHandle(handle_));
    handle_ = nullptr;
    if (!committed_ && !temporary_.empty()) DeleteFileW(wide(temporary_).c_str());
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
#endif
    temporary_.clear();
}

bool OutputFile::append(const void* data, std::size_t n) {
    if (!good()) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    size_ += n;
    while (n > 0) {
        if (buffer_.size() == kBufferSize && !flush()) return false;
        const std::size_t take = std::min(n, kBufferSize - buffer_.size());
        buffer_.insert(buffer_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
    }
    return true;
}

// Writes the buffer where the file ends: positioned writes and reads leave
// the file's own position there.
bool OutputFile::flush() {
    if (!good()) return false;
    const std::uint8_t* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
#ifdef _WIN32
        DWORD done = 0;
        if (!WriteFile(asHandle(handle_), p, DWORD(std::min<std::size_t>(left, 1u << 30)), &done,
                       nullptr) ||
            done == 0)
            return fail("write");
#else
        const ssize_t done = ::write(fd_, p, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return fail("write");
#endif
        p += done;
        left -= std::size_t(done);
    }
    buffer_.clear();
    return true;
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    return transferAt(offset, const_cast<void*>(data), n, true);
}

bool OutputFile::readAt(std::uint64_t offset, void* data, std::size_t n) {
    return transferAt(offset, data, n, false);
}

// Positioned writes (`writing`) or reads of bytes already written, retried
// until all `n` have moved; the file's own position stays at its end.
bool OutputFile::transferAt(std::uint64_t offset, void* data, std::size_t n, bool writing) {
    if (!flush()) return false;
    const char* what = writing ? "write" : "read back";
    auto* p = static_cast<std::uint8_t*>(data);
    for (std::size_t done = 0; done < n;) {
#ifdef _WIN32
        OVERLAPPED at{};
        at.Offset = DWORD(offset + done);
        at.OffsetHigh = DWORD((offset + done) >> 32);
        DWORD moved = 0;
        const BOOL ok = writing
                            ? WriteFile(asHandle(handle_), p + done, DWORD(n - done), &moved, &at)
                            : ReadFile(asHandle(handle_), p + done, DWORD(n - done), &moved, &at);
        if (!ok || moved == 0) return fail(what);
#else
        const ssize_t moved = writing ? ::pwrite(fd_, p + done, n - done, off_t(offset + done))
                                      : ::pread(fd_, p + done, n - done, off_t(offset + done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return fail(what);
#endif
        done += std::size_t(moved);
    }
#ifdef _WIN32
    // A positioned WriteFile or ReadFile moves the file pointer: back to the end.
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG(size_);
    if (!SetFilePointerEx(asHandle(handle_), end, nullptr, FILE_BEGIN)) return fail("seek in");
#endif
    return true;
}

bool OutputFile::truncate(std::uint64_t size) {
    if (!flush()) return false;
    if (size > size_) return fail("truncate");
#ifdef _WIN32
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG(size);
    if (!SetFilePointerEx(asHandle(handle_), end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(asHandle(handle_)))
        return fail("truncate");
#else
    // write() appends at the descriptor's position: it moves back too.
    if (::ftruncate(fd_, off_t(size)) != 0 || ::lseek(fd_, off_t(size), SEEK_SET) < 0)
        return fail("truncate");
#endif
    size_ = size;
    return true;
}

// True when the file at the final path holds exactly the bytes written: an
// archive packed again from an unchanged tree.  Then it stays as it is, and
// neither the sync nor the rename is needed.
bool OutputFile::sameAsFinal() {
    std::error_code ec;
#ifdef _WIN32
    const fs::path final(wide(final_));
#else
    const fs::path final(final_);
#endif
    if (!fs::is_regular_file(final, ec) || fs::file_size(final, ec) != size_ || ec) return false;
    std::ifstream there(final, std::ios::binary);
    std::vector<std::uint8_t> ours(std::size_t(1) << 20), theirs(ours.size());
    for (std::uint64_t at = 0; at < size_;) {
        const auto n = std::size_t(std::min<std::uint64_t>(ours.size(), size_ - at));
        if (!readAt(at, ours.data(), n) ||
            !there.read(reinterpret_cast<char*>(theirs.data()), std::streamsize(n)) ||
            std::memcmp(ours.data(), theirs.data(), n) != 0)
            return false;
        at += n;
    }
    return true;
}

std::string OutputFile::commit() {
    if (!flush()) return error_;
    if (sameAsFinal()) {
        discard();
        return {};
    }
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION ours{};
    if (!FlushFileBuffers(asHandle(handle_))) return failed("sync");
    if (!GetFileInformationByHandle(asHandle(handle_), &ours)) return failed("inspect");
    CloseHandle(asHandle(handle_));
    handle_ = nullptr;
    if (!MoveFileExW(wide(temporary_).c_str(), wide(final_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return error_ = "cannot replace " + final_ + ": " + lastError();
    committed_ = true;
    HANDLE placed =
        CreateFileW(wide(final_).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION there{};
    const bool same = placed != INVALID_HANDLE_VALUE &&
                      GetFileInformationByHandle(placed, &there) && sameFile(ours, there);
    if (placed != INVALID_HANDLE_VALUE) CloseHandle(placed);
#else
    struct stat old {};
    const mode_t mode = ::stat(final_.c_str(), &old) == 0 ? (old.st_mode & 0777) : newFileMode();
    if (::fchmod(fd_, mode) != 0) return failed("set the permissions of");
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return failed("sync");
    }
    struct stat ours {};
    if (::fstat(fd_, &ours) != 0) return failed("inspect");
    if (::rename(temporary_.c_str(), final_.c_str()) != 0)
        return error_ = "cannot replace " + final_ + ": " + lastError();
    committed_ = true;
    // The rename is durable once the folder is synced.
    if (std::string bad = syncFolderOf(final_); !bad.empty()) return error_ = bad;
    struct stat there {};
    const bool same = ::stat(final_.c_str(), &there) == 0 && there.st_dev == ours.st_dev &&
                      there.st_ino == ours.st_ino;
#endif
    discard();
    if (!same)
        return error_ = final_ + " was replaced by another program as it was written; " +
                        "what stands there is not this archive";
    return {};
}

}  // namespace zem::writer

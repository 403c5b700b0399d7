// The private temporary of a new archive and its durable rename, and the
// comparison with the file it replaces (see output_file.h).  Writes go
// through a buffer of 1 MiB: an archive of many small entries is written in
// small pieces; the file it replaces is read in pieces of 1 MiB too.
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

// Positioned writes (`writing`) or reads of `n` bytes at `offset`, retried
// until all have moved; false when the system refuses or the file ends.
bool moveAt(void* handle, std::uint64_t offset, std::uint8_t* p, std::size_t n, bool writing) {
    for (std::size_t done = 0; done < n;) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset + done);
        at.OffsetHigh = DWORD((offset + done) >> 32);
        const auto want = DWORD(std::min<std::size_t>(n - done, 1u << 30));
        DWORD moved = 0;
        const BOOL ok = writing ? WriteFile(asHandle(handle), p + done, want, &moved, &at)
                                : ReadFile(asHandle(handle), p + done, want, &moved, &at);
        if (!ok || moved == 0) return false;
        done += moved;
    }
    return true;
}

// Whether `path` names the file `ours` describes.
bool pathNames(const std::string& path, const BY_HANDLE_FILE_INFORMATION& ours) {
    HANDLE placed =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION there{};
    const bool same = placed != INVALID_HANDLE_VALUE &&
                      GetFileInformationByHandle(placed, &there) && sameFile(ours, there);
    if (placed != INVALID_HANDLE_VALUE) CloseHandle(placed);
    return same;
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

// Positioned writes (`writing`) or reads of `n` bytes at `offset`, retried
// until all have moved; false when the system refuses or the file ends.
bool moveAt(int fd, std::uint64_t offset, std::uint8_t* p, std::size_t n, bool writing) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t moved = writing ? ::pwrite(fd, p + done, n - done, off_t(offset + done))
                                      : ::pread(fd, p + done, n - done, off_t(offset + done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += std::size_t(moved);
    }
    return true;
}

// Whether `path` names the file `ours` describes.
bool pathNames(const std::string& path, const struct stat& ours) {
    struct stat there {};
    return ::stat(path.c_str(), &there) == 0 && there.st_dev == ours.st_dev &&
           there.st_ino == ours.st_ino;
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
            openFinal();
            return;
        }
        const bool taken = GetLastError() == ERROR_FILE_EXISTS;
#else
        fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            openFinal();
            return;
        }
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
    closeFinal();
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
    hashPart(bytes, n);
    if (matching_) {
        const std::size_t same = matchFinal(bytes, n);
        bytes += same;
        n -= same;
        if (n == 0) return true;
        if (!diverge()) return false;
    }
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

bool OutputFile::reserve(std::size_t n) {
    if (!good()) return false;
    if (matching_ && n <= finalSize_ - size_) {
        // Their bytes are kept (and hashed in order) to be compared once ours
        // are known.
        Reserved r;
        r.offset = size_;
        r.ours.assign(n, 0);
        while (r.theirs.size() < n) {
            std::size_t available = 0;
            const std::uint8_t* theirs = finalAt(size_ + r.theirs.size(), available);
            if (!theirs) break;
            r.theirs.insert(r.theirs.end(), theirs,
                            theirs + std::min(available, n - r.theirs.size()));
        }
        if (r.theirs.size() == n) {
            finalHash_->update(r.theirs.data(), n);
            size_ += n;
            reserved_.push_back(std::move(r));
            partSpoiled_ = true;
            return true;
        }
    }
    // Written as zeros (and compared as such while nothing differs).
    const std::vector<std::uint8_t> zeros(n, 0);
    const bool ok = append(zeros.data(), zeros.size());
    partSpoiled_ = true;
    return ok;
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    if (!good()) return false;
    if (offset > size_ || n > size_ - offset) {
        if (error_.empty()) error_ = "a write past the end of " + temporary_;
        return false;
    }
    spoilParts(offset, n);
    if (matching_) {
        for (Reserved& r : reserved_) {
            if (offset >= r.offset && offset + n <= r.offset + r.ours.size()) {
                std::memcpy(r.ours.data() + (offset - r.offset), data, n);
                return true;
            }
        }
        if (!diverge()) return false;
    }
    return transferAt(offset, const_cast<void*>(data), n, true);
}

bool OutputFile::readAt(std::uint64_t offset, void* data, std::size_t n) {
    if (!good()) return false;
    if (offset > size_ || n > size_ - offset) {
        if (error_.empty()) error_ = "a read past the end of " + temporary_;
        return false;
    }
    if (!matching_) return transferAt(offset, data, n, false);
    // Nothing written yet: the final file's bytes, and ours where reserved.
    auto* out = static_cast<std::uint8_t*>(data);
    if (!readFinal(offset, out, n)) return false;
    for (const Reserved& r : reserved_) {
        const std::uint64_t from = std::max(offset, r.offset);
        const std::uint64_t to = std::min(offset + n, r.offset + r.ours.size());
        if (from < to)
            std::memcpy(out + (from - offset), r.ours.data() + (from - r.offset),
                        std::size_t(to - from));
    }
    return true;
}

bool OutputFile::truncate(std::uint64_t size) {
    if (!good()) return false;
    if (size > size_) return fail("truncate");
    // Bytes hashed as parts of the file past the new end are gone.
    std::erase_if(parts_, [&](const Part& p) { return p.to > size; });
    if (partFrom_ >= size) {
        if (part_) part_->reset();
        partFrom_ = size;
        partSpoiled_ = false;
    } else {
        partSpoiled_ = true;
    }
    // Only the parts of a split archive truncate, when an entry moves on
    // to the next part; its bytes were compared with the end of the file
    // it replaces, which holds the table there: they differ.
    if (matching_ && !diverge()) return false;
    if (!flush()) return false;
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

// ------------------------------------------------------------- parts --

void OutputFile::hashPart(const std::uint8_t* bytes, std::size_t n) {
    if (!part_) part_.emplace();
    part_->update(bytes, n);
}

void OutputFile::cut() {
    if (size_ > partFrom_ && !partSpoiled_ && part_)
        parts_.push_back({partFrom_, size_, part_->digest()});
    if (part_) part_->reset();
    partFrom_ = size_;
    partSpoiled_ = false;
}

void OutputFile::spoilParts(std::uint64_t offset, std::size_t n) {
    std::erase_if(parts_, [&](const Part& p) { return p.from < offset + n && offset < p.to; });
    if (offset + n > partFrom_) partSpoiled_ = true;
}

// ------------------------------------------------ the file it replaces --

void OutputFile::openFinal() {
#ifdef _WIN32
    HANDLE h = CreateFileW(wide(final_).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return;
    }
    finalHandle_ = h;
    finalSize_ = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    finalTime_ = std::int64_t(std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 |
                              info.ftLastWriteTime.dwLowDateTime);
#else
    // Not blocking: a pipe at the final path must not stop the pack here.
    const int fd = ::open(final_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    finalFd_ = fd;
    finalSize_ = std::uint64_t(st.st_size);
    finalTime_ = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    finalChange_ = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
    matching_ = true;
    window_ = std::make_unique<std::uint8_t[]>(kBufferSize);
    finalHash_.emplace();
}

void OutputFile::closeFinal() {
#ifdef _WIN32
    if (finalHandle_) CloseHandle(asHandle(finalHandle_));
    finalHandle_ = nullptr;
#else
    if (finalFd_ >= 0) ::close(finalFd_);
    finalFd_ = -1;
#endif
}

bool OutputFile::readFinal(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
#ifdef _WIN32
    if (moveAt(finalHandle_, offset, out, n, false)) return true;
#else
    if (moveAt(finalFd_, offset, out, n, false)) return true;
#endif
    if (error_.empty()) error_ = final_ + " changed while the archive was compared with it";
    return false;
}

const std::uint8_t* OutputFile::finalAt(std::uint64_t at, std::size_t& available) {
    if (at >= finalSize_) return nullptr;
    if (at < windowFrom_ || at >= windowFrom_ + windowSize_) {
        const auto want = std::size_t(std::min<std::uint64_t>(kBufferSize, finalSize_ - at));
        windowSize_ = 0;
        // A file that cannot be read as far as it claims counts as different.
        const std::string before = error_;
        if (!readFinal(at, window_.get(), want)) {
            error_ = before;
            return nullptr;
        }
        windowFrom_ = at;
        windowSize_ = want;
    }
    available = std::size_t(windowFrom_ + windowSize_ - at);
    return window_.get() + (at - windowFrom_);
}

std::size_t OutputFile::matchFinal(const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        std::size_t available = 0;
        const std::uint8_t* theirs = finalAt(size_, available);
        if (!theirs) break;
        const std::size_t take = std::min(n - done, available);
        std::size_t same = take;
        if (std::memcmp(theirs, bytes + done, take) != 0) {
            same = 0;
            while (theirs[same] == bytes[done + same]) ++same;
        }
        finalHash_->update(theirs, same);
        size_ += same;
        done += same;
        if (same < take) break;
    }
    return done;
}

bool OutputFile::sameAsFinal() const {
    if (!matching_ || size_ != finalSize_) return false;
    for (const Reserved& r : reserved_)
        if (r.ours != r.theirs) return false;
    return true;
}

std::optional<Digest> OutputFile::digestIfSame() {
    if (!good() || !matching_) return std::nullopt;
    for (const Reserved& r : reserved_)
        if (r.ours != r.theirs) return std::nullopt;
    return finalHash_->digest();
}

// True when the final path still names the file compared with, unchanged
// since it was opened.
bool OutputFile::finalUnchanged() const {
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION ours{};
    if (!GetFileInformationByHandle(asHandle(finalHandle_), &ours)) return false;
    const std::uint64_t size = std::uint64_t(ours.nFileSizeHigh) << 32 | ours.nFileSizeLow;
    const auto time = std::int64_t(std::uint64_t(ours.ftLastWriteTime.dwHighDateTime) << 32 |
                                   ours.ftLastWriteTime.dwLowDateTime);
    return pathNames(final_, ours) && size == finalSize_ && time == finalTime_;
#else
    struct stat ours {};
    if (::fstat(finalFd_, &ours) != 0) return false;
    return pathNames(final_, ours) && std::uint64_t(ours.st_size) == finalSize_ &&
           std::int64_t(ours.st_mtim.tv_sec) * 1000000000 + ours.st_mtim.tv_nsec == finalTime_ &&
           std::int64_t(ours.st_ctim.tv_sec) * 1000000000 + ours.st_ctim.tv_nsec == finalChange_;
#endif
}

// The first difference: the equal start is copied from the final file,
// checked against the hash taken as it was compared, and our reserved
// bytes are put over it.
bool OutputFile::diverge() {
    matching_ = false;
    DigestHasher copied;
    for (std::uint64_t at = 0; at < size_;) {
        const auto n = std::size_t(std::min<std::uint64_t>(kBufferSize, size_ - at));
        buffer_.resize(n);
        if (!readFinal(at, buffer_.data(), n)) return false;
        copied.update(buffer_.data(), n);
        if (!flush()) return false;
        at += n;
    }
    const bool same = copied.digest() == finalHash_->digest();
    closeFinal();
    window_.reset();
    finalHash_.reset();
    if (!same) {
        if (error_.empty()) error_ = final_ + " changed while the archive was compared with it";
        return false;
    }
    std::vector<Reserved> reserved = std::move(reserved_);
    reserved_.clear();
    for (const Reserved& r : reserved)
        if (!transferAt(r.offset, const_cast<std::uint8_t*>(r.ours.data()), r.ours.size(), true))
            return false;
    return true;
}

// Positioned writes (`writing`) or reads of bytes already written, retried
// until all `n` have moved; the file's own position stays at its end.
bool OutputFile::transferAt(std::uint64_t offset, void* data, std::size_t n, bool writing) {
    if (!flush()) return false;
    auto* p = static_cast<std::uint8_t*>(data);
#ifdef _WIN32
    if (!moveAt(handle_, offset, p, n, writing)) return fail(writing ? "write" : "read back");
    // A positioned WriteFile or ReadFile moves the file pointer: back to the end.
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG(size_);
    if (!SetFilePointerEx(asHandle(handle_), end, nullptr, FILE_BEGIN)) return fail("seek in");
#else
    if (!moveAt(fd_, offset, p, n, writing)) return fail(writing ? "write" : "read back");
#endif
    return true;
}

std::string OutputFile::commit() {
    if (!good()) return error_;
    if (matching_) {
        // An archive packed again from an unchanged tree: the file stays as
        // it is, and neither the sync nor the rename is needed.
        if (sameAsFinal() && finalUnchanged()) {
            discard();
            leftAlone_ = true;
            return {};
        }
        if (!diverge()) return error_;
    }
    if (!flush()) return error_;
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
    const bool same = pathNames(final_, ours);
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
    const bool same = pathNames(final_, ours);
#endif
    discard();
    if (!same)
        return error_ = final_ + " was replaced by another program as it was written; " +
                        "what stands there is not this archive";
    return {};
}

}  // namespace zem::writer

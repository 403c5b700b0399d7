// The system calls of an output file on Windows (see output_file_system.h).
#include <windows.h>

#include <algorithm>
#include <string>

#include "writer/output_file_system.h"

namespace zem::writer::system {

// The first call only counts the UTF-16 units, the second fills them in. The length is passed, so
// no terminating null is counted; an empty path or a failed count gives an empty string.
std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

namespace {

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

void stampFrom(const BY_HANDLE_FILE_INFORMATION& info, FileStamp& out) {
    out.volume = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, which would otherwise lose it: high 1 and low 5
    // give 4294967301.
    out.index = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    out.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    // This stays in the system's own ticks of 100 ns, which is enough to compare two stamps for
    // equality.
    out.modified = std::int64_t(std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                info.ftLastWriteTime.dwLowDateTime);
    out.changed = 0;
}

// Positioned writes (`writing`) or reads of `n` bytes at `offset`, retried
// until all have moved.
bool moveAt(HANDLE handle, std::uint64_t offset, std::uint8_t* p, std::size_t n, bool writing) {
    for (std::size_t done = 0; done < n;) {
        // The handles here are opened without FILE_FLAG_OVERLAPPED, so each call finishes before
        // it returns and takes from this structure only where to start. Offset 0x100000002 is
        // split into Offset 2 and OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = DWORD(offset + done);
        at.OffsetHigh = DWORD((offset + done) >> 32);
        // A call takes a 32-bit count, and a remainder of exactly 4 GiB would be cast to 0. Capped
        // at 1 GiB a call, 5 GiB take at least five rounds.
        const auto want = DWORD(std::min<std::size_t>(n - done, 1u << 30));
        DWORD moved = 0;
        const BOOL ok = writing ? WriteFile(handle, p + done, want, &moved, &at)
                                : ReadFile(handle, p + done, want, &moved, &at);
        if (!ok || moved == 0) return false;
        done += moved;
    }
    return true;
}

}  // namespace

File::Created File::createNew(const std::string& path) {
    close();
    // Share mode 0 keeps every other open for reading, writing or deleting out while this handle
    // lives, so the file must be closed before replace() can rename it or removeQuietly() delete
    // it.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        handle_ = reinterpret_cast<std::intptr_t>(h);
        return Created::yes;
    }
    return GetLastError() == ERROR_FILE_EXISTS ? Created::taken : Created::refused;
}

bool File::openToRead(const std::string& path) {
    close();
    // Others may write, rename or delete the file while it is open here, so its bytes can change
    // between two reads.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void File::close() {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = -1;
}

bool File::writeAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    return moveAt(asHandle(handle_), offset, const_cast<std::uint8_t*>(bytes), n, true);
}

bool File::readAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t n) {
    return moveAt(asHandle(handle_), offset, bytes, n, false);
}

bool File::truncate(std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG(size);
    // SetEndOfFile() cuts at the handle's position, so that is moved first. Transfers are not
    // disturbed, as moveAt() gives its own offset each time.
    return SetFilePointerEx(asHandle(handle_), end, nullptr, FILE_BEGIN) &&
           SetEndOfFile(asHandle(handle_));
}

bool File::stamp(FileStamp& out) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(asHandle(handle_), &info)) return false;
    stampFrom(info, out);
    return true;
}

bool File::setModeLike(const std::string&) { return true; }

// FlushFileBuffers() needs write access: this works on a file from createNew(), not on one from
// openToRead().
bool File::sync() { return FlushFileBuffers(asHandle(handle_)) != 0; }

bool stampOf(const std::string& path, FileStamp& out) {
    // Asking for no access rights lets this open succeed even on a file that createNew() holds
    // unshared. FILE_FLAG_BACKUP_SEMANTICS lets it open folders too, so a stamp does not prove
    // that the path is a regular file.
    HANDLE h =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (ok) stampFrom(info, out);
    return ok;
}

bool replace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // so both paths must be on one volume.
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MoveFileEx with MOVEFILE_WRITE_THROUGH is durable by itself.
std::string syncFolderOf(const std::string&) { return {}; }

void removeQuietly(const std::string& path) { DeleteFileW(wide(path).c_str()); }

std::string lastError() {
    // Read first, since the calls below may overwrite it.
    const DWORD code = GetLastError();
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    // System messages end in a full stop and a line break, which would split the caller's error
    // line: "Access is denied.\r\n" becomes "Access is denied". With no text found, code 5 gives
    // "error 5".
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(code) : reason;
}

}  // namespace zem::writer::system

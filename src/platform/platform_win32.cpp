// The platform seam on Windows: the Win32 calls themselves.  The system
// finds names without regard to case, so the case folding of loose names
// that POSIX needs has nothing to do here.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/os.h"
#include "platform/platform.h"

namespace zem::platform {
namespace os {

static HANDLE toWin(FileHandle h) { return reinterpret_cast<HANDLE>(h); }
static FileHandle fromWin(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

// Only disk files are opened: a handle of another type (a pipe, a console,
// a device) is closed again at once.
static FileHandle diskFileOnly(HANDLE h) {
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return kInvalidFile;
    }
    return fromWin(h);
}

FileHandle openRead(const char* name, bool randomAccess) noexcept {
    DWORD attributes = FILE_ATTRIBUTE_NORMAL | (randomAccess ? FILE_FLAG_RANDOM_ACCESS : 0);
    return diskFileOnly(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    attributes, nullptr));
}

// CREATE_NEW fails when anything, a link included, stands at the name.  The
// new file's permissions come from its folder, as for any file Windows
// creates, so `permissionsFrom` has nothing to add.
FileHandle openWrite(const char* name, WriteOpen how, bool hidden,
                     const char* /*permissionsFrom*/) noexcept {
    DWORD disposition = how == WriteOpen::CreateNew  ? CREATE_NEW
                        : how == WriteOpen::Truncate ? CREATE_ALWAYS
                                                     : OPEN_ALWAYS;
    return diskFileOnly(CreateFileA(name, GENERIC_WRITE, 0, nullptr, disposition,
                                    hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
}

bool read(FileHandle file, void* buffer, std::uint32_t n) noexcept {
    DWORD got = 0;
    return ReadFile(toWin(file), buffer, n, &got, nullptr) && got == n;
}

// On a handle opened for synchronous access the OVERLAPPED offset makes
// ReadFile read at that offset and wait for the result.
bool readAt(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) noexcept {
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD got = 0;
    return ReadFile(toWin(file), buffer, n, &got, &at) && got == n;
}

bool write(FileHandle file, const void* buffer, std::uint32_t n) noexcept {
    DWORD put = 0;
    return WriteFile(toWin(file), buffer, n, &put, nullptr) && put == n;
}

// Without a high word SetFilePointer refuses positions that do not fit in 32
// bits; -1 is a valid position (4 GiB - 1) unless GetLastError says otherwise.
bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin,
          std::uint32_t* newPosition) noexcept {
    DWORD method = origin == SeekOrigin::Begin     ? FILE_BEGIN
                   : origin == SeekOrigin::Current ? FILE_CURRENT
                                                   : FILE_END;
    SetLastError(NO_ERROR);
    DWORD pos = SetFilePointer(toWin(file), LONG(distance), nullptr, method);
    if (pos == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
    *newPosition = pos;
    return true;
}

bool close(FileHandle file) noexcept { return CloseHandle(toWin(file)) != 0; }

bool flush(FileHandle file) noexcept { return FlushFileBuffers(toWin(file)) != 0; }

bool lastWriteTime(FileHandle file, std::uint64_t* fileTime) noexcept {
    FILETIME written;
    if (!GetFileTime(toWin(file), nullptr, nullptr, &written)) return false;
    *fileTime = std::uint64_t(written.dwHighDateTime) << 32 | written.dwLowDateTime;
    return true;
}

bool fileId(FileHandle file, FileId* id) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(toWin(file), &info)) return false;
    *id = {info.dwVolumeSerialNumber,
           std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return true;
}

// An open without access rights reads only the file's identity; it is
// allowed even while another handle holds the file unshared.
bool nameId(const char* name, FileId* id) noexcept {
    HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = fileId(fromWin(h), id);
    CloseHandle(h);
    return known;
}

bool remove(const char* name) noexcept { return DeleteFileA(name) != 0; }
CopyResult copy(const char* from, FileHandle to) noexcept {
    FileHandle in = openRead(from, false);
    if (in == kInvalidFile) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? CopyResult::Missing : CopyResult::Failed;
    }
    static_assert(sizeof(DWORD) == 4);
    // The buffer comes through the seam, not from the stack: a host thread
    // may have little stack to spare.
    char* buffer = static_cast<char*>(io().allocate(kCopyChunk));
    bool ok = buffer != nullptr;
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(toWin(in), buffer, kCopyChunk, &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        if (!write(to, buffer, got)) {
            ok = false;
            break;
        }
    }
    io().release(buffer);
    CloseHandle(toWin(in));
    std::uint32_t start;
    return ok && seek(to, 0, SeekOrigin::Begin, &start) ? CopyResult::Copied : CopyResult::Failed;
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the device, so a
// move that succeeds is durable.
ReplaceResult replace(const char* from, const char* to) noexcept {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ReplaceResult::Replaced
               : ReplaceResult::Failed;
}
std::uint32_t getAttributes(const char* name) noexcept { return GetFileAttributesA(name); }
bool setAttributes(const char* name, std::uint32_t attributes) noexcept {
    return SetFileAttributesA(name, attributes) != 0;
}

// The pattern "<folder>\*" is built in place, like every name here, so that
// the listing allocates nothing.
ListResult listFolder(const char* folder, FolderVisitor visit, void* context) noexcept {
    char pattern[MAX_PATH + 2];
    std::size_t n = std::strlen(folder);
    if (n + 2 >= sizeof pattern) return ListResult::Missing;
    std::memcpy(pattern, folder, n);
    if (n > 0 && folder[n - 1] != '\\' && folder[n - 1] != '/') pattern[n++] = '\\';
    pattern[n++] = '*';
    pattern[n] = '\0';
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return ListResult::Listed;  // the root of an empty drive
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ? ListResult::Missing
                                                                         : ListResult::Failed;
    }
    ListResult result = ListResult::Listed;
    do {
        const char* name = found.cFileName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const DWORD attributes = found.dwFileAttributes;
        // A reparse point to a folder is left out, like a link on POSIX, so
        // that a walk down the tree cannot loop.
        FolderEntry entry{name, 0, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
        if (entry.folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!entry.folder)
            entry.size = std::uint64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
        if (!visit(entry, context)) {
            result = ListResult::Failed;
            break;
        }
    } while (FindNextFileA(search, &found));
    if (result == ListResult::Listed && GetLastError() != ERROR_NO_MORE_FILES)
        result = ListResult::Failed;
    FindClose(search);
    return result;
}

void messageBox(const char* text, const char* caption) noexcept {
    MessageBoxA(nullptr, text, caption, MB_OK);
}

static_assert(sizeof(CRITICAL_SECTION) <= 64, "GlobalLock storage too small");

static CRITICAL_SECTION* sectionIn(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace os

void setLooseCaseFold(bool) {}
std::uint64_t caseFoldListings() { return 0; }

GlobalLock::GlobalLock() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }
GlobalLock::~GlobalLock() { DeleteCriticalSection(os::sectionIn(storage_)); }
void GlobalLock::enter() { EnterCriticalSection(os::sectionIn(storage_)); }
void GlobalLock::leave() { LeaveCriticalSection(os::sectionIn(storage_)); }

}  // namespace zem::platform

#if defined(ZEM_BUILDING_SHARED)
// The library keeps no per-thread state, so it asks not to be told of thread
// creation and exit.  Its process-wide state is built and torn down by the C
// runtime's static constructors and destructors, which run at load and unload.
// Only zem.dll has it: the static library's user brings its own entry point.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif

// The platform seam on Windows: the Win32 calls themselves.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <new>

#include "platform/os.h"
#include "platform/platform.h"

namespace zem::platform {
namespace os {

static HANDLE toWin(FileHandle h) { return reinterpret_cast<HANDLE>(h); }
static FileHandle fromWin(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

FileHandle openRead(const char* name, bool randomAccess) {
    DWORD attributes = FILE_ATTRIBUTE_NORMAL | (randomAccess ? FILE_FLAG_RANDOM_ACCESS : 0);
    return fromWin(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               attributes, nullptr));
}

FileHandle openWrite(const char* name, bool truncate, bool hidden) {
    return fromWin(CreateFileA(name, GENERIC_WRITE, 0, nullptr,
                               truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                               hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool read(FileHandle file, void* buffer, std::uint32_t n) {
    DWORD got = 0;
    return ReadFile(toWin(file), buffer, n, &got, nullptr) && got == n;
}

// On a handle opened for synchronous access the OVERLAPPED offset makes
// ReadFile read at that offset and wait for the result.
bool readAt(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) {
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD got = 0;
    return ReadFile(toWin(file), buffer, n, &got, &at) && got == n;
}

bool write(FileHandle file, const void* buffer, std::uint32_t n) {
    DWORD put = 0;
    return WriteFile(toWin(file), buffer, n, &put, nullptr) && put == n;
}

// Without a high word SetFilePointer refuses positions that do not fit in 32
// bits; -1 is a valid position (4 GiB - 1) unless GetLastError says otherwise.
bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t* newPosition) {
    DWORD method = origin == SeekOrigin::Begin     ? FILE_BEGIN
                   : origin == SeekOrigin::Current ? FILE_CURRENT
                                                   : FILE_END;
    SetLastError(NO_ERROR);
    DWORD pos = SetFilePointer(toWin(file), LONG(distance), nullptr, method);
    if (pos == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
    *newPosition = pos;
    return true;
}

bool close(FileHandle file) { return CloseHandle(toWin(file)) != 0; }

bool flush(FileHandle file) { return FlushFileBuffers(toWin(file)) != 0; }

bool lastWriteTime(FileHandle file, std::uint64_t* fileTime) {
    FILETIME written;
    if (!GetFileTime(toWin(file), nullptr, nullptr, &written)) return false;
    *fileTime = std::uint64_t(written.dwHighDateTime) << 32 | written.dwLowDateTime;
    return true;
}

bool remove(const char* name) { return DeleteFileA(name) != 0; }
bool copy(const char* from, const char* to) { return CopyFileA(from, to, FALSE) != 0; }
// One step that replaces an existing target, flushed before it returns.
bool replace(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
std::uint32_t getAttributes(const char* name) { return GetFileAttributesA(name); }
bool setAttributes(const char* name, std::uint32_t attributes) {
    return SetFileAttributesA(name, attributes) != 0;
}

void messageBox(const char* text, const char* caption) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}

static_assert(sizeof(CRITICAL_SECTION) <= 64, "GlobalLock storage too small");

static CRITICAL_SECTION* sectionIn(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace os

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

// The platform seam on Windows: the Win32 calls themselves.  The system
// finds names without regard to case, so the case folding of loose names
// that POSIX needs has nothing to do here.
//
// Names come in one of two encodings (setUtf8Names): the ANSI code page,
// passed as they are to the ANSI calls (the default), or UTF-8, converted
// to UTF-16 for the wide calls, where a name that is not UTF-8 fails the
// call as a missing file would and never reaches the system.  A wide name
// too long for the plain form (MAX_PATH, less the room CreateDirectory
// keeps), itself or once the working folder is put before a relative one,
// is made absolute and given the "\\?\" form, which lifts the limit.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/utf16.h"

namespace zem::platform {
namespace {
std::atomic<bool> g_utf8Names{false};
}  // namespace

void setUtf8Names(bool on) { g_utf8Names.store(on); }
bool utf8Names() { return g_utf8Names.load(std::memory_order_relaxed); }

namespace os {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Room for a name: inside the object for the usual lengths, on the heap for
// longer ones, so that no call allocates for a usual name.  resize() does
// not keep the contents.
template <class Char>
class NameBuffer {
public:
    NameBuffer() = default;
    ~NameBuffer() { std::free(heap_); }
    NameBuffer(const NameBuffer&) = delete;
    NameBuffer& operator=(const NameBuffer&) = delete;

    // Room for `units` characters, the terminator included; false when
    // memory runs out.
    bool resize(std::size_t units) {
        if (units <= capacity_) return true;
        Char* grown = static_cast<Char*>(std::malloc(units * sizeof(Char)));
        if (!grown) return false;
        std::free(heap_);
        heap_ = grown;
        capacity_ = units;
        return true;
    }
    Char* data() { return heap_ ? heap_ : inline_; }

private:
    static constexpr std::size_t kInline = MAX_PATH + 16;
    Char inline_[kInline];
    Char* heap_ = nullptr;
    std::size_t capacity_ = kInline;
};

// A UTF-8 name as the wide calls take it.
class WideName : public NameBuffer<wchar_t> {
public:
    // Converts `name`, with `suffix` after it; false, with the last error
    // set, when it is not UTF-8, is too long for any form, or memory runs
    // out.
    bool set(const char* name, const wchar_t* suffix = L"") {
        const std::size_t n = std::strlen(name), extra = std::wcslen(suffix);
        const std::size_t units = utf8ToUtf16(name, n, static_cast<wchar_t*>(nullptr), 0);
        if (units == kInvalidText) return fail(ERROR_INVALID_NAME);
        if (units + extra >= kMaxUnits) return fail(ERROR_FILENAME_EXCED_RANGE);
        if (!resize(units + extra + 1)) return fail(ERROR_NOT_ENOUGH_MEMORY);
        utf8ToUtf16(name, n, data(), units);
        std::wmemcpy(data() + units, suffix, extra + 1);
        length_ = units + extra;
        if (std::wcsncmp(data(), L"\\\\?\\", 4) == 0) return true;
        return (length_ < kLongFrom && !longOnceAbsolute()) || makeLong();
    }
    std::size_t length() const { return length_; }

private:
    // The longest name the wide calls take, in units.
    static constexpr std::size_t kMaxUnits = 32767;
    static constexpr std::size_t kLongFrom = MAX_PATH - 12;

    static bool fail(DWORD error) {
        SetLastError(error);
        return false;
    }

    // Whether a relative name (one without a leading separator or a drive
    // and its separator) is too long for the plain form once the working
    // folder is put before it, as the system does.
    bool longOnceAbsolute() {
        const wchar_t* p = data();
        const bool absolute = p[0] == L'\\' || p[0] == L'/' ||
                              (p[0] && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/'));
        return !absolute && GetFullPathNameW(p, 0, nullptr, nullptr) >= kLongFrom;
    }

    // "\\?\C:\..." or "\\?\UNC\server\...": the form takes no relative
    // names, no '/' and no "." or "..", so the name is made absolute first.
    bool makeLong() {
        NameBuffer<wchar_t> full;
        DWORD size = GetFullPathNameW(data(), 0, nullptr, nullptr);
        if (size == 0) return false;
        if (!full.resize(size)) return fail(ERROR_NOT_ENOUGH_MEMORY);
        const DWORD written = GetFullPathNameW(data(), size, full.data(), nullptr);
        if (written == 0 || written >= size) return false;
        const wchar_t* rest = full.data();
        const wchar_t* prefix = L"\\\\?\\";
        if (std::wcsncmp(rest, L"\\\\", 2) == 0) {
            if (rest[2] == L'?' || rest[2] == L'.') {
                prefix = L"";  // a device or long name already
            } else {
                prefix = L"\\\\?\\UNC\\";
                rest += 2;
            }
        }
        const std::size_t head = std::wcslen(prefix), tail = std::wcslen(rest);
        if (head + tail >= kMaxUnits) return fail(ERROR_FILENAME_EXCED_RANGE);
        if (!resize(head + tail + 1)) return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::wmemcpy(data(), prefix, head);
        std::wmemcpy(data() + head, rest, tail + 1);
        length_ = head + tail;
        return true;
    }

    std::size_t length_ = 0;
};

// CreateFile in the encoding in force.
HANDLE createFile(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (!utf8Names()) return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
    WideName wide;
    if (!wide.set(name)) return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.data(), access, share, nullptr, disposition, flags, nullptr);
}

}  // namespace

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

// CreateFile, GetFileType and, when the size is wanted, GetFileSizeEx: one
// query of the file's standard information, where moving the file pointer
// to the end would query it and then set the position as well.  The type
// check stays a call of its own, since the size of a pipe or a device is no
// answer that can be trusted.
FileHandle openRead(const char* name, bool randomAccess, std::uint64_t* size) noexcept {
    DWORD attributes = FILE_ATTRIBUTE_NORMAL | (randomAccess ? FILE_FLAG_RANDOM_ACCESS : 0);
    FileHandle file =
        diskFileOnly(createFile(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, attributes));
    if (file == kInvalidFile || !size) return file;
    LARGE_INTEGER bytes;
    if (!GetFileSizeEx(toWin(file), &bytes) || bytes.QuadPart < 0) {
        const DWORD error = GetLastError();
        CloseHandle(toWin(file));
        SetLastError(error);
        return kInvalidFile;
    }
    *size = std::uint64_t(bytes.QuadPart);
    return file;
}

// CREATE_NEW fails when anything, a link included, stands at the name.  The
// new file's permissions come from its folder, as for any file Windows
// creates, so `permissionsFrom` has nothing to add.
//
// A truncating open empties an existing file with TRUNCATE_EXISTING, which
// keeps its attributes: CREATE_ALWAYS is refused (access denied) on a
// hidden or system file unless the same attributes are asked for.  When
// nothing stands there the file is created with CREATE_NEW; a file made by
// someone else between the two is truncated on the next round.
FileHandle openWrite(const char* name, WriteOpen how, bool hidden,
                     const char* /*permissionsFrom*/) noexcept {
    const DWORD attributes = hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
    if (how != WriteOpen::Truncate) {
        const DWORD disposition = how == WriteOpen::CreateNew ? CREATE_NEW : OPEN_ALWAYS;
        return diskFileOnly(createFile(name, GENERIC_WRITE, 0, disposition, attributes));
    }
    for (int round = 0; round < 4; ++round) {
        HANDLE h = createFile(name, GENERIC_WRITE, 0, TRUNCATE_EXISTING, attributes);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND)
            return diskFileOnly(h);
        h = createFile(name, GENERIC_WRITE, 0, CREATE_NEW, attributes);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return diskFileOnly(h);
    }
    return kInvalidFile;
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

// Past the end of the file ReadFile at an offset fails (ERROR_HANDLE_EOF):
// nothing read.  Short of it, it reads what there is.
std::uint32_t readAtMost(FileHandle file, std::uint32_t offset, void* buffer,
                         std::uint32_t n) noexcept {
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD got = 0;
    return ReadFile(toWin(file), buffer, n, &got, &at) ? std::uint32_t(got) : 0;
}

bool write(FileHandle file, const void* buffer, std::uint32_t n) noexcept {
    DWORD put = 0;
    return WriteFile(toWin(file), buffer, n, &put, nullptr) && put == n;
}

// The place is worked out first (the position asked for without moving, or
// the size), so that only a place within the limit is ever sought.
bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t limit,
          std::uint32_t* newPosition) noexcept {
    const HANDLE h = toWin(file);
    LARGE_INTEGER base{};
    if (origin == SeekOrigin::Current) {
        if (!SetFilePointerEx(h, LARGE_INTEGER{}, &base, FILE_CURRENT)) return false;
    } else if (origin == SeekOrigin::End) {
        if (!GetFileSizeEx(h, &base)) return false;
    }
    const std::int64_t place = std::int64_t(base.QuadPart) + distance;
    if (place < 0 || place > std::int64_t(limit)) return false;
    LARGE_INTEGER to;
    to.QuadPart = place;
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return false;
    *newPosition = std::uint32_t(place);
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
    HANDLE h = createFile(name, 0, kShareAll, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = fileId(fromWin(h), id);
    CloseHandle(h);
    return known;
}

bool remove(const char* name) noexcept {
    if (!utf8Names()) return DeleteFileA(name) != 0;
    WideName wide;
    return wide.set(name) && DeleteFileW(wide.data()) != 0;
}

CopyResult copy(const char* from, FileHandle to) noexcept {
    FileHandle in = openRead(from, false, nullptr);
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
    return ok && seek(to, 0, SeekOrigin::Begin, 0, &start) ? CopyResult::Copied
                                                           : CopyResult::Failed;
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the device, so a
// move that succeeds is durable.
ReplaceResult replace(const char* from, const char* to) noexcept {
    constexpr DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    bool moved;
    if (!utf8Names()) {
        moved = MoveFileExA(from, to, how) != 0;
    } else {
        WideName source, target;
        moved = source.set(from) && target.set(to) &&
                MoveFileExW(source.data(), target.data(), how) != 0;
    }
    return moved ? ReplaceResult::Replaced : ReplaceResult::Failed;
}

std::uint32_t getAttributes(const char* name) noexcept {
    if (!utf8Names()) return GetFileAttributesA(name);
    WideName wide;
    return wide.set(name) ? GetFileAttributesW(wide.data()) : kNoFile;
}

bool setAttributes(const char* name, std::uint32_t attributes) noexcept {
    if (!utf8Names()) return SetFileAttributesA(name, attributes) != 0;
    WideName wide;
    return wide.set(name) && SetFileAttributesW(wide.data(), attributes) != 0;
}

// The listing, once for each kind of name: the ANSI calls with the names as
// the system gives them, and the wide calls with each name turned into
// UTF-8 (one that cannot be, holding an unpaired surrogate, is skipped: no
// UTF-8 name would open it).
struct AnsiFind {
    using Char = char;
    using Data = WIN32_FIND_DATAA;
    static HANDLE first(const char* pattern, Data* found) { return FindFirstFileA(pattern, found); }
    static bool next(HANDLE search, Data* found) { return FindNextFileA(search, found) != 0; }
    static HANDLE open(const char* name) {
        return CreateFileA(name, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static const char* name(const Data& found, char*) { return found.cFileName; }
};

struct WideFind {
    using Char = wchar_t;
    using Data = WIN32_FIND_DATAW;
    static HANDLE first(const wchar_t* pattern, Data* found) {
        return FindFirstFileW(pattern, found);
    }
    static bool next(HANDLE search, Data* found) { return FindNextFileW(search, found) != 0; }
    static HANDLE open(const wchar_t* name) {
        return CreateFileW(name, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static const char* name(const Data& found, char* utf8) {
        const std::size_t units = std::wcslen(found.cFileName);
        const std::size_t bytes = utf16ToUtf8(found.cFileName, units, utf8, kUtf8NameBytes - 1);
        if (bytes >= kUtf8NameBytes) return nullptr;  // kInvalidText included
        utf8[bytes] = '\0';
        return utf8;
    }
    // A leaf of MAX_PATH units takes at most three bytes a unit.
    static constexpr std::size_t kUtf8NameBytes = 3 * MAX_PATH + 1;
};

// The size of the file a link (a reparse point) leads to, opened through the
// link: the listing itself gives a link's size as 0.  False when it leads
// nowhere or cannot be opened.
template <class Find>
static bool linkedFileSize(const typename Find::Char* name, std::uint64_t* size) {
    HANDLE file = Find::open(name);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER bytes;
    const bool ok = GetFileSizeEx(file, &bytes) != 0;
    CloseHandle(file);
    if (ok) *size = std::uint64_t(bytes.QuadPart);
    return ok;
}

// Lists through `pattern`, "<folder>\*" with the folder's part (and its
// separator) `folderLength` units long.  The system answers each
// FindNextFile from the folder as it stands, so a file removed meanwhile is
// simply not named; a link to a file that leads nowhere is skipped.
template <class Find>
static ListResult listWith(NameBuffer<typename Find::Char>& pattern, std::size_t folderLength,
                           FolderVisitor visit, void* context) {
    using Char = typename Find::Char;
    typename Find::Data found;
    HANDLE search = Find::first(pattern.data(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return ListResult::Listed;  // the root of an empty drive
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ? ListResult::Missing
                                                                         : ListResult::Failed;
    }
    ListResult result = ListResult::Listed;
    char utf8[WideFind::kUtf8NameBytes];
    NameBuffer<Char> linked;
    do {
        const char* name = Find::name(found, utf8);
        if (!name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const DWORD attributes = found.dwFileAttributes;
        const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A reparse point to a folder is left out, like a link on POSIX, so
        // that a walk down the tree cannot loop.
        FolderEntry entry{name, 0, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
        if (entry.folder && reparse) continue;
        if (!entry.folder)
            entry.size = std::uint64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
        if (!entry.folder && reparse) {
            std::size_t leaf = 0;
            while (found.cFileName[leaf]) ++leaf;
            if (!linked.resize(folderLength + leaf + 1)) continue;
            std::memcpy(linked.data(), pattern.data(), folderLength * sizeof(Char));
            std::memcpy(linked.data() + folderLength, found.cFileName, (leaf + 1) * sizeof(Char));
            if (!linkedFileSize<Find>(linked.data(), &entry.size)) continue;
        }
        if (!visit(entry, context)) {
            result = ListResult::Failed;
            break;
        }
    } while (Find::next(search, &found));
    if (result == ListResult::Listed && GetLastError() != ERROR_NO_MORE_FILES)
        result = ListResult::Failed;
    FindClose(search);
    return result;
}

// The pattern is "<folder>\*", or "<folder>*" when the folder ends in a
// separator ("*" for the working folder).
ListResult listFolder(const char* folder, FolderVisitor visit, void* context) noexcept {
    const std::size_t n = std::strlen(folder);
    const bool separated = n == 0 || folder[n - 1] == '\\' || folder[n - 1] == '/';
    if (utf8Names()) {
        WideName pattern;
        if (!pattern.set(folder, separated ? L"*" : L"\\*"))
            return GetLastError() == ERROR_FILENAME_EXCED_RANGE ? ListResult::Missing
                                                                : ListResult::Failed;
        return listWith<WideFind>(pattern, pattern.length() - 1, visit, context);
    }
    if (n >= MAX_PATH) return ListResult::Missing;
    NameBuffer<char> pattern;
    std::size_t folderLength = n;
    std::memcpy(pattern.data(), folder, n);
    if (!separated) pattern.data()[folderLength++] = '\\';
    std::memcpy(pattern.data() + folderLength, "*", 2);
    return listWith<AnsiFind>(pattern, folderLength, visit, context);
}

// The attributes the system keeps with the name: no file is opened, but
// for a link (a reparse point), whose own attributes say nothing of the
// file it leads to: that file is opened through it, as openRead would.
bool statFile(const char* name, std::uint64_t* size, std::uint64_t* fileTime) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data;
    BOOL found;
    if (!utf8Names()) {
        found = GetFileAttributesExA(name, GetFileExInfoStandard, &data);
    } else {
        WideName wide;
        found = wide.set(name) && GetFileAttributesExW(wide.data(), GetFileExInfoStandard, &data);
    }
    if (found && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        HANDLE h = createFile(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info;
        found = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        if (!found) return false;
        data.dwFileAttributes = info.dwFileAttributes;
        data.nFileSizeHigh = info.nFileSizeHigh;
        data.nFileSizeLow = info.nFileSizeLow;
        data.ftLastWriteTime = info.ftLastWriteTime;
    }
    if (!found || (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return false;
    *size = std::uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    *fileTime = std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 |
                data.ftLastWriteTime.dwLowDateTime;
    return true;
}

// The folder part of `name` (up to its last separator, which is kept only
// for a root: "\\", "C:\\"; "." for a bare name, "C:." for "C:name"), in
// `folder`.
static bool folderPart(const char* name, NameBuffer<char>& folder) {
    const std::size_t n = std::strlen(name);
    std::size_t end = n;
    while (end > 0 && name[end - 1] != '\\' && name[end - 1] != '/' &&
           !(end == 2 && name[1] == ':'))
        --end;
    const bool drive = end == 2 && name[1] == ':';
    const bool root = end == 1 || (end == 3 && name[1] == ':');  // "\\" or "C:\\"
    if (!drive && !root && end > 0) --end;  // the separator
    if (!folder.resize(end + 2)) return false;
    std::memcpy(folder.data(), name, end);
    if (end == 0 || drive) folder.data()[end++] = '.';
    folder.data()[end] = '\0';
    return true;
}

// A handle that reads only what a file or folder is (no access rights, so
// that a file held unshared can still be asked), links followed.
static HANDLE openToLook(const char* name) {
    return createFile(name, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

bool folderId(const char* name, FileId* id) noexcept {
    NameBuffer<char> folder;
    if (!folderPart(name, folder)) return false;
    HANDLE h = openToLook(folder.data());
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(h, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(h);
    if (known)
        *id = {info.dwVolumeSerialNumber,
               std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return known;
}

// The final path of what `name` leads to, every link followed, in `path`.
static bool finalPath(const char* name, NameBuffer<wchar_t>& path, DWORD& length) {
    HANDLE h = openToLook(name);
    if (h == INVALID_HANDLE_VALUE) return false;
    length = GetFinalPathNameByHandleW(h, path.data(), MAX_PATH, FILE_NAME_NORMALIZED);
    if (length >= MAX_PATH) {
        const DWORD room = length + 1;
        length = path.resize(room)
                     ? GetFinalPathNameByHandleW(h, path.data(), room, FILE_NAME_NORMALIZED)
                     : 0;
        if (length >= room) length = 0;  // grown meanwhile
    }
    CloseHandle(h);
    return length > 0;
}

// Whether the final path `inner` is `outer` or lies below it.
static bool within(const wchar_t* inner, DWORD innerLength, const wchar_t* outer,
                   DWORD outerLength) {
    while (outerLength > 0 && outer[outerLength - 1] == L'\\') --outerLength;
    if (innerLength < outerLength ||
        CompareStringOrdinal(inner, int(outerLength), outer, int(outerLength), TRUE) != CSTR_EQUAL)
        return false;
    return innerLength == outerLength || inner[outerLength] == L'\\';
}

// The system resolves ".." before it follows links, so only links can lead
// out: the final path of the name's folder, and of the name itself when it
// is a link, must lie below the folder's final path.
bool staysInside(const char* folder, const char* name) noexcept {
    NameBuffer<wchar_t> base, reached;
    DWORD baseLength = 0, reachedLength = 0;
    if (!finalPath(*folder ? folder : ".", base, baseLength)) return false;
    const std::size_t f = std::strlen(folder), n = std::strlen(name);
    NameBuffer<char> joined, parent;
    if (!joined.resize(f + n + 2)) return false;
    std::memcpy(joined.data(), folder, f);
    std::size_t at = f;
    if (f > 0 && folder[f - 1] != '\\' && folder[f - 1] != '/') joined.data()[at++] = '\\';
    std::memcpy(joined.data() + at, name, n + 1);
    if (!folderPart(joined.data(), parent) || !finalPath(parent.data(), reached, reachedLength) ||
        !within(reached.data(), reachedLength, base.data(), baseLength))
        return false;
    const std::uint32_t attributes = getAttributes(joined.data());
    if (attributes == kNoFile) return GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    return finalPath(joined.data(), reached, reachedLength) &&
           within(reached.data(), reachedLength, base.data(), baseLength);
}

void messageBox(const char* text, const char* caption) noexcept {
    MessageBoxA(nullptr, text, caption, MB_OK);
}

static_assert(sizeof(CRITICAL_SECTION) <= 64, "GlobalLock storage too small");

static CRITICAL_SECTION* sectionIn(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace os

// Both names in UTF-16, their trailing dots and spaces (which the system
// drops) left out, compared as the file system compares names.  A name
// that cannot be converted counts as the same, so that a claim errs on the
// side of refusing.
bool sameLeafName(const char* a, std::size_t aLength, const char* b, std::size_t bLength) noexcept {
    const UINT page = utf8Names() ? CP_UTF8 : CP_ACP;
    os::NameBuffer<wchar_t> wide[2];
    int units[2];
    const char* text[2] = {a, b};
    const std::size_t bytes[2] = {aLength, bLength};
    for (int i = 0; i < 2; ++i) {
        if (bytes[i] == 0) {
            units[i] = 0;
            continue;
        }
        if (bytes[i] > 4096 || !wide[i].resize(bytes[i] + 1)) return true;
        units[i] =
            MultiByteToWideChar(page, 0, text[i], int(bytes[i]), wide[i].data(), int(bytes[i]) + 1);
        if (units[i] <= 0) return true;
        while (units[i] > 0 &&
               (wide[i].data()[units[i] - 1] == L'.' || wide[i].data()[units[i] - 1] == L' '))
            --units[i];
    }
    return CompareStringOrdinal(wide[0].data(), units[0], wide[1].data(), units[1], TRUE) ==
           CSTR_EQUAL;
}

void setBeneathWalk(bool) {}
void setLooseCaseFold(bool) {}
void setCaseFoldNotices(bool) {}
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

// The operating system's half of the seam: one function per entry of the
// Io table (platform.h), each implemented once in platform_posix.cpp and
// once in platform_win32.cpp; only one of the two is compiled.  io_table.cpp
// gathers them into the table.  Private to this folder.
#pragma once

#include "platform/platform.h"

namespace zem::platform::os {

// Bytes copy moves per read; its buffer is allocated through io().allocate.
inline constexpr std::uint32_t kCopyChunk = 65536;

FileHandle openRead(const char* name, bool randomAccess, std::uint64_t* size) noexcept;
FileHandle openWrite(const char* name, WriteOpen how, bool hidden,
                     const char* permissionsFrom) noexcept;
bool read(FileHandle file, void* buffer, std::uint32_t n) noexcept;
bool write(FileHandle file, const void* buffer, std::uint32_t n) noexcept;
bool readAt(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n) noexcept;
std::uint32_t readAtMost(FileHandle file, std::uint32_t offset, void* buffer,
                         std::uint32_t n) noexcept;
bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t limit,
          std::uint32_t* newPosition) noexcept;
bool close(FileHandle file) noexcept;
bool flush(FileHandle file) noexcept;
bool lastWriteTime(FileHandle file, std::uint64_t* fileTime) noexcept;
bool fileId(FileHandle file, FileId* id) noexcept;
bool nameId(const char* name, FileId* id) noexcept;
bool remove(const char* name) noexcept;
CopyResult copy(const char* from, FileHandle to) noexcept;
ReplaceResult replace(const char* from, const char* to) noexcept;
std::uint32_t getAttributes(const char* name) noexcept;
bool setAttributes(const char* name, std::uint32_t attributes) noexcept;
void messageBox(const char* text, const char* caption) noexcept;
ListResult listFolder(const char* folder, FolderVisitor visit, void* context) noexcept;
bool statFile(const char* name, std::uint64_t* size, std::uint64_t* fileTime) noexcept;
bool folderId(const char* name, FileId* id) noexcept;
bool staysInside(const char* folder, const char* name) noexcept;
#if !defined(_WIN32)
StatusResult folderStatus(const char* folder, FolderStatus* status) noexcept;
NamesResult readFolderNames(const char* folder, NameVisitor visit, void* context,
                            FolderStatus* status) noexcept;
int openChangeNotices() noexcept;
int watchFolder(int notices, const char* folder) noexcept;
void unwatchFolder(int notices, int watch) noexcept;
NoticesResult readChangeNotices(int notices, WatchVisitor visit, void* context) noexcept;
void closeChangeNotices(int notices) noexcept;
#endif

}  // namespace zem::platform::os

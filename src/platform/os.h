// The operating system's half of the seam: one function per entry of the
// Io table (platform.h), each implemented once in platform_posix.cpp and
// once in platform_win32.cpp; only one of the two is compiled.  io_table.cpp
// gathers them into the table.  Private to this folder.
#pragma once

#include "platform/platform.h"

namespace zem::platform::os {

// Bytes copy moves per read; its buffer is allocated through io().allocate.
inline constexpr std::uint32_t kCopyChunk = 65536;

FileHandle openRead(const char* name, bool randomAccess);
FileHandle openWrite(const char* name, WriteOpen how, bool hidden, const char* permissionsFrom);
bool read(FileHandle file, void* buffer, std::uint32_t n);
bool write(FileHandle file, const void* buffer, std::uint32_t n);
bool readAt(FileHandle file, std::uint32_t offset, void* buffer, std::uint32_t n);
bool seek(FileHandle file, std::int32_t distance, SeekOrigin origin, std::uint32_t* newPosition);
bool close(FileHandle file);
bool flush(FileHandle file);
bool lastWriteTime(FileHandle file, std::uint64_t* fileTime);
bool remove(const char* name);
CopyResult copy(const char* from, FileHandle to);
ReplaceResult replace(const char* from, const char* to);
std::uint32_t getAttributes(const char* name);
bool setAttributes(const char* name, std::uint32_t attributes);
void messageBox(const char* text, const char* caption);
ListResult listFolder(const char* folder, FolderVisitor visit, void* context);

}  // namespace zem::platform::os

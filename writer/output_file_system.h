// The system calls of an output file (output_file.h) and of the parts of
// an archive (part_files.h), behind one small interface: output_file_posix.cpp and
// output_file_windows.cpp implement it, and only the one of the system built is compiled.  Paths
// are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zem::writer::system {

// What tells a file apart and whether it changed: its identity on its
// volume, its size and its modification and change times in ns (the change
// time is 0 where the system keeps none).
struct FileStamp {
    std::uint64_t volume = 0, index = 0, size = 0;
    std::int64_t modified = 0, changed = 0;

    bool sameFile(const FileStamp& other) const {
        return volume == other.volume && index == other.index;
    }
    bool operator==(const FileStamp&) const = default;
};

// An open file, closed when destroyed.  Every transfer is positioned: the
// file has no position of its own to keep.
class File {
public:
    File() = default;
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    enum class Created { yes, taken, refused };
    // Creates `path` for reading and writing, readable by its owner alone,
    // only when nothing stands at that name (a link there counts as taken
    // and is not followed).
    Created createNew(const std::string& path);
    // Opens the regular file at `path` for reading (a pipe there does not
    // block); false when there is none or it cannot be opened.
    bool openToRead(const std::string& path);
    bool isOpen() const { return handle_ != -1; }
    void close();

    // Moves all `n` bytes at `offset`; false when the system refuses or the
    // file ends first.
    bool writeAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);
    bool readAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t n);
    bool truncate(std::uint64_t size);
    bool stamp(FileStamp& out) const;
    // Gives the file the permissions of the file at `like`, or those of a
    // new file when there is none (the permissions are the owner's alone
    // until then).  Nothing to do where files have no such permissions.
    bool setModeLike(const std::string& like);
    bool sync();

private:
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
};

// The stamp of the file `path` names (following links).
bool stampOf(const std::string& path, FileStamp& out);

// Renames `from` over `to`, durably where the system does so by itself
// (syncFolderOf() does the rest).
bool replace(const std::string& from, const std::string& to);

// Syncs the folder holding `path`, so that the renames and removals made
// in it last through a crash (nothing to do where replace() is durable by
// itself).  Returns the error line, or empty.
std::string syncFolderOf(const std::string& path);

// Removes `path`, if it can.
void removeQuietly(const std::string& path);

// The reason the last call above failed, as a line of text.
std::string lastError();

#ifdef _WIN32
// A UTF-8 path as the wide string the system's calls take.
std::wstring wide(const std::string& utf8);
#endif

}  // namespace zem::writer::system

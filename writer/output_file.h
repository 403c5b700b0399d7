// A new archive written under a private temporary name and put in place by
// one rename, durably.
//
// The temporary is created fresh beside the final path, under a name of its
// own ("<path>.<random>.tmp"), exclusively (O_CREAT | O_EXCL | O_NOFOLLOW;
// CREATE_NEW on Windows) and readable by its owner alone until renamed: it
// never opens, follows or removes anything that already stood at a name.
// commit() syncs the file, renames it over the final path and syncs the
// folder, so that after a crash the final path holds the old file or the
// whole new one.  Destroyed uncommitted, the object removes its temporary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zem::writer {

class OutputFile {
public:
    // Creates the temporary; on failure good() is false and error() says why.
    explicit OutputFile(std::string finalPath);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool good() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& temporaryPath() const { return temporary_; }
    const std::string& finalPath() const { return final_; }
    // Bytes written so far (the end of the file).
    std::uint64_t size() const { return size_; }

    // Appends `n` bytes; false (with error() set) when the system refuses.
    bool append(const void* data, std::size_t n);
    // Overwrites bytes already written, and reads them back.
    bool writeAt(std::uint64_t offset, const void* data, std::size_t n);
    bool readAt(std::uint64_t offset, void* data, std::size_t n);
    // Drops every byte from `size` on (size() becomes `size`); appends
    // continue there.
    bool truncate(std::uint64_t size);

    // Syncs the file, gives it the mode of the file it replaces (or of a new
    // file), renames it to the final path and syncs the folder; or, when the
    // final path already holds exactly these bytes, removes the temporary
    // and leaves that file alone.  Fails when
    // another program put its own file there meanwhile.  Returns the error
    // line, or empty.
    std::string commit();

private:
    bool flush();
    bool sameAsFinal();
    bool transferAt(std::uint64_t offset, void* data, std::size_t n, bool writing);
    bool fail(const std::string& what);
    std::string failed(const std::string& what);  // fail(), then the error line
    void discard();

    std::string final_, temporary_, error_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t size_ = 0;  // including what the buffer holds
    bool committed_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace zem::writer

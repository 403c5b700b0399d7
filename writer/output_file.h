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
//
// An archive packed again often equals the file it replaces (nothing
// changed).  So while the bytes appended equal those of the file at the
// final path, nothing is written: they are compared with it as they come,
// and a hash of its bytes is kept.  At the first difference the equal
// start is copied from that file into the temporary, checked against the
// hash (the file may have changed meanwhile), and writing goes on there.
// When the whole archive equals the file, commit() leaves the file alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "writer/digest.h"
#include "writer/output_file_system.h"

namespace zem::writer {

// Told of every temporary an OutputFile may create, by name, before it is
// created, and again once it is gone or has its final name: a program that
// removes its temporary files when interrupted registers each one before
// it exists, so that no moment passes in which it exists unknown.
class TemporaryWatch {
public:
    virtual ~TemporaryWatch() = default;
    // Returns a token that end() gets back.
    virtual void* begin(const std::string& temporary) = 0;
    virtual void end(void* token) = 0;
};
// Installs the process's watch (null: none); it must outlive every
// OutputFile.
void setTemporaryWatch(TemporaryWatch* watch);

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
    // Appends `n` zero bytes that writeAt() fills later (a header written
    // last): they are compared with the final file only then.
    bool reserve(std::size_t n);
    // Overwrites bytes already written, and reads them back.
    bool writeAt(std::uint64_t offset, const void* data, std::size_t n);
    bool readAt(std::uint64_t offset, void* data, std::size_t n);
    // Drops every byte from `size` on (size() becomes `size`); appends
    // continue there.
    bool truncate(std::uint64_t size);

    // Ends a part of the file here: the digest of the bytes appended since
    // the last cut (or the start) is kept with their range, so that the
    // digest record needs no second pass over them.  Parts that reserved
    // bytes or a writeAt() touched have no digest.
    void cut();
    struct Part {
        std::uint64_t from = 0, to = 0;
        Digest digest{};
    };
    const std::vector<Part>& parts() const { return parts_; }
    // The digest of bytes [0, size()) when every one of them is known to
    // equal the final file's (then they were hashed as they were compared).
    std::optional<Digest> digestIfSame();

    // commit() gives the file the permissions of the file at `path` rather
    // than those of the file it replaces.
    void takePermissionsOf(std::string path) { modeLike_ = std::move(path); }

    // Syncs the file, gives it the mode of the file it replaces (or of a new
    // file), renames it to the final path and syncs the folder; or, when the
    // final path already holds exactly these bytes, removes the temporary
    // and leaves that file alone.  Fails when
    // another program put its own file there meanwhile.  Returns the error
    // line, or empty.
    std::string commit();
    // After a successful commit(): whether the final file already held these
    // bytes and was left as it was.
    bool leftAlone() const { return leftAlone_; }

private:
    bool flush();
    bool transferAt(std::uint64_t offset, void* data, std::size_t n, bool writing);
    bool fail(const std::string& what);
    std::string failed(const std::string& what);  // fail(), then the error line
    void discard();
    void endWatch();
    void hashPart(const std::uint8_t* bytes, std::size_t n);

    // Comparing with the final file (see above).
    void openFinal();
    void closeFinal();
    bool readFinal(std::uint64_t offset, std::uint8_t* out, std::size_t n);
    // Compares `n` appended bytes with the final file; returns how many of
    // them were equal (and taken), fewer at the first difference.
    std::size_t matchFinal(const std::uint8_t* bytes, std::size_t n);
    // The final file's bytes at `at` in the window (refilled as needed) and
    // how many follow there; null past its end or when it cannot be read.
    const std::uint8_t* finalAt(std::uint64_t at, std::size_t& available);
    void spoilParts(std::uint64_t offset, std::size_t n);
    bool sameAsFinal() const;
    bool finalUnchanged() const;
    // Writes the equal start to the temporary and goes on writing there.
    bool diverge();

    std::string final_, temporary_, error_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t size_ = 0;  // including what the buffer holds
    bool committed_ = false;
    TemporaryWatch* watching_ = nullptr;  // told of temporary_
    void* watchToken_ = nullptr;
    bool leftAlone_ = false;
    std::string modeLike_;       // whose permissions the file takes; empty: final_'s
    system::File file_;          // the temporary
    std::uint64_t written_ = 0;  // bytes in file_, where the buffer goes
    system::File finalFile_;     // the file at the final path, while compared
    system::FileStamp finalStamp_;
    // While `matching_`, nothing was written to the temporary: bytes
    // [0, size_) are the final file's, but for the reserved ranges, which
    // hold ours in `reserved_`.  `window_` holds the final file's bytes from
    // `windowFrom_`; `finalHash_` hashed them up to size_.
    bool matching_ = false;
    std::uint64_t finalSize_ = 0;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t windowFrom_ = 0;
    std::size_t windowSize_ = 0;
    std::optional<DigestHasher> finalHash_;
    struct Reserved {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> ours, theirs;
    };
    std::vector<Reserved> reserved_;

    std::vector<Part> parts_;
    std::optional<DigestHasher> part_;  // of the bytes appended since the last cut
    std::uint64_t partFrom_ = 0;
    bool partSpoiled_ = false;  // reserved bytes or a writeAt() in it
};

}  // namespace zem::writer

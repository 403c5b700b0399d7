// zem pack --update OLD: which files an older archive already holds coded
// as this pack would code them, and the copying of their blocks.
//
// A file is reused when OLD has an entry with its size and content digest
// (any name: a renamed file is reused too), OLD's digest record says its
// entries were coded with this pack's settings, the entry's stored bytes
// match their digest, and the file is not a wave file that lossy audio
// codes (a lossy entry's digest is of its coding, not of the file).  Size
// and time are never trusted alone: every file of a size OLD holds is read
// and hashed.  Blocks are deciphered with OLD's key words and handed to the
// writer plain, which enciphers them as it enciphers coded ones: the cipher
// restarts at each payload, so a block does not depend on where it lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys.h"
#include "writer/archive_writer.h"

namespace zem::cli {

// A path is kept in its native form: an fs::path also keeps a list of its
// components, several hundred bytes a file on a tree of many files.
struct SourceFile {
    std::filesystem::path::string_type path;
    std::string name;  // as stored
    std::uint64_t size = 0;
};

struct UpdateSummary {
    std::size_t reused = 0, coded = 0, added = 0, dropped = 0;  // added: names OLD lacks
    bool namesKnown = false;         // OLD's names were read: `added` and `dropped` mean something
    std::size_t damaged = 0;         // OLD entries whose stored bytes differ from their digests
    std::uint64_t hashedBytes = 0;   // source bytes read to hash them
    std::uint64_t oldBytesRead = 0;  // OLD bytes read: checked, then copied
    std::uint64_t codedBytes = 0;    // source bytes of the files coded
    std::vector<std::string> notes;  // why OLD's entries could not all be reused
};

// The input of an update: reused entries from OLD, every other file from
// `files` (the plain input of a full pack).
class UpdateInput : public writer::EntryInput {
public:
    // Opens OLD with `oldKeys`.  An OLD that cannot be read does not stop the
    // pack: every file is then coded, and the summary says why.
    UpdateInput(const std::string& oldPath, const KeyOptions& oldKeys,
                const writer::Options& options, writer::EntryInput& files);
    ~UpdateInput() override;

    // Reads and hashes every file that OLD may hold and chooses the entries
    // to copy; `hashed` reports source bytes as they are read.
    void plan(const std::vector<SourceFile>& files,
              const std::function<void(std::uint64_t)>& hashed);
    // Closes OLD (before the output replaces it).
    void close();
    const UpdateSummary& summary() const { return summary_; }

    bool open(std::size_t index, std::string& error) override { return files_.open(index, error); }
    bool read(std::uint8_t* out, std::size_t n, std::string& error) override {
        return files_.read(out, n, error);
    }
    bool finish(std::string& error) override { return files_.finish(error); }
    bool reuse(std::size_t index, writer::ReusedEntry& out) override;
    bool reusedBlock(std::size_t index, std::size_t k, std::vector<std::uint8_t>& payload,
                     std::string& error) override;

private:
    struct OldArchive;
    std::string usable(const KeyOptions& oldKeys);
    bool readOld(std::uint64_t offset, std::uint8_t* out, std::size_t n);
    bool storedIntact(std::size_t entry);

    std::string oldPath_;
    const writer::Options& options_;
    writer::EntryInput& files_;
    std::unique_ptr<OldArchive> old_;  // null when OLD cannot be read at all
    bool reusable_ = false;            // its entries may be copied
    struct Choice {
        std::size_t entry = SIZE_MAX;  // OLD's entry (inspection order); SIZE_MAX: coded
        writer::Digest content{};
    };
    std::vector<Choice> choices_;
    UpdateSummary summary_;
    // The stored bytes of the entry being copied, hashed again as they are
    // read: a change since plan() stops the pack.
    std::unique_ptr<writer::DigestHasher> copying_;
    std::vector<std::uint8_t> checkBuffer_;  // OLD's bytes being checked
};

}  // namespace zem::cli

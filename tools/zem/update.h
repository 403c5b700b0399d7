// zem pack --update OLD: which files an older archive already holds coded
// as this pack would code them, and the copying of their blocks.  OLD
// written in parts is read whole: OLD, then OLD.001, OLD.002, ... while
// they exist.
//
// A file is reused when OLD has an entry with its size and content digest
// (any name: a renamed file is reused too), OLD's digest record says its
// entries were coded with this pack's settings, the entry's stored bytes
// match their digest, and the file is not a wave file that lossy audio
// codes (a lossy entry's digest is of its coding, not of the file).  Size
// and time are never trusted alone: every file of a size OLD holds is read
// and hashed, unless asked otherwise (--trust-times).  An entry's stored bytes are read once, as
// the writer asks for it: checked against their digest and served from that one read.  Blocks are
// deciphered with OLD's key words and handed to the writer plain, which enciphers them as it
// enciphers coded ones: the cipher restarts at each payload, so a block does not depend on where it
// lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder_walk.h"
#include "inspect/inspect.h"
#include "keys.h"
#include "writer/archive_writer.h"

namespace zem::cli {

// Whether the audio coder may take `file`, from its first bytes (a file
// that cannot be read counts as one: it is not taken for anything else).
bool isWaveFile(const SourceFile& file);

struct UpdateSummary {
    std::size_t reused = 0, coded = 0, added = 0, dropped = 0;  // added: names OLD lacks
    bool namesKnown = false;         // OLD's names were read: `added` and `dropped` mean something
    std::size_t damaged = 0;         // OLD entries whose stored bytes differ from their digests
    std::size_t undecodable = 0;     // OLD entries whose blocks do not decode to their content
    std::size_t trusted = 0;         // files not read: OLD's size and time (--trust-times)
    std::uint64_t hashedBytes = 0;   // source bytes read to hash them
    std::uint64_t oldBytesRead = 0;  // OLD bytes read: checked and copied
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

    // Reads and hashes every file that OLD may hold and finds the entries
    // that may be copied; `hashed` reports source bytes as they are read.
    // With `trustTimes`, a file whose name, size and time are its OLD
    // entry's is taken as unchanged without being read (its entry is still
    // checked against its digest before it is copied).
    void plan(const std::vector<SourceFile>& files, bool trustTimes,
              const std::function<void(std::uint64_t)>& hashed);
    // Closes OLD (before the output replaces it).
    void close();
    const UpdateSummary& summary() const { return summary_; }

    bool open(std::size_t index, std::string& error) override { return files_.open(index, error); }
    bool read(std::uint8_t* out, std::size_t n, std::string& error) override {
        return files_.read(out, n, error);
    }
    bool finish(std::string& error) override { return files_.finish(error); }
    // Copies the first intact entry found for the file; a file whose
    // entries are all damaged is coded (and counted so).
    bool reuse(std::size_t index, writer::ReusedEntry& out) override;
    bool reusedBlock(std::size_t index, std::size_t k, std::vector<std::uint8_t>& payload,
                     std::string& error) override;

private:
    struct OldArchive;
    std::string usable(OldArchive& old, std::size_t entries,
                       const std::vector<writer::EntryDigest>*& items);
    bool readOld(std::size_t part, std::uint64_t offset, std::uint8_t* out, std::size_t n);
    const std::uint8_t* oldAt(std::size_t part, std::uint64_t offset, std::size_t n);
    bool storedIntact(std::size_t entry);
    bool decodesTo(const inspect::EntryInfo& entry, std::size_t k, const std::uint8_t* payload,
                   std::uint32_t n);

    std::string oldPath_;
    const writer::Options& options_;
    writer::EntryInput& files_;
    std::unique_ptr<OldArchive> old_;  // null when OLD cannot be read at all
    bool reusable_ = false;            // its entries may be copied
    struct Choice {
        // OLD's entries (inspection order) of this file's size and content,
        // the one of its name first; the first intact one is copied.
        std::vector<std::size_t> candidates;
        std::size_t entry = SIZE_MAX;  // the one copied; SIZE_MAX: coded
        writer::Digest content{};
        bool added = false;  // a name OLD lacks
    };
    std::vector<Choice> choices_;
    std::vector<std::uint64_t> sizes_;  // of the files, for the summary
    UpdateSummary summary_;

    // OLD's bytes from `windowFrom_`, read ahead in large sequential reads;
    // each refill gets a new generation.
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t windowCapacity_ = 0, windowSize_ = 0, windowPart_ = 0;
    std::uint64_t windowFrom_ = 0, windowGeneration_ = 0;
    // The entry last found intact with all its stored bytes in the window,
    // and that window's generation: its blocks are served from there.
    std::size_t checkedEntry_ = SIZE_MAX;
    std::uint64_t checkedGeneration_ = 0;
    bool held_ = false;  // the entry being copied is that one
    // Otherwise (an entry larger than the window may grow) its stored
    // bytes are hashed again as they are read: a change since the check
    // stops the pack.
    std::unique_ptr<writer::DigestHasher> copying_;
    writer::DigestHasher checkHasher_;  // of the entry being checked
    // Its blocks decoded (a copy of a payload deciphered first), their
    // content digest, and an audio entry's wave header from block 0.
    writer::DigestHasher contentHasher_;
    std::vector<std::uint8_t> decoded_, payload_, waveHeader_;
};

}  // namespace zem::cli

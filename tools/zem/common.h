// What the zem subcommands share: exit statuses and failures, number and key
// options, opening an archive (through the library's inspection for its
// records and diagnostics, and through the exported interface for its
// contents), file times, safe entry names and the progress bar.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digests.h"
#include "inspect/inspect.h"
#include "zem.h"
#include "zem_config.h"

namespace zem::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCheckFailed = 1;  // a check failed or an entry was refused
inline constexpr int kExitUsage = 2;        // bad usage or unreadable input

// Ends a command: main prints "zem: <message>" on standard error and exits
// with `status`.
struct Failure {
    int status;
    std::string message;
};

// "zem: <message>" on standard error.
void report(const std::string& message);
// The system's reason for the last failed call (errno), e.g. "Permission
// denied".
std::string systemReason();

// A key word or mask: hexadecimal, with or without 0x, at most 8 digits.
// The one rule for --keys, --key-file, ZEM_KEYS and the masks.
std::optional<std::uint32_t> parseKeyWord(std::string_view text);

// The key words and masks, as the archive's builder gave them.  The words
// come from --keys, else from --key-file, else from the ZEM_KEYS
// environment variable, else both are 0: the last two keep them out of the
// process list.
struct KeyOptions {
    std::string keys;     // "WORD0,WORD1" in hexadecimal; empty: the next source
    std::string keyFile;  // a file holding the two words
    std::string mask0, mask1;
    std::uint32_t word0 = 0, word1 = 0;
    std::uint32_t m0 = ZEM_KEY_MASK0, m1 = ZEM_KEY_MASK1;
    // Parses the strings; throws Failure(kExitUsage) on a malformed one.
    void resolve();
    std::uint32_t key0() const { return word0 ^ m0; }
    std::uint32_t key1() const { return word1 ^ m1; }
};

// `text` with control characters and bytes that are not UTF-8 written as
// \xNN, so that a name cannot add lines or drive the terminal.
std::string printable(std::string_view text);

// An archive opened for reading.  Its records come from the library's
// inspection; its contents from zemCreate/SetKeys/zemOpen/zemRead.  Opening
// reads the header and the file table only: a command that needs one entry
// finds it through the table (as the library does) and reads only it.
class InspectedArchive {
public:
    // Opens the archive and loads its file table; throws Failure
    // (kExitUsage) with a one-line message saying what is wrong.  With
    // `wholeDigests` false the digest record is not read up front: a
    // command that checks a few entries reads just their items of it.
    InspectedArchive(const std::string& path, const KeyOptions& keys, bool wholeDigests = true);
    ~InspectedArchive();
    InspectedArchive(const InspectedArchive&) = delete;
    InspectedArchive& operator=(const InspectedArchive&) = delete;

    const std::string& path() const { return path_; }
    inspect::Inspection& inspection() { return inspection_; }
    // The digest record, read before the records are deciphered (only its
    // trailer, without `wholeDigests`).
    const ArchiveDigests& digests() const { return digests_; }
    // Checks what a command delivers of `entry` against its content digest.
    ContentCheck contentCheck(const inspect::EntryInfo& entry) const {
        if (!digests_.whole)
            return ContentCheck(
                entryContentDigest(path_, digests_, entry.index, entry.table.entryOffset),
                keys_.key0(), keys_.key1());
        return ContentCheck(digests_, entry.index, entry.table.entryOffset, keys_.key0(),
                            keys_.key1());
    }
    // Every entry in table order, read on the first call (in file order,
    // each chain walked once); throws Failure (kExitUsage) for a bad record.
    const std::vector<inspect::EntryInfo>& entries();

    // The entry the library finds for `name` (letter case ignored, the first
    // in table order), read through the table alone; nullopt when none.
    std::optional<inspect::EntryInfo> find(const std::string& name);
    // False for an entry that an earlier one hides (equal names but for
    // case): the library can never return it.
    bool reachable(const inspect::EntryInfo& entry);

    // Registers the archive with the library (once) and opens `entry`
    // through zemOpen.  Returns the handle; throws Failure when the library
    // cannot open it or gives a handle that is not this entry.
    std::int32_t openEntry(const inspect::EntryInfo& entry);

    // Decodes `entry` block by block with the library's decoders, reading
    // through the inspection's window (no lookup, no system call for most
    // small entries), calling `chunk` for each block.  False when the chain
    // does not match the entry's size or a block does not decode.
    template <typename Chunk>
    bool decodeEntry(const inspect::EntryInfo& entry, Chunk&& chunk) {
        const auto& blocks = entry.blocks();
        const std::uint64_t count =
            std::max<std::uint64_t>(1, (std::uint64_t(entry.size) + kBlockSize - 1) / kBlockSize);
        if (blocks.size() != count) return false;
        waveHeader_.clear();
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            if (k > 0 && blocks[k].prevSize != blocks[k - 1].storedSize) return false;
            if (inspection_.decodeBlock(entry, k, block_, waveHeader_) != inspect::Status::Ok)
                return false;
            const std::uint64_t expected =
                k + 1 < blocks.size() ? kBlockSize : entry.size - std::uint64_t(k) * kBlockSize;
            if (block_.size() != expected) return false;
            chunk(block_.data(), std::uint32_t(block_.size()));
        }
        return true;
    }

private:
    std::vector<std::uint8_t> block_, waveHeader_;
    [[noreturn]] void fail(inspect::Status status);
    std::string path_;
    KeyOptions keys_;
    ArchiveDigests digests_;
    inspect::Inspection inspection_;
    std::vector<inspect::EntryInfo> entries_;
    bool loaded_ = false;
    std::vector<bool> reachable_;
    Zem_read* object_ = nullptr;
};

// Reads a whole entry through zemRead, one block at a time, calling `chunk`
// for each piece.
// Returns false when a read fails or the entry ends early.
template <typename Chunk>
bool readEntry(std::int32_t handle, std::uint32_t size, Chunk&& chunk) {
    std::vector<std::uint8_t> buffer(std::min<std::uint32_t>(size, kBlockSize));
    std::uint32_t left = size;
    while (left > 0) {
        const std::uint32_t want = std::min<std::uint32_t>(left, std::uint32_t(buffer.size()));
        const std::int32_t got = zemRead(handle, buffer.data(), want);
        if (got <= 0 || std::uint32_t(got) > want) return false;
        chunk(buffer.data(), std::uint32_t(got));
        left -= std::uint32_t(got);
    }
    std::uint8_t extra;
    return zemRead(handle, &extra, 1) == 0;
}

// File times: FILETIME counts (100 ns since 1601-01-01 UTC).
std::uint64_t fileTimeOf(std::filesystem::file_time_type time);
std::filesystem::file_time_type fileTimeFrom(std::uint64_t fileTime);
// A file's modification time, and setting it, to the full 100 ns (the
// standard library keeps only seconds on Windows).
bool readFileTime(const std::filesystem::path& path, std::uint64_t& fileTime);
bool writeFileTime(const std::filesystem::path& path, std::uint64_t fileTime);
std::string isoTime(std::uint64_t fileTime);  // "2024-05-01T12:00:00Z"

// An entry name as a path relative to the extraction directory: its parts,
// split at both separators.  Empty with `why` set when the name must not be
// written: absolute, with a drive letter, climbing through "..", or holding
// characters no file name may hold here.
std::vector<std::string> safeParts(const std::string& name, std::string& why);
std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8FromPath(const std::filesystem::path& path);

// Matches a relative path ('/' between folders) against an --exclude
// pattern: '*' and '?' within one folder name, '**' across folders, [set],
// ASCII letter case ignored as in entry names.  A pattern without '/' is
// tried on every folder and file name.
bool excluded(const std::string& relative, const std::vector<std::string>& patterns);
// The glob match itself: the whole of `text` against `pattern`.
bool globMatch(std::string_view pattern, std::string_view text);

enum class ProgressMode { Auto, Quiet, Force };

// A one-line progress bar on standard error: bytes, rate and time left.
// Auto shows it only when standard error is a terminal.
class Progress {
public:
    Progress(ProgressMode mode, std::string label, std::uint64_t total);
    ~Progress();
    void add(std::uint64_t bytes);
    void finish();

private:
    void draw(bool final);
    bool enabled_;
    std::string label_;
    std::uint64_t total_, done_ = 0;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};

std::string humanBytes(std::uint64_t bytes);
// A signal-to-noise ratio in dB with the decimals that tell it apart from
// `floor` ("44.96", not "45.0", when the floor is 45), and the message for
// one below the floor: "44.96 dB, below 45 dB".
std::string snrText(double snr, double floor);
std::string snrBelowText(double snr, double floor);
std::string formsOf(const inspect::EntryInfo& entry);  // "LZ", "stored+LZ", "audio"

}  // namespace zem::cli

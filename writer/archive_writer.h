// The archive writer: builds an archive from a list of entries.
//
// Used by the zem tool, the tests, the benchmarks and the fuzz seeds.  The
// archive is written to a private temporary file beside `path` and replaces
// `path` only once complete and synced (output_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "writer/audio_encode.h"
#include "writer/digest.h"
#include "writer/lz_encode.h"
#include "zem_config.h"

namespace zem::writer {

enum class Compression { Store, Fast, Best };

struct KeyWords {
    std::uint32_t word0 = 0, word1 = 0;  // the host's words, as given to SetKeys
    std::uint32_t mask0 = ZEM_KEY_MASK0, mask1 = ZEM_KEY_MASK1;
    std::uint32_t key0() const { return word0 ^ mask0; }
    std::uint32_t key1() const { return word1 ^ mask1; }
};

struct Options {
    KeyWords keys;
    bool encipher = false;  // payloads enciphered
    Compression compression = Compression::Fast;
    AudioMode audio = AudioMode::Lossless;
    // Lossy audio whose signal-to-noise ratio falls below this (dB) is
    // packed losslessly instead; 0 keeps every lossy coding.
    double minSnrDb = 0;
    unsigned jobs = 1;  // blocks coded in parallel
    // A digest record after the file table (docs/format.md), signed when
    // `signer` is set.
    bool digests = true;
    const Signer* signer = nullptr;
    // Reserved words and the padding of name tails filled with bytes drawn
    // from a seed instead of zeros, which enciphered would show the key
    // words in the clear.  The seed defaults to one derived from the
    // entries and the key words, so the output stays reproducible.
    bool randomReserved = true;
    std::optional<std::uint64_t> seed;
    // An archive that would pass this many bytes is cut, between entries
    // and in their order, into whole archives of at most this many bytes
    // each: `path`, then partPath(path, 1), partPath(path, 2), ...  0 never
    // cuts (an archive past kMaxArchiveSize fails).  See
    // writeArchiveStreaming; writeArchive cuts the same way.
    std::uint64_t partLimit = 0;
};

// The largest archive the format can hold: every offset stays below 2^31.
inline constexpr std::uint64_t kMaxArchiveSize = 0x7FFFFFFF;
// An archive is cut into at most this many parts: `path` and parts 1-999.
inline constexpr std::size_t kMaxParts = 1000;

// The name of part k >= 1 of the archive at `path`: three digits or more
// before its extension ("data.zem" -> "data.001.zem"; "data" -> "data.001").
std::string partPath(const std::string& path, std::size_t k);

// The size of an archive of `count` entries whose own bytes (headers,
// names and block chains) take `entryBytes`: the magic, the header, the
// file table and, with the options' digests, the digest record.
std::uint64_t archiveSizeFor(std::uint64_t entryBytes, std::size_t count, const Options& options);
// The most bytes the entry of a file of `size` bytes with a name of
// `nameLength` bytes can take: a block coder's block is never longer than
// stored, while the audio coder's (for a wave candidate, isWaveCandidate)
// may reach the largest payload the format allows.
std::uint64_t worstStoredSize(std::size_t nameLength, std::uint64_t size, bool waveCandidate);

struct EntrySource {
    std::string name;  // as stored; '/' or '\' between folders
    std::vector<std::uint8_t> bytes;
    std::uint64_t fileTime = 0;  // FILETIME count
    // When not empty: the entry's block payloads, type byte first and not
    // enciphered, written as they are instead of coding `bytes` (whose size
    // is still the entry's decoded size).  For test fixtures and fuzz seeds
    // that need a given block form, malformed ones included.
    std::vector<std::vector<std::uint8_t>> precoded;
};

// How one entry was stored.
struct EntryReport {
    std::string name;
    std::uint32_t size = 0;        // decoded bytes
    std::uint32_t storedSize = 0;  // bytes of its block chain (headers included)
    std::uint32_t blocks = 0;
    std::uint32_t storedBlocks = 0, lzBlocks = 0, audioBlocks = 0;
    bool enciphered = false;
    double snrDb = std::numeric_limits<double>::quiet_NaN();  // lossy audio only
    std::string note;            // e.g. why a wave file was packed as ordinary data
    bool belowSnrFloor = false;  // lossy coding refused by Options::minSnrDb
};

struct WriteResult {
    bool ok = false;
    std::string error;  // one line, for the user, when !ok
    std::vector<EntryReport> entries;
    // The archives written, in entry order: the path given, then its parts
    // when Options::partLimit cut it; and the parts of an earlier, larger
    // set that were removed (see writeArchiveStreaming).
    std::vector<std::string> parts, removed;
    // The archive equalled the file already at its path, which was left as
    // it was (never for an archive in parts: those are written again whole).
    bool unchanged = false;
};

// Checks the names (none empty, none of 260 bytes or more, no two equal but
// for case), codes every entry and writes the archive.
WriteResult writeArchive(const std::string& path, std::span<const EntrySource> entries,
                         const Options& options);

// ------------------------------------------------------------ streaming --
//
// writeArchiveStreaming builds the same bytes as writeArchive from entries
// read as it goes: the calling thread reads each file block by block (a
// wave file that the audio coder may take, whole), `jobs` worker threads
// code the blocks through a queue shared by all, and the calling thread
// writes them in order.  Input held in the queue is bounded by
// kStreamWindow (a single wave file larger than that waits for an empty
// queue), so memory does not grow with the input: about twice the window
// plus one wave file of at most kMaxAudioFile and its coding.

inline constexpr std::size_t kStreamWindow = std::size_t(16) << 20;
inline constexpr std::size_t kMaxAudioFile = std::size_t(32) << 20;

// How the entries were coded, kept in the digest record's flags (bits 1-15)
// so that an update (zem pack --update) can tell which of an older
// archive's blocks a full pack would code the same way:
//   bits 1-2  compression: 1 stored, 2 fast, 3 best (0: not recorded)
//   bit 3     lossy audio
//   bits 4-7  the coders' generation, raised whenever a coder's output
//             changes for some input, so that blocks of an older coder are
//             never taken for what this one writes
// Ordinary files depend on the compression alone; wave files also on the
// audio mode and, when lossy, on the SNR floor (not recorded: lossy wave
// files are never reused).
inline constexpr unsigned kCoderGeneration = 1;
std::uint16_t codingFlags(const Options& options);
struct CodingSettings {
    bool recorded = false;  // false for records that do not say
    Compression compression = Compression::Fast;
    bool lossyAudio = false;
    unsigned generation = 0;
};
CodingSettings codingSettingsOf(std::uint16_t flags);

// Whether a file whose first `have` bytes lie at `start` goes to the audio
// coder: a RIFF WAVE file of at most kMaxAudioFile bytes.  Others are
// coded block by block, whatever the audio options.
bool isWaveCandidate(const std::uint8_t* start, std::size_t have, std::uint64_t size);

struct StreamEntry {
    std::string name;        // as stored
    std::uint64_t size = 0;  // bytes the file holds
    std::uint64_t fileTime = 0;
    // A deleted-file marker (codec/format.h): size 0, and no file behind it
    // (the input is not asked for it).
    bool deleted = false;
};

// An entry whose coded blocks are copied rather than coded: those of an
// older archive's entry with the same content and coding settings.
struct ReusedEntry {
    std::size_t blocks = 0;
    Digest content{};    // the content digest with this archive's key words
    EntryReport report;  // its forms and stored size (name set by the writer)
};

// The files behind the entries, read in entry order.
class EntryInput {
public:
    virtual ~EntryInput() = default;
    // True when entry `index` is copied (`out` filled): then open, read and
    // finish are not called for it, and its payloads come from reusedBlock
    // in order, each type byte first and not enciphered.
    virtual bool reuse(std::size_t index, ReusedEntry& out) {
        (void)index, (void)out;
        return false;
    }
    virtual bool reusedBlock(std::size_t index, std::size_t k, std::vector<std::uint8_t>& payload,
                             std::string& error) {
        (void)index, (void)k, (void)payload;
        error = "no block to copy";
        return false;
    }
    // Starts entry `index`.  Each returns false with `error` set (one line)
    // when the file cannot be read; read() also when it ends early, and
    // finish() when it holds more than its size.
    virtual bool open(std::size_t index, std::string& error) = 0;
    virtual bool read(std::uint8_t* out, std::size_t n, std::string& error) = 0;
    virtual bool finish(std::string& error) = 0;
};

struct StreamHooks {
    // Bytes of input coded since the last call; on the calling thread.
    std::function<void(std::uint64_t)> coded;
    // Called often on the calling thread; may throw to stop the build (the
    // temporary file is removed and the exception passed on).
    std::function<void()> poll;
    // A file of this build that an interruption must remove: a temporary
    // file once it was created, or a finished part waiting for its final
    // name.  `settled` tells when it no longer stands under that name (put
    // in place, renamed or removed).  On the calling thread.
    std::function<void(const std::string&)> created;
    std::function<void(const std::string&)> settled;
    // Every part is written and the final renames begin: an interruption
    // from here on would leave some parts new and others old.
    std::function<void()> committing;
    // Every entry was read: the input may close its files (an archive being
    // copied from must be closed before it can be replaced on Windows).
    std::function<void()> inputDone;
};

// With Options::partLimit, an entry that would take its part past the
// limit starts the next part (an entry that cannot fit in a part alone
// fails the build).  The cuts depend on the coded sizes alone, so the same
// entries and options give the same parts.  Every entry keeps its bytes
// and reserved words whichever part holds it; each part has its own table
// and digest record.  The parts wait under names of their own until all
// are written, then take their final names in order, parts 1, 2, ... first;
// stale parts of an earlier, larger set (the consecutive ones from the
// next number on, when they begin with the archive magic) are removed; the
// archive at `path` is put in place last.  So a build that fails leaves the
// earlier set as it was, and once `path` holds the new archive the whole
// set is the new one.
WriteResult writeArchiveStreaming(const std::string& path, std::span<const StreamEntry> entries,
                                  EntryInput& input, const Options& options,
                                  const StreamHooks& hooks = {});

// Payloads of one entry, each type byte first and not yet enciphered: a
// wave candidate (isWaveCandidate) as the audio coder codes it when it
// takes it, any other file block by block.
struct CodedEntry {
    std::vector<std::vector<std::uint8_t>> payloads;
    EntryReport report;
};
CodedEntry codeEntry(std::span<const std::uint8_t> bytes, const Options& options);

}  // namespace zem::writer

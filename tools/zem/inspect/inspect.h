// Archive inspection: the archive's records as the library reads them, for
// the zem tool's list, info and verify commands.
//
// An Inspection opens an archive file with the C library's streams, keys it
// the way SetKeys does (word XOR mask), deciphers the header, the file table
// and each entry's EntryHeader with the library's own record code
// (codec/records.h), checks them, and walks each block chain.  It also
// decodes single blocks with the library's decoders, so a tool can check a
// chain block by block.  It uses no library state: only the codec.
//
// Reads go through a window of the file held in memory, so records read in
// file order cost one system call per window, and block chains are walked
// once however many table records lead to them: inspecting an archive takes
// time and memory linear in its size, crafted ones included.
//
// When something does not add up it says which of three things is likely:
// the file is not an archive, it is cut short, or the key words are wrong
// (a table that deciphers to nonsense).  It never reads outside its buffers
// and never allocates more than the file could justify.
//
// Part of the zem tool, not of the shared library.  Not thread-safe; one
// Inspection belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/format.h"
#include "codec/records.h"

namespace zem::inspect {

enum class Status {
    Ok,
    Unreadable,  // the file cannot be opened or read
    NotArchive,  // no archive magic
    Truncated,   // a record lies (partly) beyond the end of the file
    WrongKeys,   // the header, table or an entry deciphers to nonsense
    Damaged,     // a block payload that the decoders refuse
};

// A short phrase for a status: "not an archive", "wrong key words", ...
const char* describe(Status status);

struct BlockInfo {
    std::uint32_t offset = 0;      // file offset of its BlockHeader
    std::uint32_t storedSize = 0;  // blockSize: payload bytes, type byte included
    std::uint32_t prevSize = 0;    // prevBlockSize as stored
    std::uint8_t type = 0;         // payload type byte, deciphered
};

enum class Form { Stored, Lz, Audio };
Form formOf(std::uint8_t typeByte);

// A walked block chain, shared by every table record that leads to it.
struct Chain {
    std::vector<BlockInfo> blocks;
    std::uint64_t bytes = 0;                      // block chain bytes, BlockHeaders included
    std::uint32_t stored = 0, lz = 0, audio = 0;  // blocks of each form
};

struct EntryInfo {
    TableEntry table{};          // the entry's file-table record
    std::size_t index = 0;       // of that record in the table
    std::uint64_t fileTime = 0;  // FILETIME count
    std::uint32_t size = 0;      // decoded bytes
    std::uint32_t blockCount = 0;
    std::uint32_t nameInfo = 0;
    bool enciphered = false;
    std::string name;                    // the stored name, as stored (not upper-cased)
    std::shared_ptr<const Chain> chain;  // set by readChain
    std::uint64_t chainBytes = 0;        // block chain bytes, BlockHeaders included
    const std::vector<BlockInfo>& blocks() const {
        static const std::vector<BlockInfo> none;
        return chain ? chain->blocks : none;
    }
    bool audio() const { return !blocks().empty() && formOf(blocks()[0].type) == Form::Audio; }
    // A deleted-file marker (codec/format.h), which the library treats as
    // absent.
    bool deletedMarker() const {
        return !blocks().empty() && zem::deletedMarker(size, blocks()[0].type);
    }
};

// Where the archive in a file starts: 0 when the file starts with the
// archive magic, later for an archive appended to another file (a program)
// that its digest record's trailer at the file's end leads to; nothing for
// a file holding neither.  The one test of "is this an archive" for the
// whole tool.
std::optional<std::uint64_t> archiveStart(std::FILE* file, std::uint64_t size);
std::optional<std::uint64_t> archiveStart(const std::filesystem::path& path);

class Inspection {
public:
    Inspection() = default;
    ~Inspection();
    Inspection(const Inspection&) = delete;
    Inspection& operator=(const Inspection&) = delete;

    // Opens `path`, finds the archive (at the start, or appended at the
    // end of another file), checks the magic, deciphers the header with
    // key0 = word0 ^ mask0 and key1 = word1 ^ mask1 and loads the file table.
    // On failure `problem()` tells the details in one line.
    Status open(const char* path, std::uint32_t word0, std::uint32_t word1, std::uint32_t mask0,
                std::uint32_t mask1);

    std::uint32_t fileSize() const { return fileSize_; }
    std::uint32_t tableOffset() const { return tableOffset_; }
    const std::vector<TableEntry>& table() const { return table_; }
    const std::string& problem() const { return problem_; }

    // Reads entry `index` of the table: its header and stored name, checked
    // against the table record (offsets, key, name tail), and the headers and
    // type bytes of its whole block chain.
    Status readEntry(std::size_t index, EntryInfo& out);
    // The two halves of readEntry: the header and name only, then the chain
    // of an entry whose header was read.  A chain already walked for another
    // record is shared, not walked again.
    Status readEntryHeader(std::size_t index, EntryInfo& out);
    Status readChain(EntryInfo& entry);
    // Every entry of the table, in table order, read in file order.
    Status readAll(std::vector<EntryInfo>& out);

    // Reads block `k` of an entry read by readEntry, deciphers it and decodes
    // it into `decoded` (resized to what it decodes to).  `waveHeader` is the
    // entry's 44-byte wave header for audio entries: filled when k is 0,
    // passed back in for the later blocks.
    Status decodeBlock(const EntryInfo& entry, std::size_t k, std::vector<std::uint8_t>& decoded,
                       std::vector<std::uint8_t>& waveHeader);

private:
    Status fail(Status status, std::string problem);
    bool readAt(std::uint32_t offset, void* buffer, std::uint32_t n);
    bool readHeaderBytes(std::uint32_t offset, void* into, std::uint32_t n);
    static bool headerKeyedRight(const ArchiveHeader& header);
    bool firstRecordSane();
    bool firstEntrySane();

    std::FILE* file_ = nullptr;
    std::vector<std::uint8_t> window_;  // file bytes from windowStart_
    std::uint32_t windowStart_ = 0;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::shared_ptr<const Chain>> chains_;
    std::uint32_t fileSize_ = 0;  // the archive's bytes (after base_)
    std::uint64_t base_ = 0;      // where the archive starts in the file (appended: > 0)
    std::uint32_t tableOffset_ = 0;
    CipherKeys keys_;
    std::vector<TableEntry> table_;
    std::string problem_;
};

}  // namespace zem::inspect

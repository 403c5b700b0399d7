// Record layout: where an entry's bytes go in the archive file and how the
// records around them are made.
//
//   "KVR0" | ArchiveHeader | entry 0 | entry 1 | ... | file table | digests
//
// Each entry is its EntryHeader, its name (as given, any case) and its block
// chain; the file table follows the last entry, sorted by key, ties kept in
// input order.  The header, the table, every EntryHeader and every name are
// enciphered runs of their own; payloads are enciphered when the options
// say so, and otherwise only an audio entry's wave header is (a 44-byte run
// right after the first type byte).  Reserved words (and the name tails'
// padding) hold bytes drawn from a seed that defaults to one derived from
// the entry list and the key words, so the same input always gives the
// same bytes.  The digest record (digest.h) follows the table.  Also here:
// the rules on the names an archive can hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/format.h"
#include "writer/archive_writer.h"
#include "writer/output_file.h"

namespace zem::writer {

// Appends `v` to `out`, little-endian.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v);

// Where the first entry of an archive begins: after the magic and header.
inline constexpr std::uint64_t kEntriesStart = 4 + kArchiveHeaderSize;

// An entry's record in the file table, kept until the table is written.
struct TableRecord {
    std::size_t source;        // index of the entry
    std::uint32_t storedSize;  // EntryHeader, name and block chain
    std::uint32_t key;
    std::uint32_t entryOffset, dataOffset;
    std::uint8_t tail[kNameTailSize];
};

// The archive being written: its private temporary file (output_file.h),
// begun with the magic and room for the header, and the offset the next
// record lands at.
class ArchiveOutput {
public:
    explicit ArchiveOutput(const std::string& path) : out_(path) {
        if (out_.good()) out_.append(kArchiveMagic, 4);
        out_.reserve(kArchiveHeaderSize);  // written last
    }
    bool good() const { return out_.good(); }
    const std::string& error() const { return out_.error(); }
    OutputFile& output() { return out_; }
    std::uint64_t offset() const { return out_.size(); }
    void write(const std::vector<std::uint8_t>& bytes) { out_.append(bytes.data(), bytes.size()); }
    void rewriteHeader(const std::vector<std::uint8_t>& header) {
        out_.writeAt(4, header.data(), header.size());
    }
    // An entry or the table begins: the digest record's parts.
    void beginPart() { out_.cut(); }

private:
    OutputFile out_;
};

// Words for the reserved fields: zero, or drawn from the seed by the place
// they fill (`slot`), so that no two fields repeat one another.
class ReservedWords {
public:
    explicit ReservedWords(std::optional<std::uint64_t> seed) : seed_(seed) {}
    std::uint32_t word(std::uint64_t slot) const;

private:
    std::optional<std::uint64_t> seed_;
};

// Seed of the reserved words: the one given, or one drawn from the entry
// list (names, times and sizes, all known before the first byte is read);
// either mixed with the key words, so that the words reveal nothing to
// someone who knows the files alone.  `entry(i)` gives entry i's name,
// time and size.
template <typename EntryOf>
std::optional<std::uint64_t> reservedSeed(std::size_t count, EntryOf&& entry,
                                          const Options& options) {
    if (!options.randomReserved) return std::nullopt;
    std::vector<std::uint8_t> mix;
    if (options.seed) {
        put32(mix, std::uint32_t(*options.seed));
        put32(mix, std::uint32_t(*options.seed >> 32));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const auto [name, fileTime, size] = entry(i);
            mix.insert(mix.end(), name.begin(), name.end());
            put32(mix, std::uint32_t(fileTime));
            put32(mix, std::uint32_t(fileTime >> 32));
            put32(mix, std::uint32_t(size));
            put32(mix, std::uint32_t(size >> 32));
        }
    }
    put32(mix, options.keys.key0());
    put32(mix, options.keys.key1());
    return hash64(mix, 0x7A656D2D73656564);
}

// What an entry's header says about it.
struct EntryHead {
    std::size_t index = 0;  // in the entry list: picks its reserved words
    const std::string& name;
    std::uint64_t size = 0;  // decoded bytes
    std::size_t blocks = 0;
    std::uint64_t fileTime = 0;
};

// Writes an entry's EntryHeader and name at the file's current offset and
// returns its table record.
TableRecord writeEntryHeader(ArchiveOutput& file, const EntryHead& head, const Options& options,
                             const ReservedWords& reserved);

// Writes block k of an entry (enciphering the payload in place) behind its
// BlockHeader; `previous` is the stored size of block k - 1, updated.
void writeBlock(ArchiveOutput& file, std::vector<std::uint8_t>& payload, std::size_t k,
                std::uint32_t& previous, const Options& options);

// Finishes an archive after its last entry: the table (sorted by key; its
// records come in entry order), the header in front and, when the options
// ask for it, the digest record.  `contents` holds the entries' content
// digests by entry.  `part` numbers the archive among the parts of a cut
// one (0 for the first or only one), so that no two parts share their
// header's reserved words.  Returns the error, or empty.
std::string finishPart(ArchiveOutput& file, std::vector<TableRecord>& table,
                       const std::vector<Digest>& contents, const Options& options,
                       const ReservedWords& reserved, std::uint64_t part);

// ----------------------------------------------------------------- names --

// `names` quoted and joined by commas.
std::string joinNames(const std::vector<std::string>& names);

// One line naming every entry the archive cannot hold (empty, 260 bytes or
// longer, equal to another but for case), or empty.  `nameOf(i)` gives the
// name of entry i of `count`.  The clash check sorts indices by upper-cased
// name rather than building a map of names: a hundred thousand entries cost
// a few megabytes.
template <typename NameOf>
std::string checkNamesOf(std::size_t count, NameOf&& nameOf) {
    std::size_t empty = 0;
    std::vector<std::string> tooLong;
    std::vector<std::pair<std::string, std::size_t>> byUpper;
    byUpper.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = nameOf(i);
        if (name.empty())
            ++empty;
        else if (name.size() > kMaxNameLength)
            tooLong.push_back(name);
        else
            byUpper.emplace_back(upperAscii(name), i);
    }
    std::sort(byUpper.begin(), byUpper.end());
    std::string problems;
    auto add = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
    if (empty) add(std::to_string(empty) + " entry name(s) empty");
    if (!tooLong.empty()) add("names of 260 bytes or more: " + joinNames(tooLong));
    std::string clashes;
    for (std::size_t i = 0; i < byUpper.size();) {
        std::size_t end = i + 1;
        while (end < byUpper.size() && byUpper[end].first == byUpper[i].first) ++end;
        if (end - i > 1) {
            std::vector<std::string> names;
            for (std::size_t k = i; k < end; ++k) names.push_back(nameOf(byUpper[k].second));
            clashes += (clashes.empty() ? "" : " / ") + joinNames(names);
        }
        i = end;
    }
    if (!clashes.empty()) add("names equal but for case: " + clashes);
    return problems;
}

}  // namespace zem::writer

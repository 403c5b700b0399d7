// zem list, zem info and zem cat: what an archive holds, read through the
// library's inspection of its records and, for contents, through zemOpen
// and zemRead as a host reads them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "select.h"
#include "signing.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zem::cli {
namespace {

struct FormCounts {
    std::uint32_t stored = 0, lz = 0, audio = 0;
};

FormCounts countForms(const inspect::EntryInfo& entry) {
    FormCounts c;
    if (entry.chain) {
        c.stored = entry.chain->stored;
        c.lz = entry.chain->lz;
        c.audio = entry.chain->audio;
    }
    return c;
}

// Decoded bytes of block k as the chain's geometry says: a full block for
// all but the last, the rest of the entry for the last.
std::uint64_t decodedSizeOf(const inspect::EntryInfo& entry, std::size_t k) {
    const std::uint64_t start = std::uint64_t(k) * kBlockSize;
    if (start >= entry.size) return 0;
    return k + 1 < entry.blocks().size() ? kBlockSize : std::uint64_t(entry.size) - start;
}

std::string dumpJson(const nlohmann::json& json) {
    // Names are bytes: ones that are not UTF-8 are shown with replacement
    // characters rather than refused.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ratioText(std::uint64_t stored, std::uint64_t decoded) {
    char text[32];
    if (decoded == 0) return "-";
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * double(stored) / double(decoded));
    return text;
}

// The selected entries, by name unless the table's order is asked for.
std::vector<const inspect::EntryInfo*> listed(InspectedArchive& archive,
                                              const ListOptions& options) {
    Selection selection(options.names, options.excludes);
    std::vector<const inspect::EntryInfo*> entries = selection.pick(archive.entries());
    if (options.sort == "name")
        std::stable_sort(entries.begin(), entries.end(),
                         [](const inspect::EntryInfo* a, const inspect::EntryInfo* b) {
                             return a->name < b->name;
                         });
    return entries;
}

}  // namespace

int runList(const ListOptions& options) {
    InspectedArchive archive(options.archive, options.keys);
    const std::vector<const inspect::EntryInfo*> entries = listed(archive, options);
    if (options.json) {
        // One object at a time, indented as inside the array: the output
        // of a large archive is never held whole.
        std::string out = entries.empty() ? "[]\n" : "[\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const inspect::EntryInfo& e = *entries[i];
            const FormCounts c = countForms(e);
            // As nlohmann::json::dump(2) lays out the object (keys sorted),
            // written directly: building a json value per entry costs more
            // than the rest of the listing.
            char text[512];
            std::snprintf(text, sizeof text,
                          "  {\n    \"blocks\": %u,\n    \"enciphered\": %s,\n"
                          "    \"fileTime\": %llu,\n    \"forms\": {\n      \"audio\": %u,\n"
                          "      \"lz\": %u,\n      \"stored\": %u\n    },\n    \"name\": ",
                          e.blockCount, e.enciphered ? "true" : "false",
                          static_cast<unsigned long long>(e.fileTime), c.audio, c.lz, c.stored);
            out += text;
            out += dumpJson(nlohmann::json(e.name));
            std::snprintf(
                text, sizeof text,
                ",\n    \"size\": %u,\n    \"storedSize\": %llu,\n    \"time\": \"%s\"\n  }",
                e.size, static_cast<unsigned long long>(e.chainBytes), isoTime(e.fileTime).c_str());
            out += text;
            out += i + 1 < entries.size() ? ",\n" : "\n]\n";
            if (out.size() > (1u << 16)) {
                std::fwrite(out.data(), 1, out.size(), stdout);
                out.clear();
            }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
    }
    std::printf("%10s %10s %6s %-14s %-4s %-20s %s\n", "size", "stored", "blocks", "forms", "enc",
                "time", "name");
    std::uint64_t size = 0, stored = 0;
    for (const inspect::EntryInfo* e : entries) {
        std::printf("%10u %10llu %6u %-14s %-4s %-20s %s\n", e->size,
                    static_cast<unsigned long long>(e->chainBytes), e->blockCount,
                    formsOf(*e).c_str(), e->enciphered ? "yes" : "no", isoTime(e->fileTime).c_str(),
                    printable(e->name).c_str());
        size += e->size;
        stored += e->chainBytes;
    }
    std::printf("%10llu %10llu %6s %s\n", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(stored), "",
                (std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
                 ", stored in " + ratioText(stored, size) + " of the size")
                    .c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
}

int runInfo(const ListOptions& options) {
    InspectedArchive archive(options.archive, options.keys);
    struct Totals {
        std::uint64_t blocks = 0, decoded = 0, stored = 0;
    } forms[3];
    std::uint64_t size = 0, chain = 0;
    std::uint32_t audioEntries = 0, enciphered = 0;
    // Sums per chain are taken once per chain, which a crafted table may
    // share among many records, and reused.
    std::map<const inspect::Chain*, std::array<Totals, 3>> perChain;
    for (const inspect::EntryInfo& e : archive.entries()) {
        size += e.size;
        chain += e.chainBytes;
        audioEntries += e.audio();
        enciphered += e.enciphered;
        auto [sums, fresh] = perChain.try_emplace(e.chain.get());
        if (fresh) {
            const auto& blocks = e.blocks();
            for (std::size_t k = 0; k < blocks.size(); ++k) {
                Totals& t = sums->second[int(inspect::formOf(blocks[k].type))];
                ++t.blocks;
                t.decoded += decodedSizeOf(e, k);
                t.stored += 4 + blocks[k].storedSize;
            }
        }
        for (int i = 0; i < 3; ++i) {
            forms[i].blocks += sums->second[i].blocks;
            forms[i].decoded += sums->second[i].decoded;
            forms[i].stored += sums->second[i].stored;
        }
    }
    const char* names[3] = {"stored", "LZ", "audio"};
    const std::uint64_t fileSize = archive.inspection().fileSize();
    const ArchiveDigests& digests = archive.digests();
    const bool isSigned = digests.present() && digests.record.isSigned;
    const std::string signer = isSigned ? fingerprint(digests.record.publicKey) : "";
    if (options.json) {
        nlohmann::json json = {{"archive", options.archive},
                               {"fileSize", fileSize},
                               {"entries", archive.entries().size()},
                               {"audioEntries", audioEntries},
                               {"encipheredEntries", enciphered},
                               {"size", size},
                               {"storedSize", chain},
                               {"digests", digests.present()},
                               {"signed", isSigned},
                               {"signatureCoversContent", isSigned && digests.record.hasStrong()},
                               {"publicKey", isSigned ? nlohmann::json(signer) : nullptr}};
        for (int i = 0; i < 3; ++i)
            json["forms"][names[i]] = {{"blocks", forms[i].blocks},
                                       {"size", forms[i].decoded},
                                       {"storedSize", forms[i].stored}};
        std::cout << dumpJson(json) << '\n';
        return kExitOk;
    }
    std::printf("archive     %s\n", printable(options.archive).c_str());
    std::printf("file size   %llu bytes (%s)\n", static_cast<unsigned long long>(fileSize),
                humanBytes(fileSize).c_str());
    std::printf("entries     %zu (%u audio, %u enciphered)\n", archive.entries().size(),
                audioEntries, enciphered);
    std::printf("contents    %llu bytes, stored in %llu (%s; with headers and table: %s)\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(chain),
                ratioText(chain, size).c_str(), ratioText(fileSize, size).c_str());
    const char* digestState = digests.present()                                 ? "yes"
                              : digests.state == ArchiveDigests::State::Damaged ? "damaged record"
                              : digests.state == ArchiveDigests::State::Unknown
                                  ? "a record of a later version"
                                  : "none";
    std::printf("digests     %s\n", digestState);
    const char* how = isSigned && !digests.record.hasStrong() ? ", the old way (XXH3 digests only)" : "";
    std::printf("signed      %s\n", isSigned ? ("yes, public key " + signer + how).c_str() : "no");
    std::printf("\n%-8s %8s %14s %14s %8s\n", "form", "blocks", "size", "stored", "ratio");
    for (int i = 0; i < 3; ++i) {
        std::printf("%-8s %8llu %14llu %14llu %8s\n", names[i],
                    static_cast<unsigned long long>(forms[i].blocks),
                    static_cast<unsigned long long>(forms[i].decoded),
                    static_cast<unsigned long long>(forms[i].stored),
                    ratioText(forms[i].stored, forms[i].decoded).c_str());
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
}

int runCat(const CatOptions& options) {
    // Each entry is checked against its own item of the digest record: the
    // record of a large archive is not read whole for a few entries.
    InspectedArchive archive(options.archive, options.keys, false);
    Selection selection(options.names, options.excludes);
    std::vector<inspect::EntryInfo> entries;
    if (auto found = selection.lookUp(archive)) {
        entries = std::move(*found);
    } else {
        for (const inspect::EntryInfo* e : selection.pick(archive.entries())) entries.push_back(*e);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
    }

#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // Block by block: memory stays small whatever the entry's size.  A
    // damaged entry ends the output where it stops decoding, with an error;
    // one whose bytes differ from its content digest ends it after them, with
    // an error and exit status 1 (the bytes are out by then: a caller that
    // keeps the output checks the status).
    for (const inspect::EntryInfo& entry : entries) {
        if (entry.deletedMarker())
            throw Failure{kExitUsage, entry.name + ": recorded as deleted: no file to show"};
        const std::int32_t handle = archive.openEntry(entry);
        ContentCheck check = archive.contentCheck(entry);
        bool written = true;
        const bool read =
            readEntry(handle, entry.size, [&](const std::uint8_t* p, std::uint32_t n) {
                written = written && std::fwrite(p, 1, n, stdout) == n;
                if (!options.noVerify) check.update(p, n);
            });
        zemClose(handle);
        if (!written || std::fflush(stdout) != 0)
            throw Failure{kExitUsage, "standard output: " + systemReason()};
        if (!read)
            throw Failure{kExitCheckFailed, entry.name + ": the entry cannot be read in full"};
        if (!options.noVerify && !check.matches())
            throw Failure{kExitCheckFailed, entry.name +
                                                ": content does not match its digest (--no-verify "
                                                "skips this)"};
    }
    return kExitOk;
}

}  // namespace zem::cli

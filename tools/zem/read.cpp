// zem list, zem info and zem cat: what an archive holds, read through the
// library's inspection of its records and, for contents, through zemOpen
// and zemRead as a host reads them.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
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
    for (const inspect::BlockInfo& b : entry.blocks) {
        switch (inspect::formOf(b.type)) {
            case inspect::Form::Stored:
                ++c.stored;
                break;
            case inspect::Form::Lz:
                ++c.lz;
                break;
            case inspect::Form::Audio:
                ++c.audio;
                break;
        }
    }
    return c;
}

// Decoded bytes of block k as the chain's geometry says: a full block for
// all but the last, the rest of the entry for the last.
std::uint64_t decodedSizeOf(const inspect::EntryInfo& entry, std::size_t k) {
    const std::uint64_t start = std::uint64_t(k) * kBlockSize;
    if (start >= entry.size) return 0;
    return k + 1 < entry.blocks.size() ? kBlockSize : std::uint64_t(entry.size) - start;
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

}  // namespace

int runList(const ListOptions& options) {
    InspectedArchive archive(options.archive, options.keys);
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const inspect::EntryInfo& e : archive.entries()) {
            const FormCounts c = countForms(e);
            list.push_back({{"name", e.name},
                            {"size", e.size},
                            {"storedSize", e.chainBytes},
                            {"blocks", e.blockCount},
                            {"forms", {{"stored", c.stored}, {"lz", c.lz}, {"audio", c.audio}}},
                            {"enciphered", e.enciphered},
                            {"time", isoTime(e.fileTime)},
                            {"fileTime", e.fileTime}});
        }
        std::cout << dumpJson(list) << '\n';
        return kExitOk;
    }
    std::printf("%10s %10s %6s %-14s %-4s %-20s %s\n", "size", "stored", "blocks", "forms", "enc",
                "time", "name");
    for (const inspect::EntryInfo& e : archive.entries()) {
        std::printf("%10u %10llu %6u %-14s %-4s %-20s %s\n", e.size,
                    static_cast<unsigned long long>(e.chainBytes), e.blockCount, formsOf(e).c_str(),
                    e.enciphered ? "yes" : "no", isoTime(e.fileTime).c_str(),
                    printable(e.name).c_str());
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
}

int runInfo(const ListOptions& options) {
    InspectedArchive archive(options.archive, options.keys);
    struct Totals {
        std::uint64_t blocks = 0, decoded = 0, stored = 0;
    } forms[3];
    std::uint64_t size = 0, chain = 0;
    std::uint32_t audioEntries = 0, enciphered = 0;
    for (const inspect::EntryInfo& e : archive.entries()) {
        size += e.size;
        chain += e.chainBytes;
        audioEntries += e.audio();
        enciphered += e.enciphered;
        for (std::size_t k = 0; k < e.blocks.size(); ++k) {
            Totals& t = forms[int(inspect::formOf(e.blocks[k].type))];
            ++t.blocks;
            t.decoded += decodedSizeOf(e, k);
            t.stored += 4 + e.blocks[k].storedSize;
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
                                                                                : "none";
    std::printf("digests     %s\n", digestState);
    std::printf("signed      %s\n", isSigned ? ("yes, public key " + signer).c_str() : "no");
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
    InspectedArchive archive(options.archive, options.keys);
    const long index = archive.find(options.name);
    if (index < 0) throw Failure{kExitUsage, options.name + ": no such entry in the archive"};
    const inspect::EntryInfo& entry = archive.entries()[std::size_t(index)];
    const std::int32_t handle = archive.openEntry(std::size_t(index));

    // The whole entry is read before anything is written, so a damaged
    // entry produces no output at all.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(entry.size);
    ContentCheck check = archive.contentCheck(std::size_t(index));
    const bool read = readEntry(handle, entry.size, [&](const std::uint8_t* p, std::uint32_t n) {
        bytes.insert(bytes.end(), p, p + n);
        if (!options.noVerify) check.update(p, n);
    });
    zemClose(handle);
    if (!read) throw Failure{kExitCheckFailed, entry.name + ": the entry cannot be read in full"};
    if (!options.noVerify && !check.matches())
        throw Failure{kExitCheckFailed,
                      entry.name + ": content does not match its digest (--no-verify skips this)"};

#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // An empty entry has no buffer to hand to fwrite.
    if ((!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) ||
        std::fflush(stdout) != 0)
        throw Failure{kExitUsage, "standard output: write failed"};
    return kExitOk;
}

}  // namespace zem::cli

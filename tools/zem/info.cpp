// zem info: an archive's totals, by block form, and whether it carries
// digests and a signature.
#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "archive_access.h"
#include "commands.h"
#include "formatting.h"
#include "json_text.h"
#include "names.h"
#include "signing.h"

namespace zem::cli {
namespace {

// Decoded bytes of block k as the chain's geometry says: a full block for
// all but the last, the rest of the entry for the last.
std::uint64_t decodedSizeOf(const inspect::EntryInfo& entry, std::size_t k) {
    // Widening k first keeps the product in 64 bits where size_t is 32.
    const std::uint64_t start = std::uint64_t(k) * kBlockSize;
    // An entry's block count is checked against the room in the file, not against its size, so a
    // block can start at or past the end. Without this test the subtraction below would wrap. An
    // empty entry's single block gives 0 here.
    if (start >= entry.size) return 0;
    // With size 2 * kBlockSize + 10 and three blocks, the results are kBlockSize, kBlockSize and
    // 10.
    return k + 1 < entry.blocks().size() ? kBlockSize : std::uint64_t(entry.size) - start;
}

}  // namespace

int runInfo(const ListOptions& options) {
    InspectedArchive archive(options.archive, options.keys);
    // Indexed by the value of inspect::Form: Stored 0, Lz 1, Audio 2.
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
        // Readers of the same chain hold the same pointer, so it serves as the key. A new element
        // starts with all sums at zero, and fresh is true only for the first record that leads to
        // the chain.
        auto [sums, fresh] = perChain.try_emplace(e.chain.get());
        if (fresh) {
            const auto& blocks = e.blocks();
            for (std::size_t k = 0; k < blocks.size(); ++k) {
                Totals& t = sums->second[int(inspect::formOf(blocks[k].type))];
                ++t.blocks;
                t.decoded += decodedSizeOf(e, k);
                // storedSize includes the type byte but not the 4-byte block header, so a
                // storedSize of 101 adds 105. This keeps the sums over the three forms equal to
                // the chain's own byte count.
                t.stored += 4 + blocks[k].storedSize;
            }
        }
        // Runs for every record, fresh or not: two records sharing a chain of 10 blocks count 20,
        // in step with size and chain, which also grow per record.
        for (int i = 0; i < 3; ++i) {
            forms[i].blocks += sums->second[i].blocks;
            forms[i].decoded += sums->second[i].decoded;
            forms[i].stored += sums->second[i].stored;
        }
    }
    // The order must follow inspect::Form, as these label the elements of forms.
    const char* names[3] = {"stored", "LZ", "audio"};
    // Counts the archive's bytes alone; for one appended to a program, the program's bytes are
    // left out.
    const std::uint64_t fileSize = archive.inspection().fileSize();
    const ArchiveDigests& digests = archive.digests();
    const bool isSigned = digests.present() && digests.record.isSigned;
    const std::string signer = isSigned ? fingerprint(digests.record.publicKey) : "";
    if (options.json) {
        // An unsigned archive still gets the publicKey member, as null.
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
    // The first ratio covers block chains only, the second the whole archive: 1000 bytes of
    // contents with chains of 400 in an archive of 450 give 40.0% and 45.0%.
    std::printf("contents    %llu bytes, stored in %llu (%s; with headers and table: %s)\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(chain),
                ratioText(chain, size).c_str(), ratioText(fileSize, size).c_str());
    // The state matters only once present() is false, to tell an unusable record from no record.
    const char* digestState = digests.present()                                 ? "yes"
                              : digests.state == ArchiveDigests::State::Damaged ? "damaged record"
                              : digests.state == ArchiveDigests::State::Unknown
                                  ? "a record of a later version"
                                  : "none";
    std::printf("digests     %s\n", digestState);
    const char* how =
        isSigned && !digests.record.hasStrong() ? ", the old way (XXH3 digests only)" : "";
    // The joined string lives until printf returns, so its c_str() stays valid for the call.
    std::printf("signed      %s\n", isSigned ? ("yes, public key " + signer + how).c_str() : "no");
    std::printf("\n%-8s %8s %14s %14s %8s\n", "form", "blocks", "size", "stored", "ratio");
    for (int i = 0; i < 3; ++i) {
        std::printf("%-8s %8llu %14llu %14llu %8s\n", names[i],
                    static_cast<unsigned long long>(forms[i].blocks),
                    static_cast<unsigned long long>(forms[i].decoded),
                    static_cast<unsigned long long>(forms[i].stored),
                    ratioText(forms[i].stored, forms[i].decoded).c_str());
    }
    // Buffered output may fail only when flushed, on a full disk for instance, so the exit code
    // waits for it.
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
}

}  // namespace zem::cli

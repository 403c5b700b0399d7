// Fuzz target: the library and the zem tool's inspection read the same
// bytes alike.
//
// The input is written to a file and read as an archive keyed with zero key
// words (the build's masks as the host's words), so the records are plain
// and the fuzzer reaches deep into them.  Where both accept the file table
// (the library's SetKeys, the inspection's open), every record whose stored
// name the inspection reads is taken by both:
//  - the library looks the name up (openArchiveEntry, not zemOpen, so that
//    no loose file can answer) and reads the entry whole with one zemRead;
//  - the tool reads the record and its chain and decodes every block, held
//    to what `zem verify` demands: the block count the size needs, every
//    block but the last 32,768 bytes, the last one the rest.
// A deleted-file marker is refused by both: no file stands behind it.
// The property: both deliver the entry or both refuse it, and the bytes
// delivered are the same.  An empty entry delivers nothing, so the library
// never decodes its one block: there only the records are compared (and an
// audio entry's room for its wave header).
//
// Left out because no lookup can tell them apart: records whose key and
// name tail another record shares (the lookup opens the first of them that
// is sound), and stored names holding a zero byte (no C string can ask for
// them).  Entries over 64 MiB are left out to bound the run's memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/lookup.h"
#include "codec/records.h"
#include "inspect/inspect.h"
#include "zem.h"
#include "zem_config.h"

namespace {

constexpr std::uint32_t kLargestCompared = 64u << 20;

const std::string& archivePath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/zem-fuzz-differential-" +
               std::to_string(::getpid());
    }();
    return path;
}

// Whether another record has the key and name tail of record i.
bool sharesKeyAndTail(const std::vector<zem::TableEntry>& table, std::size_t i) {
    const auto tail = [](const zem::TableEntry& e) {
        return std::string(reinterpret_cast<const char*>(e.nameTail),
                           strnlen(reinterpret_cast<const char*>(e.nameTail), zem::kNameTailSize));
    };
    for (std::size_t j = 0; j < table.size(); ++j)
        if (j != i && table[j].key == table[i].key && tail(table[j]) == tail(table[i])) return true;
    return false;
}

// The entry as the tool reads it: false when it refuses it.
bool readByTool(zem::inspect::Inspection& inspection, zem::inspect::EntryInfo& entry,
                std::vector<std::uint8_t>& out) {
    if (inspection.readChain(entry) != zem::inspect::Status::Ok ||
        entry.blockCount != zem::blocksFor(entry.size))
        return false;
    // A deleted-file marker stands for no file: the library finds no entry.
    if (entry.deletedMarker()) return false;
    // An empty entry's block gives no bytes, so the library never decodes
    // it; it only reads an audio entry's wave header from it at open.
    if (entry.size == 0)
        return !entry.audio() || entry.blocks()[0].storedSize >= 1 + zem::kWaveHeaderSize;
    std::vector<std::uint8_t> block, waveHeader;
    for (std::size_t k = 0; k < entry.blocks().size(); ++k) {
        if (inspection.decodeBlock(entry, k, block, waveHeader) != zem::inspect::Status::Ok)
            return false;
        const std::uint64_t start = std::uint64_t(k) * zem::kBlockSize;
        const std::uint64_t expected =
            k + 1 < entry.blocks().size() ? zem::kBlockSize : entry.size - start;
        if (block.size() != expected) return false;
        out.insert(out.end(), block.begin(), block.end());
    }
    return true;
}

// The entry as the library reads it: false when it refuses it.
bool readByLibrary(const std::string& name, std::uint32_t size, std::vector<std::uint8_t>& out) {
    const std::int32_t h = zem::openArchiveEntry(name.c_str());
    if (h < 0) return false;
    // One byte more than asked: zemRead refuses a null buffer, which an
    // empty vector's data() may be.
    out.resize(std::size_t(size) + 1);
    const std::int32_t got = zemRead(h, out.data(), size);
    out.resize(size);
    if (!zemClose(h)) std::abort();
    return got == std::int32_t(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = archivePath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    Zem_read* archive = zemCreate(path.c_str());
    if (!archive) return 0;
    zem::inspect::Inspection inspection;
    if (archive->SetKeys(ZEM_KEY_MASK0, ZEM_KEY_MASK1) &&
        inspection.open(path.c_str(), ZEM_KEY_MASK0, ZEM_KEY_MASK1, ZEM_KEY_MASK0, ZEM_KEY_MASK1) ==
            zem::inspect::Status::Ok) {
        const std::vector<zem::TableEntry>& table = inspection.table();
        for (std::size_t i = 0; i < table.size() && i < 64; ++i) {
            zem::inspect::EntryInfo entry;
            if (inspection.readEntryHeader(i, entry) != zem::inspect::Status::Ok ||
                entry.name.find('\0') != std::string::npos || entry.size > kLargestCompared ||
                sharesKeyAndTail(table, i))
                continue;
            std::vector<std::uint8_t> byTool, byLibrary;
            const bool toolReads = readByTool(inspection, entry, byTool);
            const bool libraryReads = readByLibrary(entry.name, entry.size, byLibrary);
            if (toolReads != libraryReads) {
                std::fprintf(stderr, "record %zu (%s): the %s reads it, the %s refuses it\n", i,
                             entry.name.c_str(), libraryReads ? "library" : "tool",
                             libraryReads ? "tool" : "library");
                std::abort();
            }
            if (libraryReads && entry.size > 0 && byTool != byLibrary) {
                std::fprintf(stderr, "record %zu (%s): the library and the tool differ\n", i,
                             entry.name.c_str());
                std::abort();
            }
        }
    }
    archive->Release();
    return 0;
}

// Fuzz target: arbitrary bytes as an archive file.
//
// The input is written to a file, registered with zemCreate and keyed with
// the build's masks as the host's words, which makes both key words zero:
// the records are then plain, so the fuzzer can reach deep into the
// structure.  Every name the file table points at, and a few fixed names,
// are opened and read whole, in pieces and after seeks.  The property: no
// crash, no out-of-bounds access, and reads never deliver more than asked.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/format.h"
#include "core/state.h"
#include "zem.h"
#include "zem_config.h"

namespace {

const std::string& archivePath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/zem-fuzz-archive-" + std::to_string(::getpid());
    }();
    return path;
}

// The stored names of the entries the table points at, read straight from
// the plain input.
std::vector<std::string> namesIn(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> names;
    if (zem::state().archives.empty()) return names;
    for (const zem::TableEntry& entry : zem::state().archives.back().keyed->table) {
        if (names.size() == 16) break;
        std::uint64_t at = entry.entryOffset;
        if (at + zem::kEntryHeaderSize > size) continue;
        std::uint32_t length = zem::loadLe32(data + at + 24) & zem::kNameLengthMask;
        if (length > zem::kMaxNameLength || at + zem::kEntryHeaderSize + length > size) continue;
        names.emplace_back(reinterpret_cast<const char*>(data + at + zem::kEntryHeaderSize),
                           length);
        names.back().resize(std::strlen(names.back().c_str()));
    }
    return names;
}

void readEverywhere(std::int32_t h) {
    static std::vector<std::uint8_t> buffer(3 * 32768 + 17);
    // Sizes of 2 GiB and more cannot be reported by a seek; such an entry
    // is still read from the start.
    std::int32_t size = zemSeek(h, 0, 2);
    // Whole, capped: a chain of runs can claim far more than the input.
    zemSeek(h, 0, 0);
    std::int64_t total = 0;
    for (std::int32_t got; total < (1 << 20) && (got = zemRead(h, buffer.data(), 70001)) > 0;)
        total += got;
    // Pieces from a few places, forward and back.
    const std::uint32_t pieces[] = {1, 4096, 32768, 32769, 3 * 32768 + 17};
    const std::int32_t places[] = {size / 2, 0, size - 1, size / 3, 32767, 65536};
    for (std::int32_t at : places) {
        if (size < 0 || at < 0 || at > size) continue;
        for (std::uint32_t n : pieces) {
            if (zemSeek(h, at, 0) != at) std::abort();
            std::int32_t got = zemRead(h, buffer.data(), n);
            if (got > std::int32_t(n) || got > size - at) std::abort();
        }
    }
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
    if (archive->SetKeys(ZEM_KEY_MASK0, ZEM_KEY_MASK1)) {
        std::vector<std::string> names = namesIn(data, size);
        for (const char* fixed : {"a", "A.TXT", "dir/file.bin"}) names.emplace_back(fixed);
        for (const std::string& name : names) {
            std::int32_t h = zemOpen(name.c_str(), true);
            if (h < 0) continue;
            readEverywhere(h);
            if (!zemClose(h)) std::abort();
        }
    }
    // One handle left open is freed by the last Release.
    if (!zem::state().archives.empty() && !zem::state().archives.back().keyed->table.empty())
        zemOpen("a", true);
    archive->Release();
    return 0;
}

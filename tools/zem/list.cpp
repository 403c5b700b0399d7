// zem list: the entries of an archive, one line each or as JSON, read
// through the inspection of its records.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "archive_access.h"
#include "commands.h"
#include "file_times.h"
#include "formatting.h"
#include "json_text.h"
#include "names.h"
#include "select.h"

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

}  // namespace zem::cli

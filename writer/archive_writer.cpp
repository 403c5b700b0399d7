// The archive writer's two builds (archive_writer.h), both placing entries
// through the one writer path, the archive builder (archive_builder.h):
// writeArchive codes entries held in memory, all at once, then writes them;
// writeArchiveStreaming reads, codes and writes them as it goes
// (stream_build.h).  Coding is entry_coding.h's, the records' layout
// archive_layout.h's and the cut into parts part_set.h's.  Nothing depends
// on the clock or on the number of jobs, so the same input always gives
// the same bytes, whichever build makes them.
#include "writer/archive_writer.h"

#include <stdexcept>
#include <tuple>

#include "writer/archive_builder.h"
#include "writer/entry_coding.h"
#include "writer/stream_build.h"

namespace zem::writer {
namespace {

WriteResult failure(std::string error) {
    WriteResult r;
    r.error = std::move(error);
    return r;
}

// Why the entries cannot make an archive at `path`, or empty.
template <typename Entries>
std::string checkEntries(const std::string& path, const Entries& entries) {
    std::string problems = checkNamesOf(
        entries.size(), [&](std::size_t i) -> const std::string& { return entries[i].name; });
    if (!problems.empty()) return "cannot build " + path + ": " + problems;
    return {};
}

// The seed of the reserved words for entries of `sizeOf(entry)` bytes.
template <typename Entries, typename SizeOf>
std::optional<std::uint64_t> seedOf(const Entries& entries, SizeOf&& sizeOf,
                                    const Options& options) {
    return reservedSeed(
        entries.size(),
        [&](std::size_t i) {
            return std::tuple<const std::string&, std::uint64_t, std::uint64_t>(
                entries[i].name, entries[i].fileTime, sizeOf(entries[i]));
        },
        options);
}

// Writes coded entries in order and commits the archive; returns the
// error, or empty.
std::string writeCoded(const std::string& path, std::span<const EntrySource> entries,
                       std::vector<CodedEntry>& coded, const Options& options,
                       WriteResult& result) {
    const StreamHooks noHooks;
    ArchiveBuilder builder(
        path, entries.size(),
        seedOf(
            entries, [](const EntrySource& e) { return e.bytes.size(); }, options),
        options, noHooks);
    if (!builder.good()) return builder.error();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& payloads = coded[i].payloads;
        const Digest content =
            options.digests ? contentDigest(entries[i].bytes, payloads,
                                            !entries[i].precoded.empty(), contentSeedOf(options))
                            : Digest{};
        builder.beginEntry({.index = i,
                            .name = entries[i].name,
                            .size = coded[i].report.size,
                            .blocks = payloads.size(),
                            .fileTime = entries[i].fileTime},
                           &content);
        for (auto& payload : payloads) {
            builder.addBlock(payload);
            std::vector<std::uint8_t>().swap(payload);  // written: its memory can go
        }
    }
    return builder.commit(result);
}

}  // namespace

WriteResult writeArchive(const std::string& path, std::span<const EntrySource> entries,
                         const Options& options) {
    if (std::string bad = checkEntries(path, entries); !bad.empty()) return failure(bad);
    for (const auto& e : entries)
        if (e.bytes.size() > std::size_t(INT32_MAX))
            return failure("entry \"" + e.name + "\" is larger than 2,147,483,647 bytes");
    try {
        std::vector<CodedEntry> coded = codeEntries(entries, options);
        WriteResult result;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (std::string bad = checkCoded(entries[i], coded[i]); !bad.empty())
                return failure(bad);
            result.entries.push_back(coded[i].report);
        }
        if (std::string bad = writeCoded(path, entries, coded, options, result); !bad.empty())
            return failure(bad);
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        return failure(std::string("cannot build ") + path + ": " + e.what());
    }
}

WriteResult writeArchiveStreaming(const std::string& path, std::span<const StreamEntry> entries,
                                  EntryInput& input, const Options& options,
                                  const StreamHooks& hooks) {
    if (std::string bad = checkEntries(path, entries); !bad.empty()) return failure(bad);
    // The temporary files go with the builder on every early return and
    // exception.
    try {
        ArchiveBuilder builder(path, entries.size(),
                               seedOf(
                                   entries, [](const StreamEntry& e) { return e.size; }, options),
                               options, hooks);
        if (!builder.good()) return failure(builder.error());
        if (hooks.created) hooks.created(builder.temporaryPath());

        WriteResult result;
        {
            StreamBuild build(builder, entries, input, options, hooks, result.entries);
            if (std::string bad = build.run(); !bad.empty()) return failure(bad);
        }  // its coding threads end here
        if (hooks.inputDone) hooks.inputDone();
        if (std::string bad = builder.commit(result); !bad.empty()) return failure(bad);
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        return failure(std::string("cannot build ") + path + ": " + e.what());
    }
}

}  // namespace zem::writer

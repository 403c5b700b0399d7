// zem pack: every regular file under a folder becomes an entry named by its
// path relative to the folder, with its modification time.
//
// The walk is sorted by name and nothing else varies between runs (the
// writer's output does not depend on its number of jobs), so the same tree
// and options give the same archive byte for byte.  Names the format cannot
// hold, and names that would collide in the archive, are all listed before
// anything is written; the writer writes through a private temporary file
// that it syncs and renames, so a failed or interrupted pack, or a crash,
// leaves the old archive or the whole new one.
//
// An archive past the format's 2 GiB limit, or past --split's SIZE, is
// written as parts (OUT, OUT.001, ...; see writeArchiveStreaming): each a
// whole archive, cut between files in name order.  A file that could not
// fit in a part alone is refused before anything is written.  A failed or
// interrupted pack leaves the earlier set of parts as it was; a crash while
// the parts take their names (the last, short step) may leave some parts
// new and others old, each whole, with OUT itself still the old one: the
// set is the new one exactly when OUT is, and packing again completes it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "commands.h"
#include "failure.h"
#include "file_times.h"
#include "folder_walk.h"
#include "formatting.h"
#include "inspect/inspect.h"
#include "interrupt.h"
#include "keys.h"
#include "names.h"
#include "output_set.h"
#include "patch.h"
#include "patterns.h"
#include "progress.h"
#include "signing.h"
#include "update.h"
#include "writer/archive_writer.h"

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

// Every name the archive cannot hold, one line each.  Clashes are found by
// sorting indices by upper-cased name, which stays small for many files.
std::vector<std::string> nameProblems(const std::vector<SourceFile>& files) {
    std::vector<std::string> problems;
    std::vector<std::pair<std::string, std::size_t>> byUpper;
    byUpper.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& f = files[i];
        if (f.name.size() > kMaxNameLength)
            problems.push_back(f.name + ": name of " + std::to_string(f.name.size()) +
                               " bytes (at most " + std::to_string(kMaxNameLength) + ")");
#ifndef _WIN32
        if (f.name.find('\\') != std::string::npos)
            problems.push_back(f.name + ": a '\\' in a file name reads back as a folder separator");
#endif
        byUpper.emplace_back(upperAscii(f.name), i);
    }
    std::sort(byUpper.begin(), byUpper.end());
    for (std::size_t i = 0; i < byUpper.size();) {
        std::size_t end = i + 1;
        while (end < byUpper.size() && byUpper[end].first == byUpper[i].first) ++end;
        if (end - i > 1) {
            std::string line = "names equal but for case:";
            for (std::size_t k = i; k < end; ++k) line += " " + files[byUpper[k].second].name;
            problems.push_back(line);
        }
        i = end;
    }
    return problems;
}

// The files behind the entries, read through C streams as the writer asks.
class FileInput : public writer::EntryInput {
public:
    explicit FileInput(const std::vector<SourceFile>& files) : files_(files) {}
    ~FileInput() override { close(); }

    bool open(std::size_t index, std::string& error) override {
        close();
        current_ = index;
#ifdef _WIN32
        file_ = _wfopen(files_[index].path.c_str(), L"rb");
#else
        file_ = std::fopen(files_[index].path.c_str(), "rb");
#endif
        if (!file_) error = files_[index].name + ": cannot open: " + systemReason();
        return file_ != nullptr;
    }
    bool read(std::uint8_t* out, std::size_t n, std::string& error) override {
        if (n == 0 || std::fread(out, 1, n, file_) == n) return true;
        error = files_[current_].name + (std::ferror(file_) ? ": cannot read: " + systemReason()
                                                            : ": shrank while being packed");
        return false;
    }
    bool finish(std::string& error) override {
        const bool atEnd = std::fgetc(file_) == EOF && !std::ferror(file_);
        close();
        if (!atEnd) error = files_[current_].name + ": grew while being packed";
        return atEnd;
    }

private:
    void close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    const std::vector<SourceFile>& files_;
    std::size_t current_ = 0;
    std::FILE* file_ = nullptr;
};

// What became of the wave files under --audio lossy, in the summary: how
// many were coded lossy and how well, how many stayed lossless under the
// SNR floor, and why the others could not be coded, counted by reason.  A
// lossless pack codes no audio: nothing to say.
void printAudioSummary(const std::vector<writer::EntryReport>& reports,
                       const PackOptions& options) {
    if (options.audio != "lossy") return;
    std::size_t coded = 0, dropped = 0, belowFloor = 0;
    double lowest = INFINITY;
    std::map<std::string, std::size_t> reasons;
    for (const writer::EntryReport& r : reports) {
        if (r.audioBlocks > 0 && !std::isnan(r.snrDb)) {
            ++coded;
            lowest = std::min(lowest, r.snrDb);
            dropped += !r.note.empty();
        } else if (r.belowSnrFloor) {
            ++belowFloor;
        } else if (!r.note.empty() && r.audioBlocks == 0) {
            ++reasons[r.note];
        }
    }
    if (!coded && !belowFloor && reasons.empty()) return;
    std::string line = "audio: " + std::to_string(coded) + " wave file(s) coded lossy";
    if (coded) line += " (lowest SNR " + snrText(lowest, options.minSnrDb) + " dB)";
    if (dropped) line += ", " + std::to_string(dropped) + " with chunks dropped";
    char floor[32];
    std::snprintf(floor, sizeof floor, "%g", options.minSnrDb);
    line += "; " + std::to_string(belowFloor) + " kept lossless below the " + floor + " dB floor";
    for (const auto& [reason, count] : reasons)
        line += "; " + std::to_string(count) + " not coded: " + reason;
    std::cout << line << std::endl;
}

// What --update copied and coded, and why OLD's entries were not all
// reusable.
// `written` is the archive's size, or nullopt when the file already there
// held the same bytes and was left as it was.
void printUpdateSummary(const UpdateSummary& s, const PackOptions& options,
                        std::optional<std::uint64_t> written) {
    for (const std::string& note : s.notes) std::cout << "update: " << note << std::endl;
    if (s.damaged)
        std::cout << "update: " << s.damaged << " entr" << (s.damaged == 1 ? "y" : "ies") << " of "
                  << options.update
                  << " damaged (stored bytes that differ from the digest record): their files "
                     "coded from source"
                  << std::endl;
    if (s.undecodable)
        std::cout << "update: " << s.undecodable << " entr" << (s.undecodable == 1 ? "y" : "ies")
                  << " of " << options.update
                  << " whose blocks do not decode to the bytes their digest record names: their "
                     "files coded from source"
                  << std::endl;
    if (s.trusted)
        std::cout << "update: " << s.trusted
                  << " file(s) taken as unchanged on their size and time alone (--trust-times)"
                  << std::endl;
    std::cout << "update: " << s.reused << " file(s) reused, " << s.coded << " coded";
    if (s.namesKnown) std::cout << " (" << s.added << " new), " << s.dropped << " dropped";
    std::cout << "; read " << humanBytes(s.hashedBytes) << " to compare, "
              << humanBytes(s.oldBytesRead) << " of " << options.update << ", "
              << humanBytes(s.codedBytes) << " to code; "
              << (written ? "wrote " + humanBytes(*written)
                          : options.output + " already held these bytes: left as it was")
              << std::endl;
}

// Refuses, by name and before anything is written, every file that could
// not fit in one part: one whose entry at its largest would take an archive
// of it alone past the part limit, or past the format's limit.  Only the
// files for which it matters are opened to tell wave files, whose coding
// can be longer than stored.
void checkSizes(const std::vector<SourceFile>& files, const writer::Options& options, bool split) {
    const std::uint64_t limit = options.partLimit ? options.partLimit : writer::kMaxArchiveSize;
    if (const std::uint64_t empty = writer::archiveSizeFor(0, 0, options); limit < empty)
        throw Failure{kExitUsage, "--split: below the " + std::to_string(empty) +
                                      " bytes of an archive without entries"};
    auto worst = [&](const SourceFile& f, bool wave) {
        return writer::archiveSizeFor(writer::worstStoredSize(f.name.size(), f.size, wave), 1,
                                      options);
    };
    std::size_t refused = 0;
    for (const SourceFile& f : files) {
        std::uint64_t largest = worst(f, false);
        if (largest <= limit && worst(f, true) > limit && isWaveFile(f)) largest = worst(f, true);
        if (largest <= limit) continue;
        ++refused;
        report(f.name + ": " + std::to_string(f.size) + " bytes, up to " + std::to_string(largest) +
               " as an archive of its own, cannot fit in " +
               (split ? "a part of " + std::to_string(limit) + " bytes (--split)"
                      : std::string("one archive (2 GiB)")));
    }
    if (refused)
        throw Failure{kExitUsage,
                      std::to_string(refused) + " file(s) too large to pack; nothing written"};
}

// The parts written, when there is more than the archive, and the stale
// parts of an earlier pack that were removed.  `split` is --split's SIZE;
// empty when the format's limit made the cut.
void printParts(const writer::WriteResult& result, const std::string& split) {
    if (result.parts.size() > 1) {
        std::cout << "split into " << result.parts.size() << " parts of at most "
                  << (split.empty() ? "2 GiB, the format's limit" : split)
                  << "; a host registers them all, in this order:";
        for (const std::string& part : result.parts) std::cout << ' ' << part;
        std::cout << std::endl;
    }
    if (!result.removed.empty()) {
        std::cout << "removed " << result.removed.size() << " part(s) of an earlier pack:";
        for (const std::string& part : result.removed) std::cout << ' ' << part;
        std::cout << std::endl;
    }
}

}  // namespace

namespace {

// What the command line says is read and written, checked before anything
// is read: the folder, the output, the program in front (--append-to) and
// the size of the parts (--split).
struct PackTargets {
    fs::path root, output, program;
    std::optional<std::uint64_t> split;
};

PackTargets checkTargets(const PackOptions& options) {
    PackTargets targets{pathFromUtf8(options.dir), pathFromUtf8(options.output),
                        pathFromUtf8(options.appendTo), std::nullopt};
    std::error_code ec;
    const fs::file_status rootStatus = fs::status(targets.root, ec);
    if (ec) throw Failure{kExitUsage, options.dir + ": " + ec.message()};
    if (!fs::is_directory(rootStatus)) throw Failure{kExitUsage, options.dir + ": not a folder"};
    if (fs::is_directory(targets.output, ec))
        throw Failure{kExitUsage, options.output + ": is a folder; give the archive's file name"};

    if (!options.appendTo.empty()) {
        if (!fs::is_regular_file(targets.program, ec) ||
            fs::equivalent(targets.program, targets.output, ec))
            throw Failure{kExitUsage,
                          options.appendTo + ": --append-to needs a file other than the output"};
        // The library finds the archive at the start of a file before one
        // at its end: an archive appended to an archive could never be read.
        if (inspect::archiveStart(targets.program))
            throw Failure{kExitUsage, options.appendTo +
                                          ": --append-to needs a program, and this is an archive"};
    }

    if (!options.split.empty()) {
        targets.split = parseByteCount(options.split);
        if (!targets.split)
            throw Failure{kExitUsage, "--split: '" + options.split +
                                          "' is not a size (bytes, or a number then K, M or G)"};
        if (*targets.split > writer::kMaxArchiveSize)
            throw Failure{kExitUsage, "--split: " + options.split +
                                          " is past the format's limit of 2,147,483,647 bytes"};
        if (!options.appendTo.empty())
            throw Failure{kExitUsage, "--append-to writes a single file: it cannot be --split"};
    }
    std::error_code updateError;
    if (!options.update.empty() && !fs::is_regular_file(pathFromUtf8(options.update), updateError))
        throw Failure{kExitUsage, options.update + ": --update needs an archive file"};
    if (options.trustTimes && options.update.empty())
        throw Failure{kExitUsage, "--trust-times goes with --update"};
    return targets;
}

// The output and, unless the output is one file (--append-to), the parts
// of an earlier pack beside it (numbered on until one is missing): they are
// replaced, so never packed, and replaced only when they are archives (an
// appended one included) or with --force.
std::vector<fs::path> outputsToReplace(const PackOptions& options) {
    std::vector<fs::path> existing;
    std::error_code ec;
    const std::size_t outputs = options.appendTo.empty() ? writer::kMaxParts : 1;
    for (std::size_t k = 0; k < outputs; ++k) {
        const std::string name = k == 0 ? options.output : writer::partPath(options.output, k);
        const fs::path path = pathFromUtf8(name);
        if (!fs::exists(path, ec)) {
            if (k == 0) continue;
            break;
        }
        if (!options.force && !inspect::archiveStart(path))
            throw Failure{kExitUsage, name + ": exists and is not an archive; --force replaces it"};
        existing.push_back(path);
    }
    return existing;
}

// The files to pack, sorted by name, as they will be stored; every name the
// format cannot hold is listed before the command fails.
FolderWalk walkSources(const PackTargets& targets, const PackOptions& options,
                       std::vector<fs::path> replaced) {
    FolderWalk walk =
        walkFolder(targets.root, {options.excludes, options.skipUnreadable, std::move(replaced)});
    const std::vector<std::string> problems = nameProblems(walk.files);
    if (!problems.empty()) {
        for (const std::string& p : problems) report(p);
        throw Failure{kExitUsage, std::to_string(problems.size()) +
                                      " name(s) cannot be packed; nothing written"};
    }
    if (options.backslash) {
        for (SourceFile& f : walk.files) std::replace(f.name.begin(), f.name.end(), '/', '\\');
    }
    return walk;
}

// --patch-of: keeps the files whose content BASE lacks and returns BASE's
// files gone from the tree, which the patch records with deleted-file
// markers so that a host reading through it stops seeing them.  A file
// under a path the walk skipped is not known to be gone.
std::vector<std::string> patchAgainstBase(const PackOptions& options, FolderWalk& walk) {
    if (options.patchOf.empty()) return {};
    std::vector<SourceFile>& files = walk.files;
    const std::size_t walked = files.size();
    PatchBase base(options.patchOf, options.keys);
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const SourceFile& f : files) names.push_back(f.name);
    std::vector<std::string> deleted = base.dropped(names);
    std::erase_if(deleted, [&](const std::string& name) { return walk.unknown(name); });
    std::erase_if(files,
                  [&](const SourceFile& f) { return !base.differs(f.name, f.path, f.size); });
    if (!options.quiet) {
        std::cout << "patch: " << files.size() << " of " << walked << " file(s) differ from "
                  << options.patchOf << std::endl;
        if (!deleted.empty())
            std::cout << "patch: " << deleted.size() << " file(s) of " << options.patchOf
                      << " are gone from " << options.dir << ", recorded as deleted:" << std::endl;
        for (const std::string& name : deleted) std::cout << "  " << printable(name) << '\n';
    }
    return deleted;
}

// The entries in the order they are written: the files, then the markers,
// which no file is read for.
std::vector<writer::StreamEntry> entriesOf(const std::vector<SourceFile>& files,
                                           const std::vector<std::string>& deleted) {
    std::vector<writer::StreamEntry> entries(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        entries[i].name = files[i].name;
        entries[i].size = files[i].size;
        entries[i].fileTime = files[i].fileTime;
    }
    for (const std::string& name : deleted) {
        writer::StreamEntry marker;
        marker.name = name;
        marker.deleted = true;
        entries.push_back(marker);
    }
    return entries;
}

// --seed: decimal, or hexadecimal after 0x.
std::uint64_t parseSeed(const std::string& given) {
    std::string_view text = given;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t seed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw Failure{kExitUsage, "--seed: '" + given + "' is not a 64-bit number"};
    return seed;
}

// How the writer codes: keys, compression, audio, jobs, seed and the size
// of the parts (without --split, parts only past the format's limit, which
// --append-to cannot have: its output is one file).
writer::Options writerOptions(const PackOptions& options, std::optional<std::uint64_t> split) {
    writer::Options w;
    w.keys.word0 = options.keys.word0;
    w.keys.word1 = options.keys.word1;
    w.keys.mask0 = options.keys.m0;
    w.keys.mask1 = options.keys.m1;
    w.encipher = options.encipher;
    w.compression = options.store  ? writer::Compression::Store
                    : options.best ? writer::Compression::Best
                                   : writer::Compression::Fast;
    w.audio = options.audio == "lossy" ? writer::AudioMode::Lossy : writer::AudioMode::Lossless;
    w.minSnrDb = options.minSnrDb;
    w.jobs = options.jobs;
    if (!options.seed.empty()) w.seed = parseSeed(options.seed);
    w.partLimit = split ? *split : options.appendTo.empty() ? writer::kMaxArchiveSize : 0;
    return w;
}

// --update: OLD opened and every file it may hold hashed and matched, so
// that the writer copies those entries' blocks.  Nothing without --update.
std::unique_ptr<UpdateInput> planUpdate(const PackOptions& options,
                                        const writer::Options& writeOptions,
                                        const std::vector<SourceFile>& files, FileInput& fileInput,
                                        std::uint64_t total) {
    if (options.update.empty()) return nullptr;
    KeyOptions oldKeys = options.keys;
    if (!options.oldKeys.keys.empty() || !options.oldKeys.keyFile.empty()) {
        oldKeys.keys = options.oldKeys.keys;
        oldKeys.keyFile = options.oldKeys.keyFile;
        oldKeys.resolve();
    }
    auto update = std::make_unique<UpdateInput>(options.update, oldKeys, writeOptions, fileInput);
    Progress hashing(options.progress, "comparing", total);
    update->plan(files, options.trustTimes, [&](std::uint64_t bytes) {
        hashing.add(bytes);
        checkInterrupt();
    });
    hashing.finish();
    return update;
}

// Writes the archive (or its parts) from the files, or through `update`
// when there is one, by way of the writer's temporary files, which go if
// the command is interrupted; throws Failure when it fails.
writer::WriteResult writeArchive(const PackOptions& options,
                                 const std::vector<writer::StreamEntry>& entries, FileInput& files,
                                 UpdateInput* update, const writer::Options& writeOptions,
                                 std::uint64_t total) {
    std::map<std::string, InterruptCleanup> cleanups;
    // Copied entries count as coded as they are written.
    Progress progress(options.progress, "packing", total);
    writer::StreamHooks hooks;
    if (update) hooks.inputDone = [&] { update->close(); };
    hooks.coded = [&](std::uint64_t bytes) { progress.add(bytes); };
    hooks.poll = checkInterrupt;
    // From before the temporary file exists until it is registered.
    HeldInterrupts held;
    hooks.created = [&](const std::string& name) {
        cleanups.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(-1, name));
        held.release();
    };
    hooks.settled = [&](const std::string& name) { cleanups.erase(name); };
    // The parts take their final names in a row that an interruption should
    // not break: it waits until they are all in place.
    std::optional<HeldInterrupts> renaming;
    hooks.committing = [&] { renaming.emplace(); };
    writer::WriteResult result = writer::writeArchiveStreaming(
        options.output, entries, update ? static_cast<writer::EntryInput&>(*update) : files,
        writeOptions, hooks);
    held.release();
    progress.finish();
    cleanups.clear();
    renaming.reset();
    if (!result.ok) throw Failure{kExitUsage, result.error};
    return result;
}

// One line per entry, with -v.
void printEntries(const writer::WriteResult& result) {
    for (const writer::EntryReport& r : result.entries) {
        std::cout << printable(r.name) << ": " << r.size << " -> " << r.storedSize << " bytes, "
                  << r.blocks << " block(s)";
        if (!std::isnan(r.snrDb)) std::cout << ", lossy audio " << snrText(r.snrDb, 0) << " dB";
        if (!r.note.empty()) std::cout << " (" << r.note << ")";
        std::cout << '\n';
    }
}

// What was packed, where and how fast; then the parts, the skipped paths,
// the audio and the update.
struct Packed {
    const writer::WriteResult& result;
    const FolderWalk& walk;
    std::uint64_t total;
    const writer::Signer* signer;
    const UpdateInput* update;
    std::chrono::steady_clock::time_point started;
    const HeldOutput& heldOutput;
};

void printSummary(const PackOptions& options, const Packed& packed) {
    const writer::WriteResult& result = packed.result;
    const std::uint64_t archiveSize = packed.heldOutput.sizeOf(result.parts);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - packed.started).count();
    char line[256];
    std::snprintf(
        line, sizeof line, "packed %zu file(s), %s into %s (%.1f%% of the input) in %.2f s",
        packed.walk.files.size(), humanBytes(packed.total).c_str(), humanBytes(archiveSize).c_str(),
        packed.total ? 100.0 * double(archiveSize) / double(packed.total) : 100.0, seconds);
    std::cout << line << std::endl;
    if (packed.signer)
        std::cout << "signed with public key " << fingerprint(packed.signer->publicKey)
                  << std::endl;
    if (const std::string skipped = skippedSummary(packed.walk); !skipped.empty())
        std::cout << skipped << std::endl;
    printParts(result, options.split);
    printAudioSummary(result.entries, options);
    if (packed.update)
        printUpdateSummary(packed.update->summary(), options,
                           result.unchanged ? std::nullopt : std::optional(archiveSize));
}

}  // namespace

int runPack(const PackOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const PackTargets targets = checkTargets(options);
    FolderWalk walk = walkSources(targets, options, outputsToReplace(options));
    const std::vector<std::string> deleted = patchAgainstBase(options, walk);
    std::uint64_t total = 0;
    for (const SourceFile& f : walk.files) total += f.size;

    writer::Options writeOptions = writerOptions(options, targets.split);
    writer::Signer signer;
    if (!options.sign.empty()) {
        signer = loadSigner(options.sign);
        writeOptions.signer = &signer;
    }
    checkSizes(walk.files, writeOptions, targets.split.has_value());

    // From here to the end, the output and its parts are this run's alone.
    const HeldOutput heldOutput(options.output, options.wait);
    FileInput fileInput(walk.files);
    const std::unique_ptr<UpdateInput> update =
        planUpdate(options, writeOptions, walk.files, fileInput, total);
    const writer::WriteResult result = writeArchive(options, entriesOf(walk.files, deleted),
                                                    fileInput, update.get(), writeOptions, total);
    if (!options.appendTo.empty()) prependProgram(targets.program, targets.output);

    if (options.verbose) printEntries(result);
    if (!options.quiet)
        printSummary(options,
                     {result, walk, total, writeOptions.signer, update.get(), started, heldOutput});
    return kExitOk;
}

}  // namespace zem::cli

// zem pack: every regular file under a folder becomes an entry named by its
// path relative to the folder, with its modification time.
//
// The walk is sorted by name and nothing else varies between runs (the
// writer's output does not depend on its number of jobs), so the same tree
// and options give the same archive byte for byte.  Names the format cannot
// hold, and names that would collide in the archive, are all listed before
// anything is written; the writer writes through a temporary file, so a
// failed pack leaves no partial archive.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>

#include "commands.h"
#include "signing.h"
#include "writer/archive_writer.h"

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

struct SourceFile {
    fs::path path;
    std::string name;  // as stored
    std::uint64_t size = 0;
};

// The regular files under `root`, sorted by name; symbolic links to files
// are followed, links to folders are not.  `skip` are files never packed
// (the archive being written and its temporary file).
std::vector<SourceFile> walk(const fs::path& root, const PackOptions& options,
                             const std::vector<fs::path>& skip) {
    std::vector<SourceFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) throw Failure{kExitUsage, utf8FromPath(root) + ": " + ec.message()};
    for (; it != end; it.increment(ec)) {
        if (ec) throw Failure{kExitUsage, utf8FromPath(it->path()) + ": " + ec.message()};
        const fs::path& path = it->path();
        const std::string relative = utf8FromPath(path.lexically_relative(root));
        if (excluded(relative, options.excludes)) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        bool skipped = false;
        for (const fs::path& s : skip) skipped = skipped || fs::equivalent(path, s, ec);
        if (skipped) continue;
        SourceFile file;
        file.path = path;
        file.name = relative;
        file.size = it->file_size(ec);
        if (ec) throw Failure{kExitUsage, relative + ": " + ec.message()};
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    return files;
}

// Every name the archive cannot hold, one line each.
std::vector<std::string> nameProblems(const std::vector<SourceFile>& files) {
    std::vector<std::string> problems;
    std::map<std::string, std::vector<std::string>> byUpper;
    for (const SourceFile& f : files) {
        if (f.name.size() > kMaxNameLength)
            problems.push_back(f.name + ": name of " + std::to_string(f.name.size()) +
                               " bytes (at most " + std::to_string(kMaxNameLength) + ")");
#ifndef _WIN32
        if (f.name.find('\\') != std::string::npos)
            problems.push_back(f.name + ": a '\\' in a file name reads back as a folder separator");
#endif
        std::string upper = f.name;
        for (char& c : upper) c = char(upperAscii(std::uint8_t(c)));
        byUpper[upper].push_back(f.name);
    }
    for (const auto& [upper, names] : byUpper) {
        if (names.size() < 2) continue;
        std::string line = "names equal but for case:";
        for (const std::string& n : names) line += " " + n;
        problems.push_back(line);
    }
    return problems;
}

std::vector<std::uint8_t> readWhole(const fs::path& path, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size)) ||
        in.peek() != std::char_traits<char>::eof())
        throw Failure{kExitUsage, utf8FromPath(path) + ": cannot be read (or changed size)"};
    return bytes;
}

}  // namespace

int runPack(const PackOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const fs::path root = pathFromUtf8(options.dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw Failure{kExitUsage, options.dir + ": not a folder"};
    const fs::path output = pathFromUtf8(options.output);
    if (fs::is_directory(output, ec))
        throw Failure{kExitUsage, options.output + ": is a folder; give the archive's file name"};

    std::vector<fs::path> skip;
    if (fs::exists(output, ec)) skip.push_back(output);
    fs::path temporary = output;
    temporary += ".tmp";
    if (fs::exists(temporary, ec)) skip.push_back(temporary);

    std::vector<SourceFile> files = walk(root, options, skip);
    const std::vector<std::string> problems = nameProblems(files);
    if (!problems.empty()) {
        for (const std::string& p : problems) report(p);
        throw Failure{kExitUsage, std::to_string(problems.size()) +
                                      " name(s) cannot be packed; nothing written"};
    }

    if (options.backslash) {
        for (SourceFile& f : files) std::replace(f.name.begin(), f.name.end(), '/', '\\');
    }

    std::uint64_t total = 0;
    for (const SourceFile& f : files) {
        if (f.size > 0x7FFFFFFF)
            throw Failure{kExitUsage, f.name + ": larger than an archive can hold (2 GiB)"};
        total += f.size;
    }

    std::vector<writer::EntrySource> sources;
    sources.reserve(files.size());
    {
        Progress progress(options.progress, "reading", total);
        for (const SourceFile& f : files) {
            writer::EntrySource source;
            source.name = f.name;
            source.bytes = readWhole(f.path, f.size);
            if (!readFileTime(f.path, source.fileTime))
                throw Failure{kExitUsage, f.name + ": cannot read its modification time"};
            sources.push_back(std::move(source));
            progress.add(f.size);
        }
    }

    writer::Options writeOptions;
    writeOptions.keys.word0 = options.keys.word0;
    writeOptions.keys.word1 = options.keys.word1;
    writeOptions.keys.mask0 = options.keys.m0;
    writeOptions.keys.mask1 = options.keys.m1;
    writeOptions.encipher = options.encipher;
    writeOptions.compression = options.store  ? writer::Compression::Store
                               : options.best ? writer::Compression::Best
                                              : writer::Compression::Fast;
    writeOptions.audio =
        options.audio == "lossy" ? writer::AudioMode::Lossy : writer::AudioMode::Lossless;
    writeOptions.jobs = options.jobs;
    if (!options.seed.empty()) {
        std::string_view text = options.seed;
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        std::uint64_t seed = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed, base);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            throw Failure{kExitUsage, "--seed: '" + options.seed + "' is not a 64-bit number"};
        writeOptions.seed = seed;
    }
    writer::Signer signer;
    if (!options.sign.empty()) {
        signer = loadSigner(options.sign);
        writeOptions.signer = &signer;
    }

    // The writer codes the whole archive in one call: its bar moves once,
    // when it is done, and shows the time it took.
    Progress coding(options.progress, "coding ", total);
    const writer::WriteResult result = writer::writeArchive(options.output, sources, writeOptions);
    coding.add(total);
    coding.finish();
    if (!result.ok) throw Failure{kExitUsage, options.output + ": " + result.error};

    if (options.verbose) {
        for (const writer::EntryReport& r : result.entries) {
            std::cout << printable(r.name) << ": " << r.size << " -> " << r.storedSize << " bytes, "
                      << r.blocks << " block(s)";
            if (!std::isnan(r.snrDb)) std::cout << ", lossy audio " << r.snrDb << " dB";
            if (!r.note.empty()) std::cout << " (" << r.note << ")";
            std::cout << '\n';
        }
    }
    if (!options.quiet) {
        const std::uint64_t archiveSize = fs::file_size(output, ec);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char line[256];
        std::snprintf(line, sizeof line,
                      "packed %zu file(s), %s into %s (%.1f%% of the input) in %.2f s",
                      files.size(), humanBytes(total).c_str(), humanBytes(archiveSize).c_str(),
                      total ? 100.0 * double(archiveSize) / double(total) : 100.0, seconds);
        std::cout << line << std::endl;
        if (writeOptions.signer)
            std::cout << "signed with public key " << fingerprint(signer.publicKey) << std::endl;
    }
    return kExitOk;
}

}  // namespace zem::cli

// The streaming archive writer against the one that codes from memory: the
// same entries give the same bytes and reports whatever the options and
// jobs, and a file that changes size while it is read stops the build
// without leaving an archive behind.
#ifdef ZEM_HAVE_WRITER

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "support/temp_dir.h"
#include "writer/archive_writer.h"

namespace zem::test {
namespace {

namespace fs = std::filesystem;

// Entries served from memory; `cut` bytes go missing from entry `short`.
class MemoryInput : public writer::EntryInput {
public:
    // Keeps a reference, not a copy: the vector passed in must outlive this object and must not
    // change while entries are being read.
    explicit MemoryInput(const std::vector<writer::EntrySource>& sources) : sources_(sources) {}
    // SIZE_MAX matches no entry index, so by default nothing is cut; a test sets a real index to
    // have that entry run short.
    std::size_t shortEntry = SIZE_MAX;

    // Selects the entry that the following reads serve and rewinds to its first byte. It succeeds
    // for the short entry too, so a shrunken file shows only once its bytes are read.
    bool open(std::size_t index, std::string&) override {
        index_ = index;
        at_ = 0;
        return true;
    }
    // Hands over exactly `n` bytes from the current position or fails as a whole. A refused read
    // copies nothing and leaves the position where it was.
    bool read(std::uint8_t* out, std::size_t n, std::string& error) override {
        std::size_t have = sources_[index_].bytes.size() - at_;
        // The missing bytes come off the end: an entry of 100000 bytes serves 99900, and the read
        // that would pass that point fails. The test for more than 100 keeps the unsigned
        // subtraction from wrapping to a huge count near the end.
        if (index_ == shortEntry) have = have > 100 ? have - 100 : 0;
        if (n > have) {
            error = sources_[index_].name + ": shrank";
            return false;
        }
        // An empty entry's vector may return a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (n > 0) std::memcpy(out, sources_[index_].bytes.data() + at_, n);
        at_ += n;
        return true;
    }
    bool finish(std::string&) override { return true; }

private:
    const std::vector<writer::EntrySource>& sources_;
    std::size_t index_ = 0, at_ = 0;
};

// Builds a mono 16-bit PCM wave file at 22050 Hz holding a sine tone. With `withList` a 12-byte
// LIST chunk stands between the format and the samples, so these start at byte 56 rather than 44.
std::vector<std::uint8_t> wave16(std::uint32_t frames, bool withList) {
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The peak of 12000 fits a signed 16-bit sample; going on to unsigned makes the split into
        // low and high byte plain, so -1 becomes FF FF.
        const auto s = std::uint16_t(std::int16_t(12000 * std::sin(i * 0.05)));
        data.push_back(std::uint8_t(s));
        data.push_back(std::uint8_t(s >> 8));
    }
    // Appends the low `n` bytes of `v`, least significant first, as RIFF fields are stored.
    auto le = [](std::vector<std::uint8_t>& b, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    std::vector<std::uint8_t> chunk;
    if (withList) chunk = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
    std::vector<std::uint8_t> f = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. For 30000 frames without a list that is 36 + 60000 = 60036.
    le(f, std::uint32_t(36 + chunk.size() + data.size()), 4);
    for (char c : std::string("WAVEfmt ")) f.push_back(std::uint8_t(c));
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, 1, 2);
    le(f, 22050, 4);
    // Bytes per second: 22050 frames of 2 bytes each.
    le(f, 44100, 4);
    le(f, 2, 2);
    le(f, 16, 2);
    f.insert(f.end(), chunk.begin(), chunk.end());
    for (char c : std::string("data")) f.push_back(std::uint8_t(c));
    le(f, std::uint32_t(data.size()), 4);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

std::vector<writer::EntrySource> sampleEntries() {
    std::vector<writer::EntrySource> entries;
    entries.push_back({"empty", {}, 1, {}});
    entries.push_back({"text/a.txt", patternBytes(100000, 1), 2, {}});
    entries.push_back({"noise.bin", patternBytes(70000, 7), 3, {}});
    entries.push_back({"sound/tone.wav", wave16(30000, false), 4, {}});
    entries.push_back({"sound/listed.wav", wave16(20000, true), 5, {}});
    // RIFF but no wave: block coded, with no word of the audio coder.
    std::vector<std::uint8_t> riff = {'R', 'I', 'F', 'F', 0, 1, 0, 0, 'A', 'V', 'I', ' '};
    riff.resize(300, 7);
    entries.push_back({"movie.avi", riff, 5, {}});
    // Many small entries of differing length, from 100 bytes up to 100 + 39 * 37 = 1543.
    for (int i = 0; i < 40; ++i)
        entries.push_back({"many/f" + std::to_string(i), patternBytes(100 + i * 37, i), 6, {}});
    return entries;
}

// What a report says, as one comparable value.
auto reportFields(const writer::EntryReport& r) {
    // NaN never equals itself, so a report without a ratio would differ even from its twin; -1.0
    // stands in for it to make the tuples comparable.
    return std::make_tuple(r.name, r.size, r.storedSize, r.blocks, r.storedBlocks, r.lzBlocks,
                           r.audioBlocks, r.enciphered, std::isnan(r.snrDb) ? -1.0 : r.snrDb,
                           r.note, r.belowSnrFloor);
}

struct StreamCase {
    const char* name;
    writer::Compression compression;
    writer::AudioMode audio;
    bool encipher;
    unsigned jobs;
};

TEST(ArchiveStreamThreaded, SameBytesAsWritingFromMemory) {
    const StreamCase cases[] = {
        {"fast, 1 job", writer::Compression::Fast, writer::AudioMode::Lossless, false, 1},
        {"fast, 3 jobs", writer::Compression::Fast, writer::AudioMode::Lossless, false, 3},
        {"store", writer::Compression::Store, writer::AudioMode::Lossless, false, 2},
        {"enciphered best", writer::Compression::Best, writer::AudioMode::Lossless, true, 2},
        {"lossy audio", writer::Compression::Fast, writer::AudioMode::Lossy, false, 2},
    };
    TempDir dir;
    const auto entries = sampleEntries();
    std::vector<writer::StreamEntry> stream;
    // The streaming writer is told only name, size and time up front; the bytes reach it through
    // the input, in the same entry order.
    for (const auto& e : entries) stream.push_back({e.name, e.bytes.size(), e.fileTime});
    for (const StreamCase& c : cases) {
        writer::Options options;
        options.compression = c.compression;
        options.audio = c.audio;
        options.encipher = c.encipher;
        options.keys.word0 = 0x1234;
        options.jobs = c.jobs;
        const std::string memory = (dir.path() / "memory.zem").string();
        const std::string streamed = (dir.path() / "streamed.zem").string();
        const writer::WriteResult fromMemory = writer::writeArchive(memory, entries, options);
        ASSERT_TRUE(fromMemory.ok) << c.name << ": " << fromMemory.error;
        MemoryInput input(entries);
        std::uint64_t coded = 0;
        writer::StreamHooks hooks;
        // The hook is handed increments, not a running total, so they are summed here and compared
        // with the input size below.
        hooks.coded = [&](std::uint64_t n) { coded += n; };
        const writer::WriteResult result =
            writer::writeArchiveStreaming(streamed, stream, input, options, hooks);
        ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
        EXPECT_EQ(readFile(streamed), readFile(memory)) << c.name;
        // Both counts must match before the loop below indexes the two reports by entry.
        ASSERT_EQ(result.entries.size(), entries.size());
        ASSERT_EQ(fromMemory.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(reportFields(result.entries[i]), reportFields(fromMemory.entries[i]))
                << c.name << ": " << entries[i].name;
        std::uint64_t total = 0;
        for (const auto& e : entries) total += e.bytes.size();
        EXPECT_EQ(coded, total) << c.name << ": the progress counts every byte once";
    }
}

TEST(ArchiveStreamThreaded, AFileThatShrinksStopsTheBuild) {
    TempDir dir;
    const auto entries = sampleEntries();
    std::vector<writer::StreamEntry> stream;
    for (const auto& e : entries) stream.push_back({e.name, e.bytes.size(), e.fileTime});
    MemoryInput input(entries);
    // Entry 1 is text/a.txt. Its declared size in `stream` stays the full one, so the input comes
    // up 100 bytes short of what the writer was promised.
    input.shortEntry = 1;
    writer::Options options;
    options.jobs = 2;
    const std::string path = (dir.path() / "a.zem").string();
    const writer::WriteResult result = writer::writeArchiveStreaming(path, stream, input, options);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("text/a.txt: shrank"), std::string::npos) << result.error;
    // The folder was empty before the build, so an empty listing rules out both a partial archive
    // and a leftover temporary file.
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zem::test

#endif

// Writes the starting corpus of fuzz_archive: small archives in every block
// form, built by the archive writer with the masks as key words, so that
// their records are plain.  Usage: make_archive_seeds DIR
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "writer/archive_writer.h"
#include "zem_config.h"

using zem::writer::Compression;

namespace {

// Repeats a 44-byte line until at least n bytes are there, then cuts to exactly n: text(100)
// appends three copies, 132 bytes, and keeps 100. An n of 0 gives an empty vector.
std::vector<std::uint8_t> text(std::size_t n) {
    std::string line = "the quick brown fox jumps over the lazy dog\n";
    std::vector<std::uint8_t> out;
    while (out.size() < n) out.insert(out.end(), line.begin(), line.end());
    out.resize(n);
    return out;
}

// Builds a PCM wave file in memory: a 44-byte header, then a sine tone. Only 8 and 16 bits are
// consistent, since the sample loop writes one byte for every width but 16.
std::vector<std::uint8_t> wave(std::size_t frames, int channels, int bits) {
    std::vector<std::uint8_t> w;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto put16 = [&](std::uint32_t v) {
        w.push_back(std::uint8_t(v));
        w.push_back(std::uint8_t(v >> 8));
    };
    std::uint32_t align = std::uint32_t(channels * bits / 8), bytes = std::uint32_t(frames) * align;
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte chunk header: 4 for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36. For wave(20000, 2, 16), align is 4 and bytes 80000, so 80036 is
    // stored.
    put32(36 + bytes);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(1);
    put16(std::uint32_t(channels));
    put32(8000);
    put32(8000 * align);
    put16(align);
    put16(std::uint32_t(bits));
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    put32(bytes);
    // Counts samples, not frames, so with two channels successive points of one sine alternate
    // between left and right.
    for (std::size_t i = 0; i < frames * std::size_t(channels); ++i) {
        double s = std::sin(double(i) * 0.05);
        // 16-bit samples are signed, 8-bit ones unsigned around 128, here about 28 to 228.
        if (bits == 16)
            put16(std::uint32_t(std::int32_t(s * 12000)) & 0xFFFF);
        else
            w.push_back(std::uint8_t(128 + s * 100));
    }
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string dir = argv[1];
    // Sizes above 32,768 give entries of several blocks: 70000 bytes make two full ones and a last
    // one of 4464.
    struct Seed {
        const char* name;
        Compression compression;
        zem::writer::AudioMode audio;
        std::vector<zem::writer::EntrySource> entries;
    } seeds[] = {
        {"stored",
         Compression::Store,
         zem::writer::AudioMode::Lossless,
         {{"a", text(100), 0, {}}, {"A.TXT", text(40000), 0, {}}}},
        {"lz",
         Compression::Fast,
         zem::writer::AudioMode::Lossless,
         {{"a", text(70000), 0, {}}, {"dir/file.bin", text(5), 0, {}}}},
        {"audio",
         Compression::Fast,
         zem::writer::AudioMode::Lossy,
         {{"a", wave(20000, 2, 16), 0, {}}, {"A.TXT", wave(3000, 1, 8), 0, {}}}},
    };
    for (const Seed& seed : seeds) {
        zem::writer::Options options;
        options.keys.word0 = ZEM_KEY_MASK0;
        options.keys.word1 = ZEM_KEY_MASK1;
        options.compression = seed.compression;
        options.audio = seed.audio;
        auto result = zem::writer::writeArchive(dir + "/" + seed.name, seed.entries, options);
        // The first failure ends the run with 1; seeds written before it stay on disk.
        if (!result.ok) {
            std::fprintf(stderr, "%s: %s\n", seed.name, result.error.c_str());
            return 1;
        }
    }
    return 0;
}

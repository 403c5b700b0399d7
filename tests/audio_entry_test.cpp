// Audio entries end to end: wave files packed by the archive writer (lossy
// and lossless, payloads enciphered or not) read back through zemOpen,
// zemRead and zemSeek as complete wave files, from the start and from
// positions in later blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/audio_decode.h"
#include "codec/lz_decode.h"
#include "support/archive_fixture.h"
#include "support/temp_dir.h"
#include "writer/archive_writer.h"
#include "writer/audio_encode.h"
#include "zem.h"

namespace zem {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `bytes` bytes of v, lowest first, and drops the rest. That lets a negative 24-bit
// sample passed as a 32-bit value keep its two's complement form in three bytes.
void putLe(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes makeWave(std::uint32_t channels, std::uint32_t bits, std::size_t frames) {
    const std::uint32_t align = channels * bits / 8;
    Bytes f(44 + frames * align);
    // Copies 16 characters without a terminator. The xxxx holds the place of the RIFF size, which
    // the next line fills with the file size less the 8 bytes up to and including that field.
    std::memcpy(&f[0], "RIFFxxxxWAVEfmt ", 16);
    putLe(&f[4], static_cast<std::uint32_t>(f.size() - 8), 4);
    putLe(&f[16], 16, 4);
    putLe(&f[20], 1, 2);
    putLe(&f[22], channels, 2);
    putLe(&f[24], 22050, 4);
    putLe(&f[28], 22050 * align, 4);
    putLe(&f[32], align, 2);
    putLe(&f[34], bits, 2);
    std::memcpy(&f[36], "data", 4);
    putLe(&f[40], static_cast<std::uint32_t>(frames * align), 4);
    // A chord, with the channels out of phase, scaled to the sample width.
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Each further channel runs 13 samples ahead, so mixing up channels changes the bytes.
            const double t = double(i) + 13.0 * c;
            const double v = 0.45 * std::sin(t / 17.0) + 0.3 * std::sin(t / 5.3);
            // |v| stays within 0.75, so the scaled value cannot overflow its width: at 16 bits the
            // bound is 0.75 * 32768 = 24576.
            const auto scaled = static_cast<std::int32_t>(v * double(1u << (bits - 1)));
            // 8-bit wave samples are unsigned around 128, so -96 to 96 becomes 32 to 224; wider
            // ones are signed.
            const std::uint32_t sample =
                bits == 8 ? static_cast<std::uint32_t>(scaled + 128) : std::uint32_t(scaled);
            putLe(&f[44 + i * align + c * (bits / 8)], sample, int(bits / 8));
        }
    return f;
}

// What an audio coding of `file` decodes to, block by block.
Bytes decodedCoding(const Bytes& file) {
    // Runs the coder and block decoder directly, without an archive, so the archive's reading path
    // is compared with a result it had no part in. A block that fails to decode gives an empty
    // result, which the caller's size check catches.
    const writer::AudioCoding coding =
        writer::codeWaveFile(file, writer::AudioMode::Lossy, writer::LzLevel::Fast);
    Bytes whole, block(32768);
    for (const Bytes& p : coding.payloads) {
        const Decoded n = decodeAudioBlock(p.data(), static_cast<std::uint32_t>(p.size()),
                                           block.data(), 32768, file.data());
        EXPECT_TRUE(n);
        if (!n) return {};
        // The last block may decode to less than 32768 bytes, so just the decoded part of the
        // buffer is appended.
        whole.insert(whole.end(), block.begin(), block.begin() + *n);
    }
    return whole;
}

struct Packed {
    const char* name;
    Bytes file;
    Bytes expected;  // what reading the entry must give
};

TEST(AudioEntry, WaveFilesReadBackWholeAndFromAnyBlock) {
    const Bytes stereo = makeWave(2, 16, 31000);  // 124,044 bytes: 4 blocks
    // 70,044 bytes make 3 blocks, and the 24-bit file below, at 44 + 9000 * 6 = 54,044 bytes,
    // makes 2.
    const Bytes eight = makeWave(1, 8, 70000);
    const Bytes wide = makeWave(2, 24, 9000);
    for (writer::AudioMode mode : {writer::AudioMode::Lossless, writer::AudioMode::Lossy}) {
        for (bool encipher : {false, true}) {
            SCOPED_TRACE(std::string(mode == writer::AudioMode::Lossy ? "lossy" : "lossless") +
                         (encipher ? ", enciphered" : ", plain"));
            const bool lossy = mode == writer::AudioMode::Lossy;
            // Lossy coding alters 16-bit samples alone, so the 8-bit and 24-bit files must come
            // back byte for byte in both modes.
            std::vector<Packed> packed = {
                {"sound/stereo.wav", stereo, lossy ? decodedCoding(stereo) : stereo},
                {"sound/eight.wav", eight, eight},
                {"sound/wide.wav", wide, wide},
            };
            // Stops here if decodedCoding gave up and returned nothing; lossy coding must also
            // keep the file's length.
            ASSERT_EQ(packed[0].expected.size(), stereo.size());

            test::TempDir dir;
            std::vector<writer::EntrySource> entries;
            for (const Packed& p : packed) {
                writer::EntrySource e;
                e.name = p.name;
                e.bytes = p.file;
                entries.push_back(std::move(e));
            }
            writer::Options options;
            options.keys.word0 = test::kWord0;
            options.keys.word1 = test::kWord1;
            options.encipher = encipher;
            options.audio = mode;
            const std::string path = dir.file("audio.kvr");
            const writer::WriteResult result = writer::writeArchive(path, entries, options);
            ASSERT_TRUE(result.ok) << result.error;
            for (const writer::EntryReport& r : result.entries) {
                const bool sixteen = r.name == "sound/stereo.wav";
                // In lossless mode the 16-bit file gets no audio blocks and its report carries a
                // note saying something about it; in the other cases all blocks are audio coded.
                EXPECT_EQ(r.audioBlocks, sixteen && !lossy ? 0u : r.blocks) << r.name;
                if (sixteen && lossy) {
                    EXPECT_GT(r.snrDb, 40.0);
                }
                if (sixteen && !lossy) {
                    EXPECT_FALSE(r.note.empty());
                }
            }

            test::KeyedArchive archive(path);
            for (const Packed& p : packed) {
                SCOPED_TRACE(p.name);
                const std::int32_t h = zemOpen(p.name, true);
                ASSERT_GE(h, 0);
                const auto size = static_cast<std::int32_t>(p.expected.size());
                Bytes got(p.expected.size());
                ASSERT_EQ(zemRead(h, got.data(), static_cast<std::uint32_t>(got.size())), size);
                EXPECT_TRUE(got == p.expected);
                // Seeks into later blocks, backwards and forwards, and reads
                // that cross block boundaries.
                for (std::int32_t at : {size - 5000, 70000, 40, 32760, 98300, 3, size - 1}) {
                    // The fixed offsets suit the longest file: 98300 lies 4 bytes before its
                    // fourth block and is past the end of the other two. 32760 lies 8 bytes before
                    // the second block, and 3 and 40 fall inside the header.
                    if (at < 0 || at >= size) continue;
                    ASSERT_EQ(zemSeek(h, at, 0), at);
                    // Cut at the end of the file, so size - 1 reads a single byte and the count
                    // returned must match exactly.
                    Bytes piece(std::min<std::size_t>(9000, p.expected.size() - at));
                    ASSERT_EQ(zemRead(h, piece.data(), static_cast<std::uint32_t>(piece.size())),
                              static_cast<std::int32_t>(piece.size()))
                        << at;
                    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), p.expected.begin() + at))
                        << at;
                }
                EXPECT_TRUE(zemClose(h));
            }
        }
    }
}

}  // namespace
}  // namespace zem

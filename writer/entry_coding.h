// Entry coding: how an entry's bytes become block payloads (LZ or stored,
// block by block, or the audio coder's for a wave file), what an entry's
// report says about them, the checks made on what the coders produced, and
// the content digest of a coded entry.  Nothing here knows where an entry
// lands in the archive (archive_layout.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "writer/archive_writer.h"

namespace zem::writer {

// Blocks of an entry of `size` decoded bytes: one at least, for an empty one.
std::size_t blocksFor(std::size_t size);

// One block of ordinary data: LZ when that is smaller, else stored.
std::vector<std::uint8_t> codeBlock(std::span<const std::uint8_t> block, Compression compression);

// Every block of `bytes`, coded by up to `jobs` threads (1: this one).
std::vector<std::vector<std::uint8_t>> codeBlocks(std::span<const std::uint8_t> bytes,
                                                  Compression compression, unsigned jobs);

// What the audio coder decided for one entry, the SNR floor applied;
// `coded` false sends the entry to the block coder.
AudioCoding tryAudio(std::span<const std::uint8_t> bytes, const Options& options);

// Takes the audio coder's result for an entry, or records in its report why
// not (for a RIFF file only) and returns false.
bool useAudio(CodedEntry& coded, AudioCoding& audio, std::span<const std::uint8_t> bytes,
              const Options& options);

// Counts one written block in a report: its form and its stored bytes.
void countBlock(EntryReport& report, std::span<const std::uint8_t> payload);

// Fills the report of an entry whose payloads are all known.
void finishReport(CodedEntry& coded, std::span<const std::uint8_t> bytes, const Options& options);

// Codes every entry of a whole-archive build (pre-coded ones keep their
// payloads) and fills their reports; the output does not depend on `jobs`.
std::vector<CodedEntry> codeEntries(std::span<const EntrySource> entries, const Options& options);

// Whether a payload of a coder or an older archive fits a block: not empty
// and at most kMaxStoredPayload bytes.
bool payloadSizeValid(std::span<const std::uint8_t> payload);

// Checks a coded entry against the format's limits, so that a faulty coder
// gives an error instead of an archive the library refuses; returns the
// error, or empty.  Pre-coded payloads need only fit a BlockHeader.
std::string checkCoded(const EntrySource& source, const CodedEntry& coded);

// The seed of the content digests under the options' key words.
std::uint64_t contentSeedOf(const Options& options);

// The content digest of an entry: of what readers will decode from it.
// Those are its input bytes unless the audio coder shaped them (lossy
// coding, dropped chunks) or the payloads were given: then the payloads,
// not yet enciphered, are decoded here.  A payload that does not decode
// leaves the digest of the input, which then tells readers that the entry
// is not what was meant.
Digest contentDigest(std::span<const std::uint8_t> input,
                     const std::vector<std::vector<std::uint8_t>>& payloads, bool precoded,
                     std::uint64_t seed);

}  // namespace zem::writer

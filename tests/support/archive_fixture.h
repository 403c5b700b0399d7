// Archives for tests, built by the archive writer, and the archive objects
// that register them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "writer/archive_writer.h"
#include "zem.h"

namespace zem::test {

// The host's key words every fixture archive is written with.
inline constexpr std::uint32_t kWord0 = 0x13572468, kWord1 = 0xCAFEF00D;

// An entry of `size` pattern bytes (seeded by the size, so entries of
// different sizes differ) with a file time.
writer::EntrySource entry(const std::string& name, std::size_t size, std::uint64_t fileTime = 0);

// Writes the entries with the fixture keys to dir/leaf and returns the path;
// the write must succeed.
std::string writeArchive(const TempDir& dir, const std::string& leaf,
                         const std::vector<writer::EntrySource>& entries, bool encipher = false);

// Where an archive's bytes are kept for the library: a file (zemCreate), a
// heap block (zemCreateFromMemory) or behind a reader (zemCreateFromReader)
// that delivers at most 1000 bytes a call, so that every longer read is a
// run of short ones.
enum class Source { File, Memory, Reader };
const char* sourceName(Source source);

// Registers the archive at `path` from `source` (memory and reader: the
// file's bytes, read now, freed by the release or close callback).  With
// `override`, as an override.
Zem_read* createFrom(Source source, const std::string& path, bool override = false);

// An archive object for the test's lifetime, created and (by default)
// keyed; released at the end unless the test released it.
class KeyedArchive {
public:
    explicit KeyedArchive(const std::string& path, bool keyed = true, Source source = Source::File);
    ~KeyedArchive();
    KeyedArchive(const KeyedArchive&) = delete;
    KeyedArchive& operator=(const KeyedArchive&) = delete;

    Zem_read* get() const { return object_; }
    Zem_read* operator->() const { return object_; }
    // Drops the test's reference now.
    std::uint32_t release();

private:
    Zem_read* object_;
};

}  // namespace zem::test
